/*
 * Opens a DXtrade session and hands it out as a BrokerSession. Both connect overloads first have
 * the config and its base URL checked, then obtain credentials, then run open_session, which logs
 * in, collects the account state over the push channel, switches account and applies the
 * live-account guard. The first error ends the sequence, except a switch refused by HTTP status,
 * which travels on as the session's problem text. The results are then split: the handle takes the
 * HTTP client, tokens and cookies, the streamer takes the socket. The handle's cookies and account
 * id stay changeable afterwards, each under its own mutex.
 */
#include "qvdesk/dxtrade/dxtrade.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qvdesk/core/keyring.hpp"
#include "qvdesk/core/progress.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/net/http.hpp"
#include "dxtrade/push_channel.hpp"

namespace qvdesk::dxtrade {

namespace {

// A missing entry gets the reminder that the kernel keyring is emptied at every reboot.
[[nodiscard]] Result<Secret> read_secret(std::string_view name) {
    // The lookup has three outcomes: a stored secret, success without an entry, and a failure of
    // the keyring itself. The last two both become a config error, but only the missing entry gets
    // the advice to log in again.
    auto secret = get_entry(name).get_secret();
    if (secret && *secret) return std::move(**secret);
    const std::string message =
        secret ? fmt::format("{} (no \"{}\" entry in the keyring; run `qvdesk-cli login` to store "
                             "the user name and password, as kernel keyring entries do not "
                             "survive a reboot; or put username and password into the config "
                             "once more)",
                             missing_entry_text(), name)
               : secret.error().payload();
    return std::unexpected(Error::config(
        fmt::format("Failed to load {} from keyring: {}", name, message)));
}

// The push channel's initial collection, which lasts several seconds.
[[nodiscard]] Result<HandshakeResult> collect_state(std::string_view base_url,
                                                    std::string_view cookie, const Config& config,
                                                    const ConnectOptions& options) {
    // Stays in scope until the handshake returns, so the wait covers the whole collection.
    ProgressWait wait("collecting account state");
    PushChannelOptions channel;
    channel.phase1 = options.accounts_window;
    channel.phase2 = options.after_accounts_window;
    channel.collection_read_timeout = options.collection_read_timeout;
    channel.liveness = std::chrono::seconds(
        config.broker.liveness_timeout_s.value_or(k_default_liveness_timeout_s));
    return handshake(base_url, cookie, channel);
}

// The base_url the requests go to, once the config may name where the password goes.
[[nodiscard]] Result<std::string> checked_base_url(const Config& config) {
    // Tested before the URL is even parsed. Both connect overloads come through here before any
    // secret is read or sent, so a config marked untrusted ends with its own reason as the error.
    if (config.untrusted) return std::unexpected(Error::config(*config.untrusted));
    return parse_base_url(config.broker.base_url);
}

// Why the configured account is not the one the session works on, if it is not: the platform
// refused the switch, or after it the push channel still shows another account.
std::optional<std::string> account_problem(const std::string& configured,
                                           std::optional<long> refused_with,
                                           const std::optional<std::string>& current) {
    const std::string now = current ? *current : std::string("none");
    // A refusal is reported even if the current account equals the configured one, because this
    // test comes first.
    if (refused_with)
        return fmt::format(
            "the configured account {} could not be selected: the platform answered the switch "
            "with HTTP {}; the current account is {}",
            configured, *refused_with, now);
    // An empty optional compares unequal to any string, so a state without a current account also
    // counts as a problem and is reported as "none".
    if (current != configured)
        return fmt::format(
            "the configured account {} could not be selected: after the switch the platform's "
            "current account is {}",
            configured, now);
    return std::nullopt;
}

// Login, push channel, account selection and the live-account guard.
[[nodiscard]] Result<BrokerSession> open_session(const Config& config, const std::string& base_url,
                                                 const Secret& username, const Secret& password,
                                                 const ConnectOptions& options) {
    auto client = std::make_unique<HttpClient>();
    // The lambda, called at once, limits the progress display to the login; it ends before the
    // collection starts its own.
    auto session = [&] {
        ProgressWait wait("logging in");
        return login(*client, base_url, username.reveal(), password.reveal());
    }();
    if (!session) return std::unexpected(session.error());

    auto channel = collect_state(base_url, session->jar.to_header_string(), config, options);
    if (!channel) return std::unexpected(channel.error());

    const std::optional<std::string> current = channel->state.current_account_id();
    const std::optional<std::string>& configured = config.account.id;
    // Without a configured account the current one is the target, so it is still selected
    // explicitly. With neither, the whole switch is skipped.
    const std::optional<std::string> target = configured ? configured : current;
    std::optional<long> refused_with;  // the status of a switch the platform refused
    if (target) {
        // Decided on the state from before the switch. Configured B with current A gives true;
        // selecting A again gives false, and the first channel is kept.
        const bool reopen = !current || *current != *target;
        auto switched = switch_account(*client, base_url, session->csrf_token, *target,
                                       session->jar);
        if (!switched) return std::unexpected(switched.error());
        // A refusal does not end the connect. With B configured, A current and an answer of 403,
        // the channel is still reopened; if it shows A again, the session works on A and carries a
        // problem text naming B, 403 and A.
        if (*switched >= 400) refused_with = *switched;
        {
            ProgressWait wait("switching account");
            std::this_thread::sleep_for(options.switch_pause);
        }
        if (reopen) {
            // The first socket is closed and dropped before the second handshake, so the two
            // channels never overlap. The cookie header is built anew from the jar that the switch
            // was given.
            close_socket(*channel->socket);
            channel->socket.reset();
            auto again =
                collect_state(base_url, session->jar.to_header_string(), config, options);
            if (!again) return std::unexpected(again.error());
            // Replaces state, tracking id, socket and joiner together, so everything below reads
            // from the channel opened after the switch.
            channel = std::move(again);
        }
    }

    // Has to follow the switch: the guard must judge the account the session ends up on, not the
    // one current at login.
    if (auto guarded = live_account_guard(config.account.allow_live, channel->state.current_account);
        !guarded)
        return std::unexpected(guarded.error());

    // Requests act on the account the state shows, the one the summary names and the guard
    // checked, even when that is not the configured one (trading then refuses).
    std::optional<std::string> account_id = channel->state.current_account_id();
    // Must be computed before account_id is moved into the handle below. With no account
    // configured there is nothing to compare, hence no problem.
    const std::optional<std::string> problem =
        configured ? account_problem(*configured, refused_with, account_id) : std::nullopt;
    auto handle = std::make_shared<DxTradeHandle>(
        base_url, std::move(session->csrf_token), std::move(channel->tracking_id),
        std::move(client), std::move(session->jar), std::move(account_id));
    auto streamer =
        std::make_unique<DxTradeStreamer>(std::move(channel->socket), std::move(channel->joiner));
    return BrokerSession{std::move(channel->state), std::move(handle), std::move(streamer),
                         problem};
}

}  // namespace

DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token,
                             std::string tracking_id, std::unique_ptr<HttpClient> client,
                             CookieJar cookies, std::optional<std::string> account_id)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      client_(std::move(client)),
      cookies_(std::move(cookies)),
      account_id_(std::move(account_id)) {}

// The lock covers only the copy of the cookie text; the other three values are const members and
// need none.
HeaderList DxTradeHandle::auth_headers() const {
    std::string cookie;
    {
        std::lock_guard lock(cookies_mutex_);
        cookie = cookies_.to_header_string();
    }
    return authenticated_headers(base_url_, csrf_token_, tracking_id_, cookie);
}

// Returns a copy, so the caller holds nothing that a later switch could change.
std::optional<std::string> DxTradeHandle::current_account() const {
    std::lock_guard lock(account_mutex_);
    return account_id_;
}

Status DxTradeHandle::switch_account(std::string_view account_id) {
    {
        std::lock_guard lock(cookies_mutex_);
        // The qualification is needed: inside the class the plain name would find this member
        // function instead of the free one. An Error returns before account_id_ is touched, so the
        // old account stays in place.
        auto switched =
            dxtrade::switch_account(*client_, base_url_, csrf_token_, account_id, cookies_);
        if (!switched) return std::unexpected(switched.error());
    }
    std::lock_guard lock(account_mutex_);
    account_id_ = std::string(account_id);
    return {};
}

// Reads the keyring only after the config has passed, user name before password.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    auto base_url = checked_base_url(config);
    if (!base_url) return std::unexpected(base_url.error());
    auto username = read_secret("username");
    if (!username) return std::unexpected(username.error());
    auto password = read_secret("password");
    if (!password) return std::unexpected(password.error());
    return open_session(config, *base_url, *username, *password, options);
}

// Takes the credentials from the caller and never reads the keyring; the config checks and the
// session steps are the same.
Result<BrokerSession> connect(const Config& config, const Secret& username,
                              const Secret& password, const ConnectOptions& options) {
    auto base_url = checked_base_url(config);
    if (!base_url) return std::unexpected(base_url.error());
    return open_session(config, *base_url, username, password, options);
}

}  // namespace qvdesk::dxtrade
