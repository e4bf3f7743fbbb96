#pragma once
// What the simulated DXtrade platform knows: the scenario's accounts and settings, the login
// sessions, the open push channels and the request log, and the push messages made from them.
// Used on the server's io thread only, except the request log, which any thread may read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvdesk::sim::dxtrade {

using json = nlohmann::json;

constexpr const char* k_session_cookie = "JSESSIONID";

// The "dxtrade" object the built-in demo serves.
json demo_platform();

// An open push channel that REST answers can push into.
struct PushChannel {
    std::string session;
    std::string account;
    int connection = 0;
    std::shared_ptr<bool> done;
    std::function<void()> wake;  // cuts the writer's pause short
    std::deque<std::string> outbox;
    bool close_requested = false;
};

// Runs a function on the io thread after a delay.
using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

class PlatformState {
public:
    explicit PlatformState(json config);

    const json& config() const { return config_; }
    // `faults.<name>` set to true.
    bool fault(const char* name) const;
    // `faults.<name>` as an integer; 0 when unset.
    int fault_status(const char* name) const;

    std::string random_hex(std::size_t digits);
    std::string random_uuid();
    std::mt19937_64& rng() { return rng_; }

    // The request log served at "/__sim/requests".
    void record(json entry);
    void record_event(const char* kind, int connection, const std::string& account = {},
                      int status = 0);
    json requests() const;

    // A new login session at the scenario's current account; its cookie value.
    std::string open_session();
    // The current account of the session a cookie names, or null.
    std::string* session_account(const std::string& cookie);
    const std::string* session_account(const std::string& cookie) const;
    bool has_account(std::string_view id) const;
    // The account's JSON object, or null.
    json account_object(const std::string& account) const;
    int next_connection() { return ++ws_connections_; }
    std::int64_t next_order_number() { return ++orders_placed_; }

    // The collection a channel opens with: ACCOUNTS (when asked), then the account's metrics,
    // the instruments, its positions and its orders.
    json account_messages(const std::string& account_id, bool with_accounts) const;
    std::string quote_frame();
    json orders_message(const std::string& account, const json& orders) const;

    // Channels register themselves; REST answers push into the session's live ones.
    std::shared_ptr<PushChannel> open_channel(std::string session, std::string account,
                                              int connection, std::shared_ptr<bool> done,
                                              std::function<void()> wake);
    // `history.early_orders` on the session's open channels, as the account switch arrives.
    void push_early_orders(const std::string& session);
    // The answer to a history request on the session's channels: after `history.delay_ms`, an
    // ORDERS message (`history.orders`, default the account's orders), then `history.messages`
    // as they stand, then a close when `history.close` is set.
    void push_history(const std::string& session, const Scheduler& after);

private:
    static std::string account_id_text(const json& id);
    // `faults.<name>` as the scenario sets it, or null.
    const json* fault_setting(const char* name) const;
    json next_quotes();
    std::vector<std::shared_ptr<PushChannel>> live_channels(const std::string& session);

    json config_;
    std::mt19937_64 rng_;
    std::vector<std::string> account_ids_;
    std::string default_account_;
    std::map<std::string, std::string> sessions_;  // session cookie -> current account
    int ws_connections_ = 0;
    std::vector<std::weak_ptr<PushChannel>> channels_;
    std::int64_t orders_placed_ = 0;

    mutable std::mutex log_mutex_;
    json log_ = json::array();
};

// One Atmosphere message with its length prefix (TrackMessageSize), counted in UTF-16 code
// units as the platform's Java strings count.
std::string framed(const json& message);

// `split_messages`: a message goes out as two WebSocket messages, "<len>|" with the first half
// of its text, then the rest; cut between characters, as the platform cuts a string.
std::vector<std::string> cut(std::string frame, bool split);

}  // namespace qvdesk::sim::dxtrade
