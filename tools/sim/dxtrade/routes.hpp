#pragma once
// The simulated platform's HTTP side: which endpoint a request is, and its answer (login page,
// login, account switch, the trading and lookup endpoints, the request log). No I/O.

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sim/dxtrade/state.hpp"

namespace qvdesk::sim::dxtrade {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A Beast view as a standard one.
inline std::string_view sv(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The target without its query.
inline std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// The value of one cookie in a request's Cookie header(s), or empty.
std::string cookie_value(const Request& request, std::string_view name);

// The name of a trading or lookup endpoint in `answers`; empty for other requests.
std::string_view endpoint_name(const Request& request);
// Every such name, in the order of the endpoints' table.
std::vector<std::string_view> endpoint_names();

// The scenario's answer settings (`answers.<endpoint>`) for the request, or an empty object.
const json& answer_settings(const PlatformState& state, const Request& request);

// The answer to a request that is no upgrade: keep-alive and the length are the caller's.
// Runs on the io thread; `after` delays the pushes a history request causes.
Response answer(PlatformState& state, const Request& request, const Scheduler& after);

}  // namespace qvdesk::sim::dxtrade
