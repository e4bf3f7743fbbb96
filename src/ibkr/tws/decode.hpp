#pragma once
// Incoming TWS messages: one walk per message id, following the negotiated server version.
// Each takes the message's fields (message id first) and throws DecodeError when the message
// is shorter than its walk or a value has the wrong kind. Surplus fields are ignored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/records.hpp"

namespace qvdesk::ibkr::tws {

using Fields = std::span<const std::string_view>;

Notice decode_err_msg(Fields f, int sv);                                   // IN 4
std::int64_t decode_next_valid_id(Fields f);                               // IN 9
// IN 49: message id, version, the server's clock in seconds since the epoch.
std::int64_t decode_current_time(Fields f);
std::vector<std::string> decode_managed_accounts(Fields f);                // IN 15
std::pair<std::int64_t, AccountSummaryRow> decode_account_summary(Fields f);  // IN 63
PositionRow decode_position(Fields f);                                     // IN 61
OrderStatus decode_order_status(Fields f, int sv);                         // IN 3
OpenOrder decode_open_order(Fields f, int sv);                             // IN 5
std::pair<std::int64_t, PnL> decode_pnl(Fields f, int sv);                 // IN 94
std::pair<std::int64_t, std::vector<ContractDescription>> decode_symbol_samples(Fields f,
                                                                               int sv);  // IN 79
std::pair<std::int64_t, ContractDetails> decode_contract_data(Fields f, int sv);  // IN 10
Execution decode_execution(Fields f, int sv);                              // IN 11
CommissionReport decode_commission_report(Fields f);                       // IN 59
// IN 52, IN 64: message id, version, request id.
std::int64_t decode_end_request_id(Fields f);

// Codes that inform rather than fail: IB's warning range 2100..2199, 399 (order warning) and
// 10090, 10167 (market data). By code alone: a rejection's text may well hold "Warning:".
bool is_notice(const Notice& n);

}  // namespace qvdesk::ibkr::tws
