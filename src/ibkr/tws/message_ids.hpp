/*
 * Names the integers that stand first in a TWS message, with one namespace per direction because
 * the same number can mean different things: 62 asks for the account summary when sent but ends
 * the positions when received. Pick the constant from the namespace of the direction at hand; the
 * compiler cannot tell a mix-up, as they are all plain ints.
 */
#pragma once
// TWS message ids. The two directions number their messages independently.

namespace qvdesk::ibkr::tws::msg {

namespace out {
inline constexpr int place_order = 3;
inline constexpr int cancel_order = 4;
inline constexpr int req_ids = 8;
inline constexpr int req_contract_data = 9;
inline constexpr int req_all_open_orders = 16;
inline constexpr int req_managed_accts = 17;
inline constexpr int req_current_time = 49;
inline constexpr int req_positions = 61;
inline constexpr int req_account_summary = 62;
inline constexpr int cancel_account_summary = 63;
inline constexpr int cancel_positions = 64;
inline constexpr int start_api = 71;
inline constexpr int req_matching_symbols = 81;
inline constexpr int req_pnl = 92;
inline constexpr int cancel_pnl = 93;
}  // namespace out

namespace in {
// Each id below has a row in Router::k_rows. An incoming id without a row is dropped silently by
// dispatch.
inline constexpr int order_status = 3;
inline constexpr int err_msg = 4;
inline constexpr int open_order = 5;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int execution_data = 11;
inline constexpr int managed_accts = 15;
inline constexpr int current_time = 49;
inline constexpr int contract_data_end = 52;
inline constexpr int open_order_end = 53;
inline constexpr int commission_report = 59;
inline constexpr int position = 61;
inline constexpr int position_end = 62;
inline constexpr int account_summary = 63;
inline constexpr int account_summary_end = 64;
inline constexpr int symbol_samples = 79;
inline constexpr int pnl = 94;
}  // namespace in

}  // namespace qvdesk::ibkr::tws::msg
