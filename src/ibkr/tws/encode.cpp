#include "ibkr/tws/encode.hpp"

#include <fmt/format.h>

#include <cmath>

#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/framing.hpp"
#include "ibkr/tws/message_ids.hpp"

namespace qvdesk::ibkr::tws {

namespace {
std::string num(std::int64_t v) { return std::to_string(v); }
// A message id as its first field.
std::string id(int message_id) { return std::to_string(message_id); }
}  // namespace

bool is_printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 32 || c > 126) return false;
    }
    return true;
}

std::string format_decimal(double value) {
    if (!std::isfinite(value)) return "";
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        return fmt::format("{}", static_cast<std::int64_t>(value));
    }
    std::string s = fmt::format("{}", value);
    if (s.find_first_of("eE") == std::string::npos) return s;
    // Shortest form used an exponent: write it out in full and trim trailing zeros.
    s = fmt::format("{:.17f}", value);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::string encode_handshake() {
    constexpr std::string_view range = "v100..176";
    std::string out("API", 3);
    out.push_back('\0');
    out += length_prefix(static_cast<std::uint32_t>(range.size()));
    out += range;
    return out;
}

std::string encode_start_api(std::int32_t client_id) {
    return encode_frame({id(msg::out::start_api), "2", num(client_id), ""});
}

std::string encode_req_managed_accounts() {
    return encode_frame({id(msg::out::req_managed_accts), "1"});
}

std::string encode_req_account_summary(std::int64_t req_id, std::string_view group,
                                       std::string_view tags) {
    return encode_frame({id(msg::out::req_account_summary), "1", num(req_id), group, tags});
}

std::string encode_cancel_account_summary(std::int64_t req_id) {
    return encode_frame({id(msg::out::cancel_account_summary), "1", num(req_id)});
}

std::string encode_req_positions() { return encode_frame({id(msg::out::req_positions), "1"}); }

std::string encode_cancel_positions() {
    return encode_frame({id(msg::out::cancel_positions), "1"});
}
std::string encode_req_all_open_orders() {
    return encode_frame({id(msg::out::req_all_open_orders), "1"});
}

std::string encode_req_current_time() {
    return encode_frame({id(msg::out::req_current_time), "1"});
}

std::string encode_req_pnl(std::int64_t req_id, std::string_view account,
                           std::string_view model_code) {
    return encode_frame({id(msg::out::req_pnl), num(req_id), account, model_code});
}

std::string encode_cancel_pnl(std::int64_t req_id) {
    return encode_frame({id(msg::out::cancel_pnl), num(req_id)});
}

std::string encode_req_matching_symbols(std::int64_t req_id, std::string_view pattern) {
    return encode_frame({id(msg::out::req_matching_symbols), num(req_id), pattern});
}

std::string encode_req_contract_data(int sv, std::int64_t req_id, const Contract& c) {
    std::vector<std::string> f{id(msg::out::req_contract_data),
                               "8",
                               num(req_id),
                               num(c.conId),
                               c.symbol,
                               c.secType,
                               c.lastTradeDateOrContractMonth,
                               c.strike == 0.0 ? std::string("0.0") : format_decimal(c.strike),
                               c.right,
                               c.multiplier,
                               c.exchange,
                               c.primaryExchange,
                               c.currency,
                               c.localSymbol,
                               c.tradingClass,
                               "0",
                               "",
                               ""};
    if (sv >= 176) f.emplace_back("");  // issuer id
    return encode_frame(f);
}

std::string encode_cancel_order(int sv, std::int64_t order_id) {
    if (sv >= 169) return encode_frame({id(msg::out::cancel_order), "1", num(order_id), ""});
    return encode_frame({id(msg::out::cancel_order), "1", num(order_id)});
}

std::vector<std::string> place_order_fields(int sv, std::int64_t order_id, const Contract& c,
                                            const OrderRequest& o) {
    const std::string dbl_max(k_dbl_max_text);
    std::vector<std::string> f;
    f.reserve(116);
    f.push_back(id(msg::out::place_order));
    if (sv < 145) f.emplace_back("45");  // version
    f.push_back(num(order_id));
    // Contract.
    f.push_back(num(c.conId));
    f.push_back(c.symbol);
    f.push_back(c.secType);
    f.push_back(c.lastTradeDateOrContractMonth);
    f.push_back(c.strike == 0.0 ? std::string("0.0") : format_decimal(c.strike));
    f.push_back(c.right);
    f.push_back(c.multiplier);
    f.push_back(c.exchange);
    f.push_back(c.primaryExchange);
    f.push_back(c.currency);
    f.push_back(c.localSymbol);
    f.push_back(c.tradingClass);
    f.emplace_back("");  // security id type
    f.emplace_back("");  // security id
    // Main order fields.
    f.push_back(o.action);
    f.push_back(format_decimal(o.totalQuantity));
    f.push_back(o.orderType);
    f.push_back(o.lmtPrice ? format_decimal(*o.lmtPrice) : std::string());
    f.emplace_back("");  // aux price
    f.push_back(o.tif);
    f.emplace_back("");  // OCA group
    f.push_back(o.account);
    f.emplace_back("");   // open/close
    f.emplace_back("0");  // origin: customer
    f.emplace_back("");   // order reference
    f.emplace_back("1");  // transmit
    f.emplace_back("0");  // parent id
    f.emplace_back("0");  // block order
    f.emplace_back("0");  // sweep to fill
    f.emplace_back("0");  // display size
    f.emplace_back("0");  // trigger method
    f.emplace_back("0");  // outside regular hours
    f.emplace_back("0");  // hidden
    f.emplace_back("");   // shares allocation
    f.emplace_back("0");  // discretionary amount
    f.emplace_back("");   // good after time
    f.emplace_back("");   // good till date
    f.emplace_back("");   // FA group
    f.emplace_back("");   // FA method
    f.emplace_back("");   // FA percentage
    f.emplace_back("");   // FA profile
    if (sv >= 103) f.emplace_back("");  // model code
    f.emplace_back("0");   // short sale slot
    f.emplace_back("");    // designated location
    f.emplace_back("-1");  // exempt code
    f.emplace_back("0");   // OCA type
    f.emplace_back("");    // rule 80A
    f.emplace_back("");    // settling firm
    f.emplace_back("0");   // all or none
    f.emplace_back("");    // minimum quantity
    f.emplace_back("");    // percent offset
    f.emplace_back("0");   // e-trade only
    f.emplace_back("0");   // firm quote only
    f.emplace_back("");    // NBBO price cap
    f.emplace_back("0");   // auction strategy
    f.emplace_back("");    // starting price
    f.emplace_back("");    // stock reference price
    f.emplace_back("");    // delta
    f.emplace_back("");    // stock range lower
    f.emplace_back("");    // stock range upper
    f.emplace_back("0");   // override percentage constraints
    f.emplace_back("");    // volatility
    f.emplace_back("");    // volatility type
    f.emplace_back("");    // delta-neutral order type: empty keeps its 8 extra fields out
    f.emplace_back("");    // delta-neutral aux price
    f.emplace_back("0");   // continuous update
    f.emplace_back("");    // reference price type
    f.emplace_back("");    // trail stop price
    f.emplace_back("");    // trailing percent
    f.emplace_back("");    // scale init level size
    f.emplace_back("");    // scale subsequent level size
    f.emplace_back("");    // scale price increment: empty keeps its 7 extra fields out
    f.emplace_back("");    // scale table
    f.emplace_back("");    // active start time
    f.emplace_back("");    // active stop time
    f.emplace_back("");    // hedge type
    f.emplace_back("0");   // opt out of SMART routing
    f.emplace_back("");    // clearing account
    f.emplace_back("");    // clearing intent
    f.emplace_back("0");   // not held
    f.emplace_back("0");   // delta-neutral contract present
    f.emplace_back("");    // algo strategy
    f.emplace_back("");    // algo id
    f.emplace_back("0");   // what-if
    f.emplace_back("");    // misc options
    f.emplace_back("0");   // solicited
    f.emplace_back("0");   // randomize size
    f.emplace_back("0");   // randomize price
    if (sv >= 102) {
        f.emplace_back("0");  // condition count
        f.emplace_back("");   // adjusted order type
        for (int i = 0; i < 5; ++i) f.push_back(dbl_max);  // trigger .. adjusted trailing amount
        f.emplace_back("0");  // adjustable trailing unit
    }
    if (sv >= 105) f.emplace_back("");  // ext operator
    if (sv >= 106) {
        f.emplace_back("");  // soft dollar tier name
        f.emplace_back("");  // soft dollar tier value
    }
    if (sv >= 111) f.emplace_back("");  // cash quantity
    if (sv >= 138) {
        f.emplace_back("");  // MiFID II decision maker
        f.emplace_back("");  // MiFID II decision algo
    }
    if (sv >= 139) {
        f.emplace_back("");  // MiFID II execution trader
        f.emplace_back("");  // MiFID II execution algo
    }
    if (sv >= 141) f.emplace_back("0");  // don't use auto price for hedge
    if (sv >= 145) f.emplace_back("0");  // is OMS container
    if (sv >= 148) f.emplace_back("0");  // discretionary up to limit price
    if (sv >= 151) f.emplace_back("");   // use price management algo: TWS default
    if (sv >= 158) f.emplace_back(std::string(k_int_max_text));  // duration
    if (sv >= 160) f.emplace_back(std::string(k_int_max_text));  // post to ATS
    if (sv >= 162) f.emplace_back("0");  // auto cancel parent
    if (sv >= 166) f.emplace_back("");   // advanced error override
    if (sv >= 169) f.emplace_back("");   // manual order time
    return f;
}

}  // namespace qvdesk::ibkr::tws
