// The simulated platform's answer faults and the check of its scenario keys.
#include "sim/dxtrade/faults.hpp"

#include "sim/scenario.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace qvdesk::sim::dxtrade {

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

// Shared body of both wait_for_close overloads. Any read error ends it, the client's end of file
// included, and redirect_error stores that error in ec instead of throwing it.
template <class Stream>
Task<> drain_until_close(Stream& stream) {
    char sink[4096];
    boost::system::error_code ec;
    while (!ec)
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
}

// Builds the answer by hand so that it can stop inside the body. The header fields go out
// unchanged, so a Content-Length set for the full body still promises all of it: of 101 bytes, 50
// are sent.
template <class Stream>
Task<> write_head_and_half(Stream& stream, const Response& response) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", response.result_int(),
                                   std::string(response.reason()));
    for (const auto& field : response)
        text += fmt::format("{}: {}\r\n", std::string(field.name_string()), std::string(field.value()));
    text += "\r\n";
    text += response.body().substr(0, response.body().size() / 2);
    boost::system::error_code ec;
    // The text lives in the coroutine's frame, so the buffer stays valid until the write
    // completes. A write error is dropped, since the caller closes the connection anyway.
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
}

// One table of these rows serves the lookup in answer_fault, the check of the scenario and the
// list in its error text, so a new fault needs its row here to be accepted.
struct AnswerFaultRow {
    std::string_view name;
    AnswerFault fault;
};

// `answers.<endpoint>.fault`, in the order the scenario error lists them.
constexpr AnswerFaultRow k_answer_faults[] = {
    {"close", AnswerFault::close},
    {"stall", AnswerFault::stall},
    {"cut", AnswerFault::cut},
    {"drop_reused", AnswerFault::drop_reused},
};

struct PlatformFaultRow {
    std::string_view name;
    bool status;  // takes an HTTP status (`PlatformState::fault_status`), else true or false
};

// The keys of `faults`, in the order the scenario error lists them.
constexpr PlatformFaultRow k_platform_faults[] = {
    {"login_refused", false},
    {"no_csrf", false},
    {"upgrade_status", true},
    {"close_during_collection", false},
    {"no_accounts", false},
    {"switch_status", true},
    {"switch_ignored", false},
    {"silent_after_collection", false},
    {"oversized_message", false},
};

}  // namespace

// An endpoint without a fault yields an empty string, which matches no row and so gives none. A
// misspelt name would give none as well; check_platform_keys refuses it beforehand.
AnswerFault answer_fault(const PlatformState& state, const Request& request) {
    const std::string fault = answer_settings(state, request).value("fault", "");
    for (const auto& row : k_answer_faults)
        if (row.name == fault) return row.fault;
    return AnswerFault::none;
}

Task<> wait_for_close(PlainStream& stream) { return drain_until_close(stream); }
Task<> wait_for_close(TlsStream& stream) { return drain_until_close(stream); }

// Hands on the template's task without being a coroutine itself. Both arguments are held by
// reference, so the stream and the response must outlive the task.
Task<> write_cut(PlainStream& stream, const Response& response) {
    return write_head_and_half(stream, response);
}
Task<> write_cut(TlsStream& stream, const Response& response) {
    return write_head_and_half(stream, response);
}

// Stops at the first broken rule and returns its text, such as "dxtrade.answers: must be an
// object". A section that is absent passes, and top-level keys other than the three read here are
// not looked at.
std::expected<void, std::string> check_platform_keys(const json& config) {
    const auto bad = [](const std::string& where, const std::string& what) {
        return std::unexpected(fmt::format("dxtrade.{}: {}", where, what));
    };
    if (const auto it = config.find("answers"); it != config.end()) {
        if (!it->is_object()) return bad("answers", "must be an object");
        const std::vector<std::string_view> names = endpoint_names();
        for (const auto& [name, answer] : it->items()) {
            const std::string where = "answers." + name;
            if (std::find(names.begin(), names.end(), name) == names.end())
                return bad(where, fmt::format("unknown endpoint (expected {})", names_of(names)));
            if (!answer.is_object()) return bad(where, "must be an object");
            if (answer.contains("status")) {
                // The type test comes first because get would throw on a string. Reading 64 bits
                // keeps a huge number from wrapping into range: 4294967496 would become 200 in 32
                // bits. 100 and 599 pass, 99 and 600 do not.
                const json& status = answer["status"];
                if (!status.is_number_integer() || status.get<std::int64_t>() < 100 ||
                    status.get<std::int64_t>() > 599)
                    return bad(where + ".status", "must be an integer from 100 to 599");
            }
            if (answer.contains("headers")) {
                const json& headers = answer["headers"];
                if (!headers.is_object()) return bad(where + ".headers", "must be an object");
                // An empty header name is refused here too, with the same text as a value that is
                // not a string.
                for (const auto& [header, value] : headers.items())
                    if (!value.is_string() || header.empty())
                        return bad(where + ".headers." + header, "must be a string");
            }
            if (answer.contains("fault")) {
                const json& fault = answer["fault"];
                // The type test must precede get<std::string>, which throws on other types. The
                // search compares the names in the table, so "none" is not a valid value: a
                // scenario leaves the key out instead.
                if (!fault.is_string() ||
                    std::ranges::find(k_answer_faults, fault.get<std::string>(),
                                      &AnswerFaultRow::name) == std::end(k_answer_faults))
                    return bad(where + ".fault",
                               fmt::format("must be {}",
                                           names_of(k_answer_faults, &AnswerFaultRow::name)));
            }
        }
    }
    if (const auto it = config.find("faults"); it != config.end()) {
        if (!it->is_object()) return bad("faults", "must be an object");
        for (const auto& [name, value] : it->items()) {
            const std::string where = "faults." + name;
            // The row found decides the type of the value: "upgrade_status" needs an integer,
            // while "no_csrf" needs true or false, so 1 is refused there.
            const auto row = std::ranges::find(k_platform_faults, name, &PlatformFaultRow::name);
            if (row == std::end(k_platform_faults))
                return bad(where, fmt::format("unknown fault (expected {})",
                                              names_of(k_platform_faults, &PlatformFaultRow::name)));
            if (row->status && !value.is_number_integer()) return bad(where, "must be an integer");
            if (!row->status && !value.is_boolean()) return bad(where, "must be true or false");
        }
    }
    if (const auto it = config.find("history"); it != config.end()) {
        if (!it->is_object()) return bad("history", "must be an object");
        for (const char* key : {"orders", "early_orders", "messages"}) {
            // Null is accepted like an absent key.
            if (it->contains(key) && !(*it)[key].is_array() && !(*it)[key].is_null())
                return bad(fmt::format("history.{}", key), "must be an array");
        }
        // Runs after the array test above, so the value is an array or null here, and iterating
        // over null visits nothing.
        for (const auto& message : it->value("messages", json::array()))
            if (!message.is_object()) return bad("history.messages", "must hold objects");
        if (it->contains("delay_ms") && !(*it)["delay_ms"].is_number_integer())
            return bad("history.delay_ms", "must be an integer");
        if (it->contains("close") && !(*it)["close"].is_boolean())
            return bad("history.close", "must be true or false");
    }
    return {};
}

}  // namespace qvdesk::sim::dxtrade
