#pragma once
// Outgoing TWS messages, each as one whole frame, laid out for the negotiated server version.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/records.hpp"

namespace qvdesk::ibkr::tws {

inline constexpr int k_min_server_version = 100;
inline constexpr int k_max_server_version = 176;

// "API\0", then the length-prefixed version range "v100..176".
std::string encode_handshake();

std::string encode_start_api(std::int32_t client_id);                      // OUT 71
std::string encode_req_managed_accounts();                                 // OUT 17
std::string encode_req_account_summary(std::int64_t req_id, std::string_view group,
                                       std::string_view tags);             // OUT 62
std::string encode_cancel_account_summary(std::int64_t req_id);            // OUT 63
std::string encode_req_positions();                                        // OUT 61
std::string encode_cancel_positions();                                     // OUT 64
std::string encode_req_all_open_orders();                                  // OUT 16
std::string encode_req_current_time();                                     // OUT 49
std::string encode_req_pnl(std::int64_t req_id, std::string_view account,
                           std::string_view model_code);                   // OUT 92, sv >= 127
std::string encode_cancel_pnl(std::int64_t req_id);                        // OUT 93
std::string encode_req_matching_symbols(std::int64_t req_id, std::string_view pattern);  // OUT 81
std::string encode_req_contract_data(int sv, std::int64_t req_id, const Contract& contract);  // OUT 9
std::string encode_cancel_order(int sv, std::int64_t order_id);            // OUT 4

// The fields of OUT 3 (message id first) for a plain MKT/LMT stock order.
std::vector<std::string> place_order_fields(int sv, std::int64_t order_id, const Contract& contract,
                                            const OrderRequest& order);

// Texts sent to the server must be printable ASCII, as IB's own clients insist.
bool is_printable_ascii(std::string_view text);

// A double as the shortest text that round-trips, without exponent ("150.25", "0.5", "100").
std::string format_decimal(double value);

}  // namespace qvdesk::ibkr::tws
