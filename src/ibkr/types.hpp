#pragma once
// TWS data to broker-neutral records. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "ibkr/tws/records.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::ibkr {

// id and accountCode = the code, currency "USD", paperMoney = code starts with "DU".
Account account_from_ibkr(std::string_view code);

// An open-order record, with the latest order-status record of that order when one is known.
Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status = nullptr);

// The TWS status by the fixed table (exact match); any other text upper-cased by the full
// Unicode case mapping ("PendingCancel" -> "PENDINGCANCEL", "ß" -> "SS").
std::string normalize_order_status(std::string_view status);

// MKT, LMT, STP, "STP LMT" to MARKET, LIMIT, STOP, STOP_LIMIT; others unchanged.
std::string order_type_from_ibkr(std::string_view order_type);
// BUY for the action BUY, SELL for every other action.
std::string side_from_ibkr(std::string_view action);
// GTC, IOC and GTD pass through; everything else is DAY.
std::string tif_from_ibkr(std::string_view tif);

}  // namespace qvdesk::ibkr
