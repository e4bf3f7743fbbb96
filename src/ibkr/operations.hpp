#pragma once
// The pure pieces of the IBKR trading and lookup operations (IbkrHandle's methods live in
// operations.cpp): request checks and TWS data to records. Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/records.hpp"
#include "qvdesk/core/error.hpp"
#include "qvdesk/core/order.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::ibkr {

// The name of a TWS security type code (exact match): STK "Stock", OPT "Option", ...; any
// other code as Other("CODE").
std::string security_type_name(std::string_view code);

// A signed 32-bit decimal: an optional "+" or "-", at least one ASCII digit, nothing else,
// within range. Absent otherwise.
std::optional<std::int32_t> parse_order_id(std::string_view text);

// The TWS order for place_order, without the account: BUY only for the exact side "BUY";
// "MARKET" -> MKT, "LIMIT" -> LMT (ConfigError "Limit price required for LIMIT orders" without
// a price); anything else fails with "Unsupported order type: {}"; GTC and IOC kept, else DAY.
[[nodiscard]] Result<tws::OrderRequest> order_request(std::string_view side, double quantity,
                                                      std::string_view order_type,
                                                      std::optional<double> limit_price,
                                                      std::string_view time_in_force);

// Before connecting: the order type, a limit price for LIMIT, and numbers that TWS receives
// as the very values shown (the decimal text read back); ConfigError naming the field.
[[nodiscard]] Status check_order(const OrderTicket& ticket);

// Before connecting: an order id cancel_order takes; ConfigError "Invalid order ID: {}".
[[nodiscard]] Status check_order_id(std::string_view order_id);

// id = con id, name = symbol, description only when not empty, type = security type name.
SymbolSuggest suggest_from_description(const tws::ContractDescription& description);

// One detail record as an Instrument: see get_instrument_info.
Instrument instrument_from_details(const tws::ContractDetails& details);

}  // namespace qvdesk::ibkr
