// Entry point of the loadable DXtrade backend (see module.hpp).
#include "dxtrade/module.hpp"

#include "dxtrade/doctor.hpp"
#include "dxtrade/handle.hpp"
#include "qvdesk/core/progress.hpp"
#include "qvdesk/dxtrade/dxtrade.hpp"

namespace {

qvdesk::Result<std::string> order_payload(const qvdesk::BrokerHandle& handle,
                                          std::string_view symbol, std::string_view side,
                                          double quantity, std::string_view order_type,
                                          std::optional<double> limit_price,
                                          std::string_view time_in_force,
                                          std::optional<std::string_view> position_effect,
                                          std::optional<std::string_view> instrument_id) {
    // The cast is made here, where the handle's type was defined.
    const auto* dx = dynamic_cast<const qvdesk::dxtrade::DxTradeHandle*>(&handle);
    if (!dx) return std::unexpected(qvdesk::Error::io("the handle is not a DXtrade session"));
    return dx->order_payload(symbol, side, quantity, order_type, limit_price, time_in_force,
                             position_effect, instrument_id);
}

void doctor(const qvdesk::Config& config, const qvdesk::CheckSink& sink) {
    qvdesk::dxtrade::run_checks(config, sink);
}

}  // namespace

extern "C" [[gnu::visibility("default")]] const qvdesk::dxtrade::ModuleEntry*
qvdesk_dxtrade_module_entry() {
    static const qvdesk::dxtrade::ModuleEntry entry{
        QVDESK_DXTRADE_ABI, sizeof(qvdesk::Config), sizeof(qvdesk::BrokerSession),
        &qvdesk::enable_progress_line, &qvdesk::dxtrade::connect, &order_payload, &doctor};
    return &entry;
}
