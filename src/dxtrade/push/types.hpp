#pragma once
// DXtrade push decoding: Atmosphere frames -> envelopes -> messages -> broker events.
// Pure, reentrant functions; diagnostics only under the push-decoding debug switch.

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

// Classifies an envelope and decodes its body; a body that fails gives msg::Other.
DxTradeMessage into_message(WsEnvelope envelope);

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

Account into_normalized(DxTradeAccount account);

// null -> "", string -> content, number -> decimal text, others -> compact JSON.
std::string value_to_string(const JsonValue& value);

}  // namespace qvdesk::dxtrade
