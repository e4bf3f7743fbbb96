#pragma once
// Decoded TWS messages, as the IBKR backend reads them. Only fields the backend or the
// conformance tests use are kept; the decoder walks (and checks) the rest. Values that TWS
// marks as unset (empty decimals, INT_MAX, DBL_MAX) are absent in the fields that records take.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvdesk::ibkr::tws {

struct Contract {
    std::int64_t conId = 0;
    std::string symbol;
    std::string secType;
    std::string lastTradeDateOrContractMonth;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primaryExchange;
    std::string currency;
    std::string localSymbol;
    std::string tradingClass;
};

// IN 5 (the fields the backend needs; the walk checks the rest).
struct OpenOrder {
    std::int64_t orderId = 0;
    Contract contract;
    std::string action;            // BUY, SELL, SSHORT, SLONG
    std::optional<double> totalQuantity;  // decimal; absent when unset
    std::string orderType;         // MKT, LMT, STP, "STP LMT", ...
    std::optional<double> lmtPrice;  // absent when empty or DBL_MAX
    std::optional<double> auxPrice;
    std::string tif;
    std::string account;
    std::int64_t permId = 0;
    std::int64_t clientId = 0;
    std::string status;            // order-state status (#94)
};

// IN 3.
struct OrderStatus {
    std::int64_t orderId = 0;
    std::string status;
    std::optional<double> filled;        // absent when unset
    std::optional<double> remaining;     // absent when unset
    std::optional<double> avgFillPrice;  // absent when DBL_MAX
    std::int64_t permId = 0;
    std::int64_t parentId = 0;
    double lastFillPrice = 0.0;
    std::int64_t clientId = 0;
    std::string whyHeld;
};

// IN 11.
struct Execution {
    std::int64_t reqId = -1;
    std::int64_t orderId = 0;
    Contract contract;
    std::string execId;
    std::string time;
    std::string account;
    std::string exchange;
    std::string side;
    double shares = 0.0;
    double price = 0.0;
    std::int64_t permId = 0;
    double cumQty = 0.0;
    double avgPrice = 0.0;
};

// IN 59.
struct CommissionReport {
    std::string execId;
    double commission = 0.0;
    std::string currency;
    std::optional<double> realizedPnL;
};

// IN 4, texts with \uXXXX escapes decoded (sv >= 153).
struct Notice {
    std::int64_t id = -1;
    std::int64_t code = 0;
    std::string message;
    std::string advancedOrderRejectJson;
};

// IN 63.
struct AccountSummaryRow {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

// IN 61.
struct PositionRow {
    std::string account;
    Contract contract;
    std::optional<double> position;  // absent when unset; NaN stays NaN
    std::optional<double> avgCost;   // absent when DBL_MAX or not sent
};

// IN 94; values of DBL_MAX are absent; unrealized from sv 129, realized from sv 135.
struct PnL {
    std::optional<double> dailyPnL;
    std::optional<double> unrealizedPnL;
    std::optional<double> realizedPnL;
};

// One contract of IN 79.
struct ContractDescription {
    Contract contract;  // conId, symbol, secType, primaryExchange, currency
    std::vector<std::string> derivativeSecTypes;
    std::string description;  // sv >= 176
    std::string issuerId;     // sv >= 176
};

// IN 10.
struct ContractDetails {
    Contract contract;
    std::string marketName;
    double minTick = 0.0;
    std::string orderTypes;
    std::string validExchanges;
    std::string longName;      // \uXXXX escapes decoded (sv >= 153)
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string timeZoneId;
    std::vector<std::string> tradingHours;  // split on ';'
    std::vector<std::string> liquidHours;
    std::string stockType;
};

// Items of the order-update stream and of the all-open-orders snapshot.
using OrderItem = std::variant<OpenOrder, OrderStatus, Execution, CommissionReport, Notice>;

}  // namespace qvdesk::ibkr::tws
