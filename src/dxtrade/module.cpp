// Entry point of the loadable DXtrade backend (see module.hpp).
#include "dxtrade/module.hpp"

#include "dxtrade/doctor.hpp"
#include "dxtrade/requests.hpp"
#include "qvdesk/core/progress.hpp"
#include "qvdesk/dxtrade/dxtrade.hpp"

namespace {

void doctor(const qvdesk::Config& config, const qvdesk::CheckSink& sink) {
    qvdesk::dxtrade::run_checks(config, sink);
}

}  // namespace

extern "C" [[gnu::visibility("default")]] const qvdesk::dxtrade::ModuleEntry*
qvdesk_dxtrade_module_entry() {
    static constexpr qvdesk::BrokerBackend backend{
        .type = qvdesk::BrokerType::dxtrade,
        .name = "dxtrade",
        .features = {.close_request = true, .quote_subscription = true, .order_options = true},
        .connect = &qvdesk::dxtrade::connect,
        .check_order = &qvdesk::dxtrade::check_order,
        .check_order_id = &qvdesk::dxtrade::check_order_id,
        .doctor = &doctor,
    };
    static const qvdesk::dxtrade::ModuleEntry entry{
        QVDESK_DXTRADE_ABI, sizeof(qvdesk::Config), sizeof(qvdesk::BrokerSession),
        &qvdesk::enable_progress_line, &backend};
    return &entry;
}
