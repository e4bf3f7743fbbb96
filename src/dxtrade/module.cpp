// Entry point of the loadable DXtrade backend (see module.hpp).
#include "dxtrade/module.hpp"

#include "qvdesk/dxtrade/dxtrade.hpp"

extern "C" [[gnu::visibility("default")]] const qvdesk::dxtrade::ModuleEntry*
qvdesk_dxtrade_module_entry() {
    static const qvdesk::dxtrade::ModuleEntry entry{
        QVDESK_DXTRADE_ABI, sizeof(qvdesk::Config), sizeof(qvdesk::BrokerSession),
        &qvdesk::dxtrade::connect};
    return &entry;
}
