#pragma once
// DXtrade push decoding: Atmosphere frames -> envelopes -> messages -> broker events.
// Pure, reentrant functions; diagnostics only under the push-decoding debug switch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qvdesk/core/event.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::dxtrade {

struct WsEnvelope {
    std::string type;
    JsonValue accountId;  // null when absent
    JsonValue body;       // null when absent
};

struct DxTradeAccount {
    JsonValue id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
};

namespace msg {
struct Accounts {
    std::vector<DxTradeAccount> available;
    std::optional<DxTradeAccount> current;
};
struct AccountSwitched {
    std::string id;
};
struct AccountMetrics {
    qvdesk::AccountMetrics metrics;
    std::string account;
};
struct Orders {
    std::string account;
    std::vector<Order> orders;
};
struct Positions {
    std::string account;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct Quote {
    std::vector<PriceQuote> quotes;
};
struct Trade {
    std::vector<PriceQuote> quotes;
};
struct Summary {
    std::vector<PriceQuote> quotes;
};
struct ShortLocateDestinations {
    std::vector<std::string> codes;
};
struct Other {
    std::string type;
    JsonValue body;
};
}  // namespace msg

using DxTradeMessage =
    std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders,
                 msg::Positions, msg::Instruments, msg::Quote, msg::Trade, msg::Summary,
                 msg::ShortLocateDestinations, msg::Other>;

struct AtmosphereFrame {
    std::optional<std::string> tracking_id;
    std::vector<DxTradeMessage> messages;
};

// Splits one WebSocket text message at "|" and decodes its envelopes. Never fails.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame);

// Joins a message that the platform cut across WebSocket messages: its "<len>|" prefix
// announces more than the rest of its frame holds, counted in UTF-16 code units as the
// platform's Java strings count. Frames whose messages are whole pass through unchanged. What
// is held stays within the 64 MiB message limit; a join past it is dropped with a debug line.
// One per channel; not thread-safe.
class MessageJoiner {
public:
    struct Parts {
        std::string joined;      // a message this frame completed, prefix included; or empty
        std::string_view whole;  // the rest of the frame, to parse as it stands; or empty
    };

    // `frame` must outlive the returned view.
    Parts feed(std::string_view frame);
    // Drops a join in progress (the channel ended) with a debug line.
    void abandon();
    bool joining() const { return missing_ > 0; }

private:
    std::string held_;
    std::uint64_t announced_ = 0;  // code units of the held message
    std::uint64_t missing_ = 0;    // code units still to come
};

// Classifies an envelope and decodes its body; a body that fails gives msg::Other.
DxTradeMessage into_message(WsEnvelope envelope);

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

Account into_normalized(DxTradeAccount account);

// null -> "", string -> content, number -> decimal text, others -> compact JSON.
std::string value_to_string(const JsonValue& value);

}  // namespace qvdesk::dxtrade
