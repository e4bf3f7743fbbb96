#include "ibkr/tws/decode.hpp"

#include <fmt/format.h>

namespace qvdesk::ibkr::tws {

namespace {

std::vector<std::string> split_list(std::string_view text, char sep, bool trim) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(sep, begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(begin, end - begin);
        if (trim) {
            while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        }
        if (!piece.empty()) out.emplace_back(piece);
        begin = end + 1;
    }
    return out;
}

double or_zero(std::optional<double> v) { return v.value_or(0.0); }

}  // namespace

bool is_notice(const Notice& n) {
    return (n.code >= 2100 && n.code <= 2199) || n.code == 399 || n.code == 10090 ||
           n.code == 10167;
}

Notice decode_err_msg(Fields f, int sv) {
    FieldReader r(f, 1);
    const auto version = r.integer();
    Notice n;
    if (version < 2) {
        n.message = r.text(sv >= 153);
        return n;
    }
    n.id = r.integer();
    n.code = r.integer();
    n.message = r.text(sv >= 153);
    if (sv >= 166 && r.remaining() > 0) n.advancedOrderRejectJson = r.text(true);
    return n;
}

std::int64_t decode_next_valid_id(Fields f) {
    FieldReader r(f, 2);
    return r.integer();
}

std::int64_t decode_current_time(Fields f) {
    FieldReader r(f, 2);
    return r.integer();
}

std::vector<std::string> decode_managed_accounts(Fields f) {
    FieldReader r(f, 2);
    return split_list(r.raw(), ',', true);
}

std::pair<std::int64_t, AccountSummaryRow> decode_account_summary(Fields f) {
    FieldReader r(f, 2);
    const auto req_id = r.integer();
    AccountSummaryRow row;
    row.account = r.text();
    row.tag = r.text();
    row.value = r.text();
    row.currency = r.text();
    return {req_id, std::move(row)};
}

std::int64_t decode_end_request_id(Fields f) {
    FieldReader r(f, 2);
    return r.integer();
}

PositionRow decode_position(Fields f) {
    FieldReader r(f, 1);
    const auto pv = r.integer();
    PositionRow p;
    p.account = r.text();
    auto& c = p.contract;
    c.conId = r.integer();
    c.symbol = r.text();
    c.secType = r.text();
    c.lastTradeDateOrContractMonth = r.text();
    c.strike = r.real();
    c.right = r.text();
    c.multiplier = r.text();
    c.exchange = r.text();
    c.currency = r.text();
    c.localSymbol = r.text();
    if (pv >= 2) c.tradingClass = r.text();
    p.position = r.decimal();
    if (pv >= 3) p.avgCost = r.real_or_max_unset();
    return p;
}

OrderStatus decode_order_status(Fields f, int sv) {
    FieldReader r(f, 1);
    if (sv < 131) r.skip();  // version
    OrderStatus s;
    s.orderId = r.integer();
    s.status = r.text();
    s.filled = r.decimal();
    s.remaining = r.decimal();
    s.avgFillPrice = r.real_or_max_unset();
    s.permId = r.integer();
    s.parentId = r.integer();
    s.lastFillPrice = r.real();
    s.clientId = r.integer();
    s.whyHeld = r.text();
    if (sv >= 131) r.skip();  // market-cap price
    return s;
}

OpenOrder decode_open_order(Fields f, int sv) {
    FieldReader r(f, 1);
    const std::int64_t v = sv < 145 ? r.integer() : sv;
    OpenOrder o;
    o.orderId = r.integer();
    auto& c = o.contract;
    if (v >= 17) c.conId = r.integer();
    c.symbol = r.text();
    c.secType = r.text();
    c.lastTradeDateOrContractMonth = r.text();
    c.strike = r.real();
    c.right = r.text();
    if (v >= 32) c.multiplier = r.text();
    c.exchange = r.text();
    c.currency = r.text();
    if (v >= 2) c.localSymbol = r.text();
    if (v >= 32) c.tradingClass = r.text();
    o.action = r.text();
    o.totalQuantity = r.decimal();
    o.orderType = r.text();
    o.lmtPrice = r.real_or_unset();
    o.auxPrice = r.real_or_unset();
    o.tif = r.text();
    r.skip();  // OCA group
    o.account = r.text();
    r.skip(3);  // open/close, origin, order reference
    if (v >= 3) o.clientId = r.integer();
    if (v >= 4) {
        o.permId = r.integer();
        r.skip(3);  // outside regular hours, hidden, discretionary amount
    }
    if (v >= 5) r.skip();     // good after time
    if (v >= 6) r.skip();     // shares allocation
    if (v >= 7) r.skip(4);    // FA group, method, percentage, profile
    if (sv >= 103) r.skip();  // model code: gated on sv, as IB's decoders do
    if (v >= 8) r.skip();     // good till date
    if (v >= 9) r.skip(5);    // rule 80A, percent offset, settling firm, short sale slot, location
    if (v >= 23) r.skip();    // exempt code
    if (v >= 9) r.skip(15);   // auction strategy .. NBBO price cap
    if (v >= 10) r.skip(2);   // parent id, trigger method
    if (v >= 11) r.skip(2);   // volatility, volatility type
    std::string dnot;
    if (v >= 11) dnot = r.text();
    if (v >= 12) r.skip();  // delta-neutral aux price
    if (v >= 27 && !dnot.empty()) r.skip(4);
    if (v >= 31 && !dnot.empty()) r.skip(4);
    if (v >= 11) r.skip(2);  // continuous update, reference price type
    if (v >= 13) r.skip();   // trail stop price
    if (v >= 30) r.skip();   // trailing percent
    if (v >= 14) r.skip(3);  // basis points, basis points type, combo legs description
    if (v >= 29) {
        r.skip(r.count("combo leg count", 8) * 8);
        r.skip(r.count("order combo leg count", 1));
    }
    if (v >= 26) r.skip(r.count("smart combo parameter count", 2) * 2);
    if (v >= 20) {
        r.skip(2);  // scale initial and subsequent level size
    } else if (v >= 15) {
        r.skip(2);  // an unused int, then scale initial level size
    }
    if (v >= 15) {
        const auto spi = r.real_or_unset();
        if (v >= 28 && spi && *spi > 0.0) r.skip(7);
    }
    if (v >= 24) {
        const auto hedge_type = r.raw();
        if (!hedge_type.empty()) r.skip();
    }
    if (v >= 25) r.skip();     // opt out of SMART routing
    if (v >= 19) r.skip(2);    // clearing account, clearing intent
    if (v >= 22) r.skip();     // not held
    if (v >= 20 && r.flag()) r.skip(3);  // delta-neutral contract
    if (v >= 21) {
        const auto algo = r.raw();
        if (!algo.empty()) r.skip(r.count("algo parameter count", 2) * 2);
    }
    if (v >= 33) r.skip();  // solicited
    if (v >= 16) {
        r.skip();  // what-if
        o.status = r.text();
    }
    // Everything the backend needs is read; the rest is walked to check the length.
    if (v >= 16) {
        if (sv >= 142) r.skip(6);
        r.skip(3 + 3 + 2);  // margins after, commissions, currency, warning text
    }
    if (v >= 34) r.skip(2);  // randomize size, randomize price
    if (sv >= 102) {
        if (o.orderType == "PEG BENCH" || o.orderType == "PEGBENCH") r.skip(5);
        // The shortest condition (time, margin) has 4 fields.
        const auto conditions = r.count("condition count", 4);
        for (std::size_t i = 0; i < conditions; ++i) {
            const auto type = r.integer();
            r.skip();  // conjunction
            switch (type) {
                case 1: r.skip(5); break;  // price
                case 3: r.skip(2); break;  // time
                case 4: r.skip(2); break;  // margin
                case 5: r.skip(3); break;  // execution
                case 6: r.skip(4); break;  // volume
                case 7: r.skip(4); break;  // percent change
                default:
                    // Cannot walk past an unknown condition; every field we keep came earlier.
                    return o;
            }
        }
        if (conditions > 0) r.skip(2);
        r.skip(8);  // adjusted order type .. adjustable trailing unit
    }
    if (sv >= 106) r.skip(3);
    if (sv >= 111) r.skip();
    if (sv >= 141) r.skip();
    if (sv >= 145) r.skip();
    if (sv >= 148) r.skip();
    if (sv >= 151) r.skip();
    if (sv >= 158) r.skip();
    if (sv >= 160) r.skip();
    if (sv >= 162) r.skip();
    if (sv >= 170) r.skip(5);
    return o;
}

std::pair<std::int64_t, PnL> decode_pnl(Fields f, int sv) {
    FieldReader r(f, 1);
    const auto req_id = r.integer();
    PnL p;
    p.dailyPnL = r.real_or_unset();
    if (sv >= 129) p.unrealizedPnL = r.real_or_unset();
    if (sv >= 135) p.realizedPnL = r.real_or_unset();
    return {req_id, p};
}

std::pair<std::int64_t, std::vector<ContractDescription>> decode_symbol_samples(Fields f, int sv) {
    FieldReader r(f, 1);
    const auto req_id = r.integer();
    const auto count = r.count("description count", sv >= 176 ? 8 : 6);
    std::vector<ContractDescription> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ContractDescription d;
        d.contract.conId = r.integer();
        d.contract.symbol = r.text();
        d.contract.secType = r.text();
        d.contract.primaryExchange = r.text();
        d.contract.currency = r.text();
        const auto derivatives = r.count("derivative count", 1);
        d.derivativeSecTypes.reserve(derivatives);
        for (std::size_t k = 0; k < derivatives; ++k) d.derivativeSecTypes.push_back(r.text());
        if (sv >= 176) {
            d.description = r.text();
            d.issuerId = r.text();
        }
        out.push_back(std::move(d));
    }
    return {req_id, std::move(out)};
}

std::pair<std::int64_t, ContractDetails> decode_contract_data(Fields f, int sv) {
    FieldReader r(f, 1);
    const std::int64_t cv = sv < 164 ? r.integer() : 8;
    std::int64_t req_id = -1;
    if (cv >= 3) req_id = r.integer();
    ContractDetails d;
    auto& c = d.contract;
    c.symbol = r.text();
    c.secType = r.text();
    c.lastTradeDateOrContractMonth = r.text();
    c.strike = r.real();
    c.right = r.text();
    c.exchange = r.text();
    c.currency = r.text();
    c.localSymbol = r.text();
    d.marketName = r.text();
    c.tradingClass = r.text();
    c.conId = r.integer();
    d.minTick = r.real();
    if (sv >= 110 && sv < 164) r.skip();  // market-data size multiplier
    c.multiplier = r.text();
    d.orderTypes = r.text();
    d.validExchanges = r.text();
    if (cv >= 2) r.skip();  // price magnifier
    if (cv >= 4) r.skip();  // underlying con id
    if (cv >= 5) {
        d.longName = r.text(sv >= 153);
        c.primaryExchange = r.text();
    }
    if (cv >= 6) {
        r.skip();  // contract month
        d.industry = r.text();
        d.category = r.text();
        d.subcategory = r.text();
        d.timeZoneId = r.text();
        d.tradingHours = split_list(r.raw(), ';', false);
        d.liquidHours = split_list(r.raw(), ';', false);
    }
    if (cv >= 8) r.skip(2);  // EV rule, EV multiplier
    if (cv >= 7) {
        r.skip(r.count("security id count", 2) * 2);
    }
    if (sv >= 121) r.skip();     // aggregated group
    if (sv >= 122) r.skip(2);    // underlying symbol and security type
    if (sv >= 126) r.skip();     // market rule ids
    if (sv >= 134) r.skip();     // real expiration date
    if (sv >= 152) d.stockType = r.text();
    if (sv == 163) r.skip();     // size minimum tick
    if (sv >= 164) r.skip(3);    // minimum size, size increment, suggested size increment
    return {req_id, std::move(d)};
}

Execution decode_execution(Fields f, int sv) {
    FieldReader r(f, 1);
    const std::int64_t ev = sv < 136 ? r.integer() : sv;
    Execution e;
    if (ev >= 7) e.reqId = r.integer();
    e.orderId = r.integer();
    auto& c = e.contract;
    if (ev >= 5) c.conId = r.integer();
    c.symbol = r.text();
    c.secType = r.text();
    c.lastTradeDateOrContractMonth = r.text();
    c.strike = r.real();
    c.right = r.text();
    if (ev >= 9) c.multiplier = r.text();
    c.exchange = r.text();
    c.currency = r.text();
    c.localSymbol = r.text();
    if (ev >= 10) c.tradingClass = r.text();
    e.execId = r.text();
    e.time = r.text();
    e.account = r.text();
    e.exchange = r.text();
    e.side = r.text();
    e.shares = or_zero(r.decimal());
    e.price = r.real();
    if (ev >= 2) e.permId = r.integer();
    if (ev >= 3) r.skip();  // client id
    if (ev >= 4) r.skip();  // liquidation
    if (ev >= 6) {
        e.cumQty = or_zero(r.decimal());
        e.avgPrice = r.real();
    }
    if (ev >= 8) r.skip();     // order reference
    if (ev >= 9) r.skip(2);    // EV rule, EV multiplier
    if (sv >= 103) r.skip();   // model code
    if (sv >= 136) r.skip();   // last liquidity
    return e;
}

CommissionReport decode_commission_report(Fields f) {
    FieldReader r(f, 2);
    CommissionReport c;
    c.execId = r.text();
    c.commission = r.real();
    c.currency = r.text();
    c.realizedPnL = r.real_or_unset();
    r.skip(2);  // yield, yield redemption date
    return c;
}

}  // namespace qvdesk::ibkr::tws
