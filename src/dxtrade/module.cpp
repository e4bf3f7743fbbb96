// The loadable DXtrade backend's entry table (qvdesk/dxtrade/module.hpp): the one place that
// says what the module offers the program.
#include "qvdesk/dxtrade/module.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <system_error>

#include "dxtrade/auth.hpp"
#include "dxtrade/doctor.hpp"
#include "dxtrade/requests.hpp"
#include "qvdesk/core/progress.hpp"
#include "qvdesk/dxtrade/dxtrade.hpp"

namespace {

using qvdesk::dxtrade::ConnectOptions;

// Tests that run the program against a local simulator shorten the session's waits with
// "name=milliseconds" pairs separated by commas, e.g. "after_accounts_window=1000,switch_pause=0".
// Unset, the product's waits apply.
constexpr const char* k_waits_variable = "QVDESK_TEST_DXTRADE_WAITS";

// Starts from the default waits and overwrites those named in the variable. An unset or empty
// variable leaves all defaults; one malformed pair refuses the whole text, so a typing error
// cannot pass unnoticed as a default wait.
qvdesk::Result<ConnectOptions> connect_options() {
    ConnectOptions options;
    const char* text = std::getenv(k_waits_variable);
    if (text == nullptr) return options;
    // Maps each accepted name to the member it sets. A new wait needs a row here and its name in
    // the refusal text below.
    static constexpr struct {
        std::string_view name;
        std::chrono::milliseconds ConnectOptions::*wait;
    } waits[] = {
        {"accounts_window", &ConnectOptions::accounts_window},
        {"after_accounts_window", &ConnectOptions::after_accounts_window},
        {"collection_read_timeout", &ConnectOptions::collection_read_timeout},
        {"switch_pause", &ConnectOptions::switch_pause},
    };
    const auto refuse = [] {
        return std::unexpected(qvdesk::Error::config(fmt::format(
            "{} must be name=milliseconds pairs separated by commas, the names being "
            "accounts_window, after_accounts_window, collection_read_timeout and switch_pause",
            k_waits_variable)));
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string_view item = rest.substr(0, rest.find(','));
        // Drops the item and its comma; the min covers the last item, which has none. In
        // "after_accounts_window=1000,switch_pause=0" the first item has 26 characters and 27 go,
        // then 14 of 14 remain to go. One trailing comma is therefore accepted, while an empty
        // item between commas is refused for lacking "=".
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return refuse();
        const std::string_view name = item.substr(0, equals);
        const std::string_view number = item.substr(equals + 1);
        std::uint32_t ms = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), ms);
        // The number must fill the rest of the item: "10ms" stops early, "-1" does not parse as
        // unsigned, and a value beyond 32 bits gives a range error.
        if (number.empty() || error != std::errc{} || end != number.data() + number.size())
            return refuse();
        const auto wait = std::find_if(std::begin(waits), std::end(waits),
                                       [&](const auto& row) { return row.name == name; });
        if (wait == std::end(waits)) return refuse();
        // Writes through the row's member pointer; if a name is repeated, the last value stands.
        options.*(wait->wait) = std::chrono::milliseconds(ms);
    }
    return options;
}

// The backend's connect: the keyring's credentials.
qvdesk::Result<qvdesk::BrokerSession> connect_with_keyring(const qvdesk::Config& config) {
    auto options = connect_options();
    if (!options) return std::unexpected(options.error());
    return qvdesk::dxtrade::connect(config, *options);
}

// The same waits apply as for the keyring variant, but the caller supplies the credentials.
qvdesk::Result<qvdesk::BrokerSession> connect_with(const qvdesk::Config& config,
                                                   const qvdesk::Secret& username,
                                                   const qvdesk::Secret& password) {
    auto options = connect_options();
    if (!options) return std::unexpected(options.error());
    return qvdesk::dxtrade::connect(config, username, password, *options);
}

// Keeps only the verdict of the parser that connect also uses, and drops the parsed URL.
qvdesk::Status check_base_url(std::string_view base_url) {
    auto parsed = qvdesk::dxtrade::parse_base_url(base_url);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
}

// Passes no options, so the DoctorOptions defaults apply and the waits variable has no effect
// here.
void doctor(const qvdesk::Config& config, const qvdesk::CheckSink& sink) {
    qvdesk::dxtrade::run_checks(config, sink);
}

}  // namespace

// C linkage keeps the symbol name unmangled so it can be looked up by name, and default visibility
// exports it even in a build that hides symbols.
extern "C" [[gnu::visibility("default")]] const qvdesk::dxtrade::ModuleEntry*
qvdesk_dxtrade_module_entry() {
    static constexpr qvdesk::BrokerBackend backend{
        .type = qvdesk::BrokerType::dxtrade,
        .name = "dxtrade",
        .features = {.close_request = true, .quote_subscription = true, .order_options = true},
        .connect = &connect_with_keyring,
        .check_order = &qvdesk::dxtrade::check_order,
        .check_order_id = &qvdesk::dxtrade::check_order_id,
        .doctor = &doctor,
        .check_base_url = &check_base_url,
    };
    // The sizes are fixed when the module is compiled and so describe the struct layouts it was
    // built with. Entry and backend have static storage, so the returned pointer stays valid while
    // the module is loaded and must not be freed.
    static const qvdesk::dxtrade::ModuleEntry entry{
        QVDESK_DXTRADE_ABI, sizeof(qvdesk::Config), sizeof(qvdesk::BrokerSession),
        &qvdesk::enable_progress_line, &backend, &connect_with};
    return &entry;
}
