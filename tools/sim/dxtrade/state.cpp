// The simulated platform's state and the push messages made from it.
#include "sim/dxtrade/state.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace qvdesk::sim::dxtrade {

namespace {

// Holds the scenario, sessions, request log and push channels of the simulated platform, and
// builds the messages sent over the channels. The configuration is the source of accounts, orders,
// quotes and faults; the text here is a ready-made one. A session maps a cookie to its current
// account, while a channel remembers the session and account it was opened with. Pushing means
// framing a message, appending it to a channel's outbox and then calling wake. Only the log is
// guarded by a mutex here; sessions and channels are used without one.
constexpr const char* k_demo_json = R"json({
  "username": "demo",
  "password": "demo-pass",
  "current_account": "default:1102453",
  "accounts": [
    {"id": "default:1102453", "accountCode": "1102453", "paperMoney": true, "cashType": "MARGIN",
     "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD",
     "metrics": {"equity": 104318.62, "cashWithoutLoan": 61947.85, "availableFunds": 88204.11,
                 "openPl": 1236.40, "initialMargin": 16114.51, "maintenanceMargin": 12085.88,
                 "netLiquidation": 104318.62, "stockBuyingPower": 176408.22},
     "positions": [
       {"uid": "pos-1", "accountId": "default:1102453",
        "positionKey": {"instrumentId": "3491", "positionCode": "P-AAPL-1"},
        "quantity": 120, "cost": 22716.0, "costBasis": 189.30, "time": 1765204800000},
       {"uid": "pos-2", "accountId": "default:1102453",
        "positionKey": {"instrumentId": "3510", "positionCode": "P-MSFT-1"},
        "quantity": 40, "cost": 16410.0, "costBasis": 410.25, "time": 1765291200000},
       {"uid": "pos-3", "accountId": "default:1102453",
        "positionKey": {"instrumentId": "4118", "positionCode": "P-TSLA-1"},
        "quantity": -15, "cost": -3672.75, "costBasis": 244.85, "time": 1765377600000}
     ],
     "orders": [
       {"orderId": "9001", "orderCode": "dx-9001", "type": "LIMIT", "status": "WORKING",
        "finalStatus": false, "quantity": 50, "timeInForce": "GTC", "instruments": {"NVDA": 4470},
        "legs": [{"instrument": "NVDA", "positionEffect": "OPENING", "price": 118.5, "quantity": 50}],
        "createdTime": 1765800000000},
       {"orderId": "9002", "orderCode": "dx-9002", "type": "STOP", "status": "WORKING",
        "finalStatus": false, "quantity": -40, "timeInForce": "DAY", "instruments": {"MSFT": 3510},
        "legs": [{"instrument": "MSFT", "positionEffect": "CLOSING", "price": 395.0, "quantity": 40}],
        "createdTime": 1765803600000}
     ]},
    {"id": "default:1102454", "accountCode": "1102454", "paperMoney": true, "cashType": "CASH",
     "tradeAssetTypes": ["STOCK"], "currency": "USD",
     "metrics": {"equity": 25000.0, "cashWithoutLoan": 25000.0, "availableFunds": 25000.0,
                 "openPl": 0.0, "initialMargin": 0.0},
     "positions": [], "orders": []}
  ],
  "instruments": [
    {"id": "3491", "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK", "currency": "USD",
     "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true},
    {"id": "3510", "symbol": "MSFT", "description": "Microsoft Corp.", "type": "STOCK",
     "currency": "USD", "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true},
    {"id": "4118", "symbol": "TSLA", "description": "Tesla, Inc.", "type": "STOCK", "currency": "USD",
     "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true},
    {"id": "4470", "symbol": "NVDA", "description": "NVIDIA Corp.", "type": "STOCK", "currency": "USD",
     "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true}
  ],
  "quotes": [
    {"symbol": "AAPL", "bid": 199.41, "ask": 199.45, "markPrice": 199.43},
    {"symbol": "MSFT", "bid": 447.10, "ask": 447.18, "markPrice": 447.14},
    {"symbol": "TSLA", "bid": 238.02, "ask": 238.09, "markPrice": 238.05},
    {"symbol": "NVDA", "bid": 121.77, "ask": 121.80, "markPrice": 121.78}
  ]
})json";

// UTF-16 code units of UTF-8 text: the platform's Java strings count so.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes add nothing, and a lead byte from 0xF0 starts a four-byte character,
        // which takes a surrogate pair in UTF-16. A letter, a two-byte "é" and a four-byte emoji
        // are 7 bytes but 1 + 1 + 2 = 4 units.
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

// Parsed anew on each call, so the caller may change its copy. In the data a position's
// instrumentId refers to an instrument's id, and its cost is quantity times costBasis: 120 *
// 189.30 = 22716 for the first.
json demo_platform() { return json::parse(k_demo_json); }

// Puts the length of the JSON text, in UTF-16 units and not bytes, before a bar: {"a":1} becomes
// 7|{"a":1}. The length does not include the prefix itself.
std::string framed(const json& message) {
    const std::string text = message.dump();
    return fmt::format("{}|{}", utf16_units(text), text);
}

// Splits a frame in the middle of its text, so that a message can arrive in two pieces which join
// back to the original. It stays whole if no split is wanted, there is no bar, or fewer than three
// bytes follow the bar.
std::vector<std::string> cut(std::string frame, bool split) {
    const std::size_t bar = frame.find('|');
    if (!split || bar == std::string::npos || frame.size() - bar < 4) return {std::move(frame)};
    // For "5|abcde" the bar is at 1, so the cut is at 2 + 5 / 2 = 4 and gives "5|ab" and "cde".
    // The loop then moves the cut past continuation bytes, so that no character is torn apart.
    std::size_t at = bar + 1 + (frame.size() - bar - 1) / 2;
    while (at < frame.size() && (static_cast<unsigned char>(frame[at]) & 0xC0) == 0x80) ++at;
    return {frame.substr(0, at), frame.substr(at)};
}

// Collects the account ids as text, in configured order, and picks the account new sessions start
// on: `current_account` if that key exists, else the first account, else an empty string.
PlatformState::PlatformState(json config) : config_(std::move(config)), rng_(std::random_device{}()) {
    for (const auto& account : config_.value("accounts", json::array()))
        account_ids_.push_back(account_id_text(account.value("id", json())));
    default_account_ = config_.contains("current_account")
                           ? account_id_text(config_["current_account"])
                           : (account_ids_.empty() ? std::string() : account_ids_.front());
}

// Lets ids be strings or numbers in the configuration: both "42" and 42 become the text 42, which
// can be compared with a query value. Null becomes empty.
std::string PlatformState::account_id_text(const json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_null()) return {};
    return id.dump();
}

// Null if there is no such fault. The pointer is into the configuration and is not owned by the
// caller.
const json* PlatformState::fault_setting(const char* name) const {
    const auto faults = config_.find("faults");
    if (faults == config_.end()) return nullptr;
    const auto it = faults->find(name);
    return it == faults->end() ? nullptr : &*it;
}

// Only a literal true switches a fault on; 1 or "true" does not.
bool PlatformState::fault(const char* name) const {
    const json* set = fault_setting(name);
    return set != nullptr && set->is_boolean() && set->get<bool>();
}

// Zero stands for no fault, which is why callers can test the result directly. A setting that is
// not an integer, such as true, also gives 0.
int PlatformState::fault_status(const char* name) const {
    const json* set = fault_setting(name);
    return set != nullptr && set->is_number_integer() ? set->get<int>() : 0;
}

std::string PlatformState::random_hex(std::size_t digits) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out += hex[rng_() % 16];
    return out;
}

// Groups of 8, 4, 4, 4 and 12 digits. The fixed 4 and a are the version and variant digits of a
// random UUID, so only three digits are drawn for each of those groups.
std::string PlatformState::random_uuid() {
    return random_hex(8) + "-" + random_hex(4) + "-4" + random_hex(3) + "-a" + random_hex(3) +
           "-" + random_hex(12);
}

void PlatformState::record(json entry) {
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(entry));
}

// Leaves out zero and empty values, so an entry has only the keys that apply to its event.
void PlatformState::record_event(const char* kind, int connection, const std::string& account,
                                 int status) {
    json entry = {{"kind", kind}};
    if (connection != 0) entry["connection"] = connection;
    if (!account.empty()) entry["account"] = account;
    if (status != 0) entry["status"] = status;
    record(std::move(entry));
}

// Returns a copy made under the lock, so the caller can serialize it while other entries are being
// recorded.
json PlatformState::requests() const {
    std::lock_guard lock(log_mutex_);
    return log_;
}

std::string PlatformState::open_session() {
    std::string session = random_hex(32);
    sessions_[session] = default_account_;
    return session;
}

// Null for an unknown cookie. Writing through the result changes the session's account, which is
// how a switch takes effect.
std::string* PlatformState::session_account(const std::string& cookie) {
    const auto session = sessions_.find(cookie);
    return session == sessions_.end() ? nullptr : &session->second;
}

const std::string* PlatformState::session_account(const std::string& cookie) const {
    const auto session = sessions_.find(cookie);
    return session == sessions_.end() ? nullptr : &session->second;
}

bool PlatformState::has_account(std::string_view id) const {
    return std::find(account_ids_.begin(), account_ids_.end(), id) != account_ids_.end();
}

// Returns a copy, since the array being searched is itself a temporary one, and null when no
// account has the id.
json PlatformState::account_object(const std::string& account) const {
    for (const auto& a : config_.value("accounts", json::array()))
        if (account_id_text(a.value("id", json())) == account) return a;
    return json();
}

// Builds the messages describing one account, in the order in which they are to be sent. The
// account lists carry no metrics, positions or orders, as those have messages of their own.
json PlatformState::account_messages(const std::string& account_id, bool with_accounts) const {
    json messages = json::array();
    // Kept in a named variable because `current` points into it after the loop.
    const json accounts = config_.value("accounts", json::array());
    const json* current = nullptr;
    json available = json::array();
    for (const auto& account : accounts) {
        json plain = account;
        for (const char* key : {"metrics", "positions", "orders"}) plain.erase(key);
        available.push_back(plain);
        if (account_id_text(account.value("id", json())) == account_id) current = &account;
    }
    if (with_accounts) {
        json current_plain = json();
        if (current != nullptr) {
            current_plain = *current;
            for (const char* key : {"metrics", "positions", "orders"}) current_plain.erase(key);
        }
        messages.push_back({{"type", "ACCOUNTS"},
                            {"body", {{"currentAccount", current_plain},
                                      {"availableAccounts", available}}}});
    }
    // For an unknown account the result ends here: it is empty, or holds only the ACCOUNTS message
    // with a null currentAccount.
    if (current == nullptr) return messages;
    const json id = current->value("id", json());
    if (current->contains("metrics"))
        messages.push_back({{"type", "ACCOUNT_METRICS"}, {"accountId", id},
                            {"body", {{"allMetrics", (*current)["metrics"]}}}});
    messages.push_back({{"type", "INSTRUMENTS"}, {"body", config_.value("instruments", json::array())}});
    messages.push_back({{"type", "POSITIONS"}, {"accountId", id},
                        {"body", current->value("positions", json::array())}});
    messages.push_back({{"type", "ORDERS"}, {"accountId", id},
                        {"body", current->value("orders", json::array())}});
    return messages;
}

// Each call starts again from the configured quotes, so prices flicker around them and do not
// wander off.
json PlatformState::next_quotes() {
    json quotes = config_.value("quotes", json::array());
    std::uniform_int_distribution<int> ticks(-3, 3);
    for (auto& quote : quotes) {
        // One step of -0.03 to 0.03 is shared by the three prices, which keeps the spread: a step
        // of 0.02 moves 199.41 and 199.45 to 199.43 and 199.47. Rounding to cents removes
        // floating-point residue.
        const double step = ticks(rng_) * 0.01;
        for (const char* key : {"bid", "ask", "markPrice"})
            if (quote.contains(key) && quote[key].is_number())
                quote[key] = std::round((quote[key].get<double>() + step) * 100.0) / 100.0;
        quote["date"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    }
    return quotes;
}

std::string PlatformState::quote_frame() { return framed({{"type", "QUOTE"}, {"body", next_quotes()}}); }

json PlatformState::orders_message(const std::string& account, const json& orders) const {
    json message = json::object();
    message["type"] = "ORDERS";
    message["accountId"] = account_object(account).value("id", json(account));
    message["body"] = orders;
    return message;
}

// The platform keeps only a weak reference, so the caller must hold the returned pointer for as
// long as the channel should receive pushes. `done` must not be null, as live_channels()
// dereferences it, and `wake` must be callable.
std::shared_ptr<PushChannel> PlatformState::open_channel(std::string session, std::string account,
                                                         int connection, std::shared_ptr<bool> done,
                                                         std::function<void()> wake) {
    auto channel = std::make_shared<PushChannel>();
    channel->session = std::move(session);
    channel->account = std::move(account);
    channel->connection = connection;
    channel->done = std::move(done);
    channel->wake = std::move(wake);
    channels_.push_back(channel);
    return channel;
}

// Drops channels whose owners have let go of them, then returns those of the session not marked
// done. The shared pointers keep them alive while the caller fills their outboxes.
std::vector<std::shared_ptr<PushChannel>> PlatformState::live_channels(const std::string& session) {
    std::erase_if(channels_, [](const std::weak_ptr<PushChannel>& c) { return c.expired(); });
    std::vector<std::shared_ptr<PushChannel>> out;
    for (const auto& weak : channels_) {
        auto channel = weak.lock();
        if (channel && channel->session == session && !*channel->done) out.push_back(channel);
    }
    return out;
}

// Does nothing unless the scenario has `history.early_orders`. The orders are labelled with the
// account the channel was opened for, not the one being switched to.
void PlatformState::push_early_orders(const std::string& session) {
    const json history = config_.value("history", json::object());
    if (!history.contains("early_orders")) return;
    for (const auto& channel : live_channels(session)) {
        channel->outbox.push_back(framed(orders_message(channel->account, history["early_orders"])));
        channel->wake();
    }
}

void PlatformState::push_history(const std::string& session, const Scheduler& after) {
    const json history = config_.value("history", json::object());
    // Session and history are captured by value because this may run after the function has
    // returned. Channels are looked up only on delivery, so one opened during the delay is served
    // and one closed meanwhile is skipped.
    const auto deliver = [this, session, history] {
        for (const auto& channel : live_channels(session)) {
            // An explicit empty array in the scenario is sent as such; only a missing or null
            // `orders` falls back to the account's own.
            const json orders = history.contains("orders") && !history["orders"].is_null()
                                    ? history["orders"]
                                    : account_object(channel->account).value("orders", json::array());
            channel->outbox.push_back(framed(orders_message(channel->account, orders)));
            for (const auto& message : history.value("messages", json::array()))
                channel->outbox.push_back(framed(message));
            // Requested after the messages are queued and before the wake, so the woken side finds
            // both together.
            if (history.value("close", false)) channel->close_requested = true;
            channel->wake();
        }
    };
    const int delay_ms = history.value("delay_ms", 50);
    // With no delay the pushes are queued before the history request's HTTP response is even
    // built; by default they follow 50 ms later through the scheduler.
    if (delay_ms <= 0) {
        deliver();
        return;
    }
    after(std::chrono::milliseconds(delay_ms), deliver);
}

}  // namespace qvdesk::sim::dxtrade
