/*
 * Opens a broker session in a fixed order, stopping with one line on standard error at the first
 * failure: find the backend, check the base URL, announce it, connect. Both public functions share
 * that path and differ only in the connect callable they pass, which runs only after the checks
 * have passed.
 */
#include "session.hpp"

#include <utility>

#include <fmt/format.h>

#include "backends.hpp"
#include "dxtrade_backend.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::cli {

namespace {

void print_connection_failure(const Error& error) {
    // Error texts carry the broker's words (answer bodies, URLs, notices). The line breaks of
    // a refused login are the JSON writer's own, which has escaped those inside strings.
    fmt::print(stderr, "Connection failed: {}\n",
               escape_for_terminal(error.to_string(), error.kind() == ErrorKind::LoginFailed));
}

template <class Connect>
std::optional<BrokerSession> open_session_through(const Config& config, Connect&& connect) {
    auto backend = backend_for(config.broker.broker_type);
    if (!backend) {
        print_connection_failure(backend.error());
        return std::nullopt;
    }
    // The check is optional per backend; when it is set it must run before the URL is printed
    // below.
    if ((*backend)->check_base_url) {
        if (auto usable = (*backend)->check_base_url(config.broker.base_url); !usable) {
            print_connection_failure(usable.error());
            return std::nullopt;
        }
    }
    fmt::print(stderr, "Connecting to {}...\n", config.broker.base_url);
    auto session = connect();
    if (!session) {
        print_connection_failure(session.error());
        return std::nullopt;
    }
    return std::move(*session);
}

}  // namespace

std::optional<BrokerSession> open_session(const Config& config) {
    return open_session_through(config, [&] { return connect_broker(config); });
}

// The backend lookup and URL check still follow config's broker_type; only the connect step is
// fixed to DXtrade.
std::optional<BrokerSession> open_session_with(const Config& config, const Secret& username,
                                               const Secret& password) {
    return open_session_through(config,
                                [&] { return connect_dxtrade(config, username, password); });
}

}  // namespace qvdesk::cli
