// Decoding incoming TWS messages at the server-version bands, from hand-written field lists.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/framing.hpp"

namespace tws = qvdesk::ibkr::tws;

namespace {

// Feeds hand-made messages, held as lists of strings, to the decoders at chosen server versions
// and compares the results with known values; the last test goes the other way and checks the
// fields and bytes of outgoing messages. Input comes either from one complete open order edited by
// index or from bar-separated text split into fields. The decoders get string views, so the owning
// list must live through the call. Several tests repeat a decode with the last field dropped and
// expect DecodeError, which catches a walk that stops early. D is the text of the largest double,
// used as the marker of an absent number.
const std::string D = "1.7976931348623157E308";

// Splits at each bar and keeps empty fields, since position is what gives a field its meaning:
// "a||b" gives a, an empty string and b. A trailing bar yields a final empty field, and an empty
// text yields one empty field.
std::vector<std::string> bars(std::string_view text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (;;) {
        const auto end = text.find('|', begin);
        // After the last bar end is npos, so the length is far larger than what remains; substr
        // cuts it to the rest of the text.
        out.emplace_back(text.substr(begin, end - begin));
        if (end == std::string_view::npos) return out;
        begin = end + 1;
    }
}

std::vector<std::string> repeat(const std::string& v, int n) { return std::vector<std::string>(n, v); }

// Joins the parts in order, so an index into the result is a field's index in the message.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The views point into f and copy nothing, so f must outlive them. A temporary such as
// views(bars(...)) works as a call argument because it lives until the end of the full expression.
std::vector<std::string_view> views(const std::vector<std::string>& f) {
    return {f.begin(), f.end()};
}

// A real open order captured at sv 164 (131 fields), the plain case a TWS sends.
std::vector<std::string> open_order_164() {
    // The first list fills indexes 0 to 94 and ends with the status. Nine D follow at 95 to 103,
    // five empty fields at 104 to 108, four values at 109 to 112, six D at 113 to 118 and the last
    // twelve values at 119 to 130. The tests edit fields by these numbers, so adding or removing
    // one here moves the targets of their edits.
    return cat({bars("5|13|76792991|TSLA|STK||0|?||SMART|USD|TSLA|NMS|BUY|100|MKT|0.0|0.0|DAY||"
                     "DU1236109||0||100|1376327563|0|0|0||1376327563.0/DU1236109/100||||||||||0||"
                     "-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|"
                     "2147483647|2147483647|||0||IB|0|0||0|0|PreSubmitted"),
                repeat(D, 9), repeat("", 5), bars("0|0|0|None"), repeat(D, 6),
                bars("0||||0|1|0|0|0|||0")});
}

// Puts the new fields before index at; at equal to the size appends. What stood there moves up by
// the number of added fields, which is why cases with several edits work from the highest index
// down and can keep the numbering of the 164 message.
void insert_at(std::vector<std::string>& f, std::size_t at, std::vector<std::string> add) {
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
}

// Removes the fields at to at + n - 1; at + n must not exceed the size.
void erase_range(std::vector<std::string>& f, std::size_t at, std::size_t n) {
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace

// Every case must decode to the same order and must fail once its last field is cut off, which
// proves the walk consumed exactly the fields of that version and layout.
TEST(TwsOpenOrder, WalksEveryVersionBandAndOptionalGroup) {
    struct Case {
        const char* name;
        int sv;
        std::vector<std::string> fields;
        // The defaults are the values of the captured order, so a case names an order type or
        // limit price only when it changes them.
        std::string orderType = "MKT";
        std::optional<double> lmt = 0.0;
    };
    std::vector<Case> cases;
    cases.push_back({"captured at 164", 164, open_order_164()});
    {
        auto f = open_order_164();
        // Five more fields at the end bring the message from 131 to 136.
        insert_at(f, f.size(), bars("2147483647|2147483647|" + D + "|" + D + "|" + D));
        cases.push_back({"176 with the 170 tail", 176, f});
    }
    {
        auto f = open_order_164();
        // Drops indexes 125 to 130, the end of the message. The version field goes in afterwards
        // at index 1, because inserting it first would shift the range by one; 131 - 6 + 1 leaves
        // 126 fields.
        erase_range(f, 125, 6);  // 145, 148, 151, 158, 160, 162 fields
        insert_at(f, 1, {"34"});
        cases.push_back({"144 with a version field", 144, f});
    }
    {
        auto f = open_order_164();
        // The tail goes before the block at 95, so both ranges still use the numbering of the 164
        // message. The result has 131 - 7 - 6 + 1 = 119 fields.
        erase_range(f, 124, 7);  // 141 .. 162
        erase_range(f, 95, 6);   // 142 margin fields
        insert_at(f, 1, {"34"});
        cases.push_back({"128 with a version field", 128, f});
    }
    {
        auto f = open_order_164();
        // Again from back to front: 111 to 130, then 95 to 100, then 35, and the version field
        // last. That leaves 131 - 27 + 1 = 105 fields.
        erase_range(f, 111, 20);  // everything from the condition count on
        erase_range(f, 95, 6);
        erase_range(f, 35, 1);  // model code (sv >= 103)
        insert_at(f, 1, {"34"});
        cases.push_back({"100 with a version field", 100, f});
    }
    {
        auto f = open_order_164();
        // The base message has "None" here, which is not empty and so is followed by eight further
        // fields at 64 to 71. With an empty type those eight are not sent, while the field at 63
        // stays.
        f[62] = "";
        erase_range(f, 64, 8);
        cases.push_back({"empty delta-neutral order type", 164, f});
    }
    {
        auto f = open_order_164();
        // One combo leg, one leg price, one routing parameter.
        f[81] = "1";
        // Index 81 holds the number of routing parameters, and each parameter is a name and a
        // value, so a count of 1 calls for two more fields.
        insert_at(f, 82, {"NonGuaranteed", "1"});
        f[80] = "1";
        insert_at(f, 81, {"1.5"});
        f[79] = "1";
        // Index 79 holds the number of legs and a leg takes eight fields. The three groups lie
        // next to each other, so a wrong length in one makes the next count come from the wrong
        // field.
        insert_at(f, 80, bars("12345|1|BUY|SMART|0|0||-1"));
        cases.push_back({"combo leg and routing parameter", 164, f});
    }
    {
        auto f = open_order_164();
        f[91] = "Adaptive";
        // A non-empty algo name at 91 brings a parameter count and then a name and a value for
        // each parameter. With an empty name, as in the base message, not even the count is
        // present.
        insert_at(f, 92, {"1", "adaptivePriority", "Normal"});
        f[90] = "1";
        insert_at(f, 91, {"756733", "0.5", "150.0"});
        f[85] = "D";
        insert_at(f, 86, {"0.5"});
        f[84] = "0.05";
        // A positive increment at 84 brings seven more scale fields. Together with one hedge
        // parameter, three delta-neutral contract fields and three algo fields, the message grows
        // by 14 to 145.
        insert_at(f, 85, bars("0.01|60|0.02|1|0|0|0"));
        cases.push_back({"scale, hedge, delta-neutral contract, algo", 164, f});
    }
    {
        auto f = open_order_164();
        f[84] = D;  // DBL_MAX scale increment adds nothing
        cases.push_back({"scale increment DBL_MAX", 164, f});
    }
    {
        auto f = open_order_164();
        f[111] = "6";
        // The six conditions take 7, 4, 4, 5, 6 and 6 fields in the order of types 1, 3, 4, 5, 6
        // and 7, and two flags close the list. With a count of 0 those flags are absent too: in
        // the base message "None" directly follows the count.
        insert_at(f, 112,
                  bars("1|a|1|150.5|265598|SMART|0|3|o|0|20240102 10:00:00|4|a|1|30|5|a|STK|SMART|"
                       "AAPL|6|a|1|1000|265598|SMART|7|a|0|2.5|265598|SMART|1|0"));
        cases.push_back({"one condition of each type", 164, f});
    }
    {
        auto f = open_order_164();
        f[15] = "PEG BENCH";
        // The five benchmark fields stand before the condition count, which moves from 111 to 116.
        // The order type read much earlier, at 15, decides whether they are present.
        insert_at(f, 111, bars("265598|0|0.1|0.2|SMART"));
        cases.push_back({"pegged to benchmark", 164, f, "PEG BENCH"});
    }
    {
        auto f = open_order_164();
        f[15] = "LMT";
        // The marker must come out as no price at all, not as a limit of 1.8E308.
        f[16] = D;
        cases.push_back({"unset limit price", 164, f, "LMT", std::nullopt});
    }

    // The checked values lie on both sides of the optional groups: the order id is near the front,
    // while the status stands behind the legs, scale, hedge and algo groups, so a group read with
    // the wrong length shows up there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = views(c.fields);
        tws::OpenOrder o;
        ASSERT_NO_THROW(o = tws::decode_open_order(v, c.sv));
        EXPECT_EQ(o.orderId, 13);
        EXPECT_EQ(o.contract.conId, 76792991);
        EXPECT_EQ(o.contract.symbol, "TSLA");
        EXPECT_EQ(o.action, "BUY");
        EXPECT_EQ(o.totalQuantity, 100.0);
        EXPECT_EQ(o.orderType, c.orderType);
        EXPECT_EQ(o.lmtPrice, c.lmt);
        EXPECT_EQ(o.tif, "DAY");
        EXPECT_EQ(o.account, "DU1236109");
        EXPECT_EQ(o.permId, 1376327563);
        EXPECT_EQ(o.status, "PreSubmitted");
        // A decode of the full list shows that no more fields are needed than were given; the
        // throw on this shorter list shows that no fewer are enough.
        const std::vector<std::string_view> cut(v.begin(), v.end() - 1);
        EXPECT_THROW(tws::decode_open_order(cut, c.sv), tws::DecodeError);
    }
}

TEST(TwsOpenOrder, UnknownConditionKeepsWhatWasRead) {
    auto f = open_order_164();
    f[111] = "1";
    // Type 99 is not among the types used above, so the walk has no length to step over it by. The
    // decoder must return instead of throwing, and the status at 94 and the account at 20 were
    // read before the condition list at 111.
    insert_at(f, 112, {"99", "a", "?"});
    const auto o = tws::decode_open_order(views(f), 164);
    EXPECT_EQ(o.status, "PreSubmitted");
    EXPECT_EQ(o.account, "DU1236109");
}

TEST(TwsDecode, VersionDependentFields) {
    // IN 3 before and after 131 (version field out, market-cap price in).
    {
        const auto f130 = bars("3|6|13|Submitted|10|90|150.25|1376327563|0|150.5|2001|");
        const auto f131 = bars("3|13|Submitted|10|90|150.25|1376327563|0|150.5|2001||0");
        // Both lists have 12 fields, so the count cannot tell the layouts apart. Reading the 130
        // list by the 131 layout would give order id 6 and status "13", which the checks on values
        // catch.
        for (const auto& [sv, f] : {std::pair{130, f130}, std::pair{131, f131}}) {
            SCOPED_TRACE(sv);
            const auto s = tws::decode_order_status(views(f), sv);
            EXPECT_EQ(s.orderId, 13);
            EXPECT_EQ(s.status, "Submitted");
            EXPECT_EQ(s.filled, 10.0);
            EXPECT_EQ(s.remaining, 90.0);
            EXPECT_EQ(s.avgFillPrice, 150.25);
            EXPECT_EQ(s.clientId, 2001);
            const auto v = views(f);
            EXPECT_THROW(tws::decode_order_status({v.begin(), v.end() - 1}, sv), tws::DecodeError);
        }
    }
    // IN 94: unrealized from 129, realized from 135, DBL_MAX means absent.
    {
        // The 128 row simply ends before the unrealized value, while the 129 row carries the
        // marker in its place; both must give an absent value.
        const struct {
            int sv;
            std::string text;
            std::optional<double> daily, unrealized, realized;
        } rows[] = {
            {128, "94|2000000001|12.5", 12.5, std::nullopt, std::nullopt},
            {129, "94|2000000001|12.5|" + D, 12.5, std::nullopt, std::nullopt},
            {135, "94|2000000001|" + D + "|-3.25|1.0E-4", std::nullopt, -3.25, 1.0e-4},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.sv);
            const auto f = bars(r.text);
            const auto [req, p] = tws::decode_pnl(views(f), r.sv);
            EXPECT_EQ(req, 2000000001);
            EXPECT_EQ(p.dailyPnL, r.daily);
            EXPECT_EQ(p.unrealizedPnL, r.unrealized);
            EXPECT_EQ(p.realizedPnL, r.realized);
        }
    }
    // IN 79: description and issuer id sit after each contract's derivative list at 176.
    {
        // A contract's derivative count is followed by that many types: 2, then OPT and CFD for
        // the first contract, and 0 for the second.
        const auto f175 = bars("79|7|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|CFD|272093|MSFT|STK|NASDAQ|USD|0");
        const auto f176 = bars(
            "79|7|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|CFD|APPLE INC||272093|MSFT|STK|NASDAQ|USD|0|"
            "MICROSOFT CORP|e1");
        const auto a = tws::decode_symbol_samples(views(f175), 175).second;
        const auto b = tws::decode_symbol_samples(views(f176), 176).second;
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(a[0].derivativeSecTypes, (std::vector<std::string>{"OPT", "CFD"}));
        EXPECT_EQ(b[0].description, "APPLE INC");
        // The second contract is checked because a description or issuer id left unread after the
        // first would be taken for its contract id and shift what follows. The first issuer id is
        // empty but still takes a place.
        EXPECT_EQ(b[1].contract.symbol, "MSFT");
        EXPECT_EQ(b[1].contract.primaryExchange, "NASDAQ");
        EXPECT_EQ(b[1].description, "MICROSOFT CORP");
        EXPECT_EQ(b[1].issuerId, "e1");
        const auto v = views(f176);
        EXPECT_THROW(tws::decode_symbol_samples({v.begin(), v.end() - 1}, 176), tws::DecodeError);
    }
    // IN 4: JSON field from 166; \uXXXX escapes decoded from 153.
    {
        const auto f165 = bars("4|2|13|201|Order rejected - caf\\u00e9");
        const auto f166 = bars("4|2|-1|2104|Market data farm connection is OK:usfarm|");
        const auto n1 = tws::decode_err_msg(views(f165), 165);
        EXPECT_EQ(n1.id, 13);
        EXPECT_EQ(n1.code, 201);
        EXPECT_EQ(n1.message, "Order rejected - caf\xC3\xA9");
        EXPECT_EQ(tws::decode_err_msg(views(f165), 152).message, "Order rejected - caf\\u00e9");
        const auto n2 = tws::decode_err_msg(views(f166), 166);
        EXPECT_EQ(n2.id, -1);
        EXPECT_TRUE(tws::is_notice(n2));
        EXPECT_FALSE(tws::is_notice(n1));
    }
}

// Notices by their code alone: a rejection may say "Warning:" in its text.
TEST(TwsDecode, NoticesAreTheInformationalCodes) {
    // The rows sit on both sides of the range's ends: 2100 and 2199 are notices, 2099 and 2200 are
    // not. The codes 399, 10090 and 10167 count although they lie outside the range.
    const struct {
        int code;
        const char* text;
        bool notice;
    } cases[] = {
        {2100, "New account data requested from TWS.", true},
        {2104, "Market data farm connection is OK:usfarm", true},
        {2199, "", true},
        {399, "Order Message: Warning: your order will not be placed at the exchange until 09:30", true},
        {10090, "Part of requested market data is not subscribed.", true},
        {10167, "Requested market data is not subscribed. Displaying delayed market data.", true},
        {201, "Order rejected - reason: Warning: the order size exceeds the limit", false},
        {2200, "Warning: not in the informational range", false},
        {2099, "", false},
        {202, "Order Canceled - reason:", false},
        {110, "The price does not conform to the minimum price variation for this contract.", false},
        {1100, "Connectivity between IB and Trader Workstation has been lost.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The id is 13, as for a message about an order, so the answer cannot hang on an id of -1.
        EXPECT_EQ(tws::is_notice(tws::Notice{13, c.code, c.text, ""}), c.notice);
    }
}

TEST(TwsDecode, ContractDataAcrossVersions) {
    // Common head up to the minimum tick, then the version-specific middle and tail.
    const std::string head = "AAPL|STK||0.0||SMART|USD|AAPL|NMS|NMS|265598|0.01";
    // Starts with a bar, so it can follow the head directly or the extra "|1" that the 110 and 163
    // rows put after the minimum tick. The 164 row has neither that field nor the version field 8.
    const std::string mid =
        "||ACTRTHIDE,LMT,MKT|SMART,NASDAQ|1|0|APPLE INC \\u00e9|NASDAQ||Technology|Computers|"
        "Computers|US/Eastern|20240102:0400-20240102:2000;20240103:CLOSED|"
        "20240102:0930-20240102:1600||0|1|ISIN|US0378331005";
    const struct {
        int sv;
        std::string text;
        std::string longName;
        std::string stockType;
    } rows[] = {
        {109, "10|8|2000000003|" + head + mid, "APPLE INC \\u00e9", ""},
        {110, "10|8|2000000003|" + head + "|1" + mid, "APPLE INC \\u00e9", ""},
        {163, "10|8|2000000003|" + head + "|1" + mid + "|1|||26,26||COMMON|0.0001", "APPLE INC \xC3\xA9",
         "COMMON"},
        {164, "10|2000000003|" + head + mid + "|1|||26,26||COMMON|1|1|100", "APPLE INC \xC3\xA9",
         "COMMON"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sv);
        const auto f = bars(r.text);
        const auto v = views(f);
        const auto [req, d] = tws::decode_contract_data(v, r.sv);
        EXPECT_EQ(req, 2000000003);
        EXPECT_EQ(d.contract.conId, 265598);
        EXPECT_EQ(d.minTick, 0.01);
        // The 109 and 110 rows expect the escape untouched, the 163 and 164 rows expect it
        // decoded.
        EXPECT_EQ(d.longName, r.longName);
        // NASDAQ comes from the middle part, after the long name; the exchange in the head is
        // SMART.
        EXPECT_EQ(d.contract.primaryExchange, "NASDAQ");
        EXPECT_EQ(d.timeZoneId, "US/Eastern");
        EXPECT_EQ(d.tradingHours,
                  (std::vector<std::string>{"20240102:0400-20240102:2000", "20240103:CLOSED"}));
        EXPECT_EQ(d.stockType, r.stockType);
        // What is cut differs by row: the value of the security id pair at 109 and 110, and a size
        // field of the tail at 163 and 164.
        EXPECT_THROW(tws::decode_contract_data({v.begin(), v.end() - 1}, r.sv), tws::DecodeError);
    }
}

TEST(TwsDecode, ExecutionAndCommission) {
    const std::string body =
        "13|76792991|TSLA|STK||0.0|||SMART|USD|TSLA|NMS|0000e0d5.64305db8.01.01|20230224  12:04:56|"
        "DU1236109|ISLAND|BOT|100|196.52|1376327563|2001|0|100|196.52||||";
    // The version field 10 is present only here and the trailing 2 only at 136, so both lists have
    // 31 fields and only the values show which layout was used.
    const auto f135 = bars("11|10|-1|" + body);
    const auto f136 = bars("11|-1|" + body + "|2");
    for (const auto& [sv, f] : {std::pair{135, f135}, std::pair{136, f136}}) {
        SCOPED_TRACE(sv);
        const auto v = views(f);
        const auto e = tws::decode_execution(v, sv);
        EXPECT_EQ(e.reqId, -1);
        EXPECT_EQ(e.orderId, 13);
        EXPECT_EQ(e.execId, "0000e0d5.64305db8.01.01");
        EXPECT_EQ(e.side, "BOT");
        EXPECT_EQ(e.shares, 100.0);
        EXPECT_EQ(e.price, 196.52);
        // At 135 the dropped field is empty; it must be missed all the same, because an empty
        // field is not the same as a missing one.
        EXPECT_THROW(tws::decode_execution({v.begin(), v.end() - 1}, sv), tws::DecodeError);
    }
    const auto c = tws::decode_commission_report(
        views(bars("59|1|0000e0d5.64305db8.01.01|1.0|USD|" + D + "|" + D + "|")));
    EXPECT_EQ(c.commission, 1.0);
    EXPECT_EQ(c.realizedPnL, std::nullopt);
}

// Each list claims far more entries than it holds. The decoder must refuse the count itself with
// DecodeError, before reserving memory or looping by it.
TEST(TwsDecode, CountsBeyondWhatTheFrameCanHoldAreRefused) {
    auto legs = open_order_164();
    // A check that multiplies before comparing would let this count through.
    legs[79] = "2305843009213693952";  // 2^61 legs of 8 fields: the field total wraps to 0
    auto algo = open_order_164();
    algo[91] = "Adaptive";
    insert_at(algo, 92, {"1000000"});
    auto conditions = open_order_164();
    conditions[111] = "1000000000";
    const auto samples = bars("79|7|4000000|265598|AAPL|STK|NASDAQ|USD|0");
    const auto derivatives = bars("79|7|1|265598|AAPL|STK|NASDAQ|USD|1000000|OPT");
    const auto details = bars(
        "10|2000000003|AAPL|STK||0.0||SMART|USD|AAPL|NMS|NMS|265598|0.01||LMT|SMART|1|0|APPLE INC|"
        "NASDAQ|||||US/Eastern|||||99999999999|ISIN|US0378331005|1|||26,26||COMMON|1|1|100");
    const struct {
        const char* name;
        // The lambdas hold references to the lists above, which live until the test ends, and
        // build the views anew on each call.
        std::function<void()> decode;
    } rows[] = {
        {"combo leg count", [&] { tws::decode_open_order(views(legs), 164); }},
        {"algo parameter count", [&] { tws::decode_open_order(views(algo), 164); }},
        {"condition count", [&] { tws::decode_open_order(views(conditions), 164); }},
        {"description count", [&] { tws::decode_symbol_samples(views(samples), 175); }},
        {"derivative count", [&] { tws::decode_symbol_samples(views(derivatives), 175); }},
        {"security id count", [&] { tws::decode_contract_data(views(details), 176); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            r.decode();
            ADD_FAILURE() << "decoded";
        } catch (const tws::DecodeError& e) {
            // The row's name is part of the check: the error text must contain it, so renaming a
            // row or rewording the decoder's message breaks the test. It also shows that the
            // intended count was refused and not some other field.
            EXPECT_NE(std::string(e.what()).find(r.name), std::string::npos) << e.what();
        }
    }
}

TEST(TwsDecode, UnsetMarkersDecodeAsAbsent) {
    // The position carries the largest 32-bit integer and the average cost the largest double;
    // both mean that no value was given.
    const auto position = tws::decode_position(
        views(bars("61|3|DU1|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|2147483647|" + D)));
    EXPECT_EQ(position.position, std::nullopt);
    EXPECT_EQ(position.avgCost, std::nullopt);
    const auto status =
        tws::decode_order_status(views(bars("3|13|Submitted||" + D + "|" + D + "|1|0|" + D + "|2001||0")), 176);
    EXPECT_EQ(status.filled, std::nullopt);
    EXPECT_EQ(status.remaining, std::nullopt);
    EXPECT_EQ(status.avgFillPrice, std::nullopt);
    auto open = open_order_164();
    // An empty quantity must stay absent; read as 0 it would look like an order for nothing.
    open[14] = "";
    EXPECT_EQ(tws::decode_open_order(views(open), 164).totalQuantity, std::nullopt);
}

// Field counts of OUT 3 by server version, message id included, and the gated OUT 4 / OUT 9.
TEST(TwsEncode, GatedFieldCounts) {
    // The pairs stand next to each other where the count changes, as 137 with 103 and 138 with
    // 105, so a field gated one version too early or too late fails. From 144 to 145 the count
    // stays at 108 although the version field goes, because another field comes in.
    const struct {
        int sv;
        std::size_t count;
    } bands[] = {{100, 90}, {101, 90}, {102, 98}, {103, 99}, {104, 99}, {105, 100}, {106, 102},
                 {110, 102}, {111, 103}, {137, 103}, {138, 105}, {139, 107}, {140, 107}, {141, 108},
                 {144, 108}, {145, 108}, {147, 108}, {148, 109}, {150, 109}, {151, 110}, {157, 110},
                 {158, 111}, {159, 111}, {160, 112}, {161, 112}, {162, 113}, {165, 113}, {166, 114},
                 {168, 114}, {169, 115}, {176, 115}};
    tws::OrderRequest lmt{"BUY", 100, "LMT", 150.25, "DAY", "DU1234567"};
    for (const auto& b : bands) {
        SCOPED_TRACE(b.sv);
        const auto f = tws::place_order_fields(b.sv, 1001, tws::stock_contract("AAPL"), lmt);
        // Must stop the test on a mismatch, since the lines below index into f.
        ASSERT_EQ(f.size(), b.count);
        // The fields the backend varies, at their places (shifted by the version field below 145).
        const std::size_t s = b.sv < 145 ? 1 : 0;
        EXPECT_EQ(f[0], "3");
        if (s) {
            EXPECT_EQ(f[1], "45");
        }
        EXPECT_EQ(f[1 + s], "1001");
        EXPECT_EQ(f[3 + s], "AAPL");
        EXPECT_EQ(f[16 + s], "BUY");
        // Whole quantities are written without a fraction: "100", not "100.0".
        EXPECT_EQ(f[17 + s], "100");
        EXPECT_EQ(f[18 + s], "LMT");
        EXPECT_EQ(f[19 + s], "150.25");
        EXPECT_EQ(f[21 + s], "DAY");
        EXPECT_EQ(f[23 + s], "DU1234567");
        EXPECT_EQ(f[27 + s], "1");  // transmit
    }
    tws::OrderRequest mkt{"SELL", 0.5, "MKT", std::nullopt, "GTC", "DU1"};
    // At 176 there is no version field, so the indexes below are used without a shift. The missing
    // limit price must still take its place as an empty string.
    const auto m = tws::place_order_fields(176, 7, tws::stock_contract("MSFT"), mkt);
    EXPECT_EQ(m[17], "0.5");
    EXPECT_EQ(m[19], "");

    // Whole frames from the fact sheet, written out byte by byte.
    using namespace std::string_literals;
    // The literals are kept apart because a digit right after \0 would be read as part of the
    // octal escape; the suffix s keeps the NUL bytes. The length counts the payload only: 2 + 2 +
    // 5 + 1 = 10, or 0x0A.
    EXPECT_EQ(tws::encode_cancel_order(176, 1001), "\0\0\0\x0A" "4\0" "1\0" "1001\0" "\0"s);
    EXPECT_EQ(tws::encode_cancel_order(168, 1001), "\0\0\0\x09" "4\0" "1\0" "1001\0"s);
    EXPECT_EQ(tws::encode_start_api(2001), "\0\0\0\x0B" "71\0" "2\0" "2001\0" "\0"s);
    EXPECT_EQ(tws::encode_req_pnl(9002, "DU1234567", ""), "\0\0\0\x13" "92\0" "9002\0" "DU1234567\0" "\0"s);
    // The handshake differs from the other frames: the prefix "API" and a NUL come before the
    // length, and the nine characters of the version range have no NUL after them.
    EXPECT_EQ(tws::encode_handshake(), "API\0\0\0\0\x09v100..176"s);
    const auto count_fields = [](const std::string& frame) {
        // Skips the four length bytes, which split_fields must not see.
        return tws::split_fields(std::string_view(frame).substr(4))->size();
    };
    EXPECT_EQ(count_fields(tws::encode_req_contract_data(176, 1, tws::stock_contract("AAPL"))), 19u);
    EXPECT_EQ(count_fields(tws::encode_req_contract_data(175, 1, tws::stock_contract("AAPL"))), 18u);
}
