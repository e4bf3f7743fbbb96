// The loadable DXtrade backend's entry table (qvdesk/dxtrade/module.hpp): the one place that
// says what the module offers the program.
#include "qvdesk/dxtrade/module.hpp"

#include "dxtrade/auth.hpp"
#include "dxtrade/doctor.hpp"
#include "dxtrade/requests.hpp"
#include "qvdesk/core/progress.hpp"
#include "qvdesk/dxtrade/dxtrade.hpp"

namespace {

qvdesk::Result<qvdesk::BrokerSession> connect_with(const qvdesk::Config& config,
                                                   const qvdesk::Secret& username,
                                                   const qvdesk::Secret& password) {
    return qvdesk::dxtrade::connect(config, username, password);
}

qvdesk::Status check_base_url(std::string_view base_url) {
    auto parsed = qvdesk::dxtrade::parse_base_url(base_url);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
}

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
        .check_base_url = &check_base_url,
    };
    static const qvdesk::dxtrade::ModuleEntry entry{
        QVDESK_DXTRADE_ABI, sizeof(qvdesk::Config), sizeof(qvdesk::BrokerSession),
        &qvdesk::enable_progress_line, &backend, &connect_with};
    return &entry;
}
