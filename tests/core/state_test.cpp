// AppState folds: tables of (events -> expected fields), plus the "[state]" debug lines.

#include <gtest/gtest.h>

// Table rows name only the fields they expect to be set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qvdesk/core/state.hpp"
#include "support/debug_switch.hpp"

namespace qvdesk {
namespace {

// The debug switch is read once per process; turn it on before anything asks.
const bool g_debug_on = test::debug_switch_on();

// An account with just its id; the other fields keep their defaults, since check() compares
// accounts by id alone.
Account account(const std::string& id) {
    Account a;
    a.id = id;
    return a;
}

// `current` is built apart from the list, so a row can send accounts with no current one:
// accounts({"A"}, std::nullopt) leaves e.current unset, which the fold takes as "no account
// chosen" and not as "keep the old one".
BrokerEvent accounts(std::vector<std::string> ids, std::optional<std::string> current) {
    events::Accounts e;
    for (const auto& id : ids) e.accounts.push_back(account(id));
    if (current) e.current = account(*current);
    return e;
}

// A whole list for one account: changed_only stays at its default, so applying the event replaces
// what was there. changed() below sets the flag and gets a merge instead. An empty account_id
// stands for whatever account is current.
BrokerEvent orders(const std::string& account_id, std::vector<std::string> ids) {
    events::Orders e;
    e.account_id = account_id;
    for (const auto& id : ids) {
        Order o;
        o.orderId = id;
        e.orders.push_back(o);
    }
    return e;
}

// One order per event, as IBKR's stream sends them: merged by id. `status` tells them apart.
BrokerEvent changed(const std::string& account_id, const std::string& id, const std::string& status) {
    events::Orders e;
    e.account_id = account_id;
    // This flag is what picks the merge by orderId. Without it each one-order event would wipe the
    // orders sent before it.
    e.changed_only = true;
    Order o;
    o.orderId = id;
    o.status = status;
    e.orders.push_back(o);
    return e;
}

// The positions carry a uid but neither a symbol nor a key, so the symbol fill-in has nothing to
// look up here; keyed_position() builds the ones that test it.
BrokerEvent positions(const std::string& account_id, std::vector<std::string> uids) {
    events::Positions e;
    e.account_id = account_id;
    for (const auto& uid : uids) {
        Position p;
        p.uid = uid;
        e.positions.push_back(p);
    }
    return e;
}

// Equity is the one figure the table follows, so it also serves to tell whose metrics are showing:
// 5 for A and 7 for B in the rows below.
BrokerEvent metrics(const std::string& account_id, double equity) {
    events::Metrics e;
    e.account_id = account_id;
    e.metrics.equity = equity;
    return e;
}

// The event brings an id and no account record, so the state has to find the account in the list
// it already holds.
BrokerEvent switched(const std::string& id) { return events::AccountSwitched{id}; }

// A field left out of a row is still checked, against its default. {.orders = {"o1"}} thus also
// demands no current account, no accounts, no positions, no metrics, an empty cache and nothing
// pending.
struct Expect {
    std::optional<std::string> current;
    std::vector<std::string> accounts;
    std::vector<std::string> orders;
    std::vector<std::string> positions;
    std::optional<double> equity;  // absent: no metrics at all
    // Equity by account id, as held in metrics_by_account. It outlives a change of current
    // account, which is why some rows expect entries here and no equity above.
    std::map<std::string, double> cached;
    // Counts waiting lists, not the orders in them: two lists sent for A before any accounts
    // event, the second with o2 and o3, leave 1 here.
    std::size_t pending_orders = 0;
    std::size_t pending_positions = 0;
};

// Compares the whole visible picture with a row. Lists are compared as vectors, so their order
// counts as well as their content: a merged order has to keep its place.
void check(const AppState& s, const Expect& want) {
    EXPECT_EQ(s.current_account_id(), want.current);
    std::vector<std::string> got_accounts, got_orders, got_positions;
    for (const auto& a : s.accounts) got_accounts.push_back(a.id);
    // An order prints as "id:status", or as the bare id when it has no status, so "o1:FILLED" next
    // to "o2" shows which one a merge touched. A missing id prints as "?" and so cannot pass for a
    // real one.
    for (const auto& o : s.orders)
        got_orders.push_back(o.orderId.value_or("?") + (o.status ? ":" + *o.status : ""));
    for (const auto& p : s.positions) got_positions.push_back(p.uid.value_or("?"));
    EXPECT_EQ(got_accounts, want.accounts);
    EXPECT_EQ(got_orders, want.orders);
    EXPECT_EQ(got_positions, want.positions);
    // Presence has to agree before the values are compared. A failure here leaves check() and
    // skips the rest for this row, but the caller's loop goes on with the next row.
    ASSERT_EQ(s.metrics.has_value(), want.equity.has_value());
    if (s.metrics) {
        EXPECT_EQ(s.metrics->equity, want.equity);
    }
    std::map<std::string, double> got_cached;
    // Cached metrics without equity show as -1, a value no row expects, so they turn up as a
    // mismatch and are not passed over.
    for (const auto& [id, m] : s.metrics_by_account) got_cached[id] = m.equity.value_or(-1);
    EXPECT_EQ(got_cached, want.cached);
    EXPECT_EQ(s.pending_orders.size(), want.pending_orders);
    EXPECT_EQ(s.pending_positions.size(), want.pending_positions);
    // No row sends a connection event, so both connection fields must still hold what new_state()
    // gave them, whatever else was folded.
    EXPECT_EQ(s.connection_status, "Disconnected");
    EXPECT_FALSE(s.connected);
}

// The rows pin how account ids steer the fold. Take the one that changes the current account: with
// A current, metrics B=7 go to the cache alone and A=5 to both the picture and the cache. When B
// becomes current, o1 goes, equity becomes 7 from the cache, and both cache entries stay.
TEST(AppStateFold, AccountsOrdersPositionsMetrics) {
    const struct {
        const char* name;
        std::vector<BrokerEvent> events;
        Expect want;
    } cases[] = {
        {"orders with empty account id apply without a current account",
         {orders("", {"o1"})},
         {.orders = {"o1"}}},
        {"orders before accounts wait, the second list wins",
         {orders("A", {"o1"}), orders("A", {"o2", "o3"})},
         {.pending_orders = 1}},
        {"accounts applies the buffered lists of the new current account and drops the rest",
         {orders("A", {"o1"}), positions("A", {"p1"}), orders("B", {"x"}), positions("B", {"y"}),
          accounts({"A", "B"}, "A")},
         {.current = "A", .accounts = {"A", "B"}, .orders = {"o1"}, .positions = {"p1"}}},
        {"orders for another account are dropped, not buffered",
         {accounts({"A", "B"}, "A"), orders("A", {"o1"}), orders("B", {"x"})},
         {.current = "A", .accounts = {"A", "B"}, .orders = {"o1"}}},
        {"orders replace, never merge",
         {accounts({"A"}, "A"), orders("A", {"o1", "o2"}), orders("A", {"o3"}), orders("", {"o4"})},
         {.current = "A", .accounts = {"A"}, .orders = {"o4"}}},
        {"changed orders merge by id: a new id joins, a known one is replaced in place",
         {accounts({"A"}, "A"), orders("A", {"o1", "o2"}), changed("A", "o3", "WORKING"),
          changed("A", "o1", "FILLED"), changed("B", "x", "WORKING")},
         {.current = "A", .accounts = {"A"}, .orders = {"o1:FILLED", "o2", "o3:WORKING"}}},
        {"changed orders before accounts merge into the buffered list",
         {changed("A", "o1", "WORKING"), changed("A", "o2", "WORKING"), changed("A", "o1", "FILLED"),
          accounts({"A"}, "A")},
         {.current = "A", .accounts = {"A"}, .orders = {"o1:FILLED", "o2:WORKING"}}},
        {"a whole list after changed orders replaces them",
         {accounts({"A"}, "A"), changed("A", "o1", "WORKING"), orders("A", {"o2"})},
         {.current = "A", .accounts = {"A"}, .orders = {"o2"}}},
        {"accounts naming the same current account keeps the picture, replaces the list",
         {accounts({"A"}, "A"), orders("A", {"o1"}), positions("A", {"p1"}), metrics("A", 5),
          accounts({"A", "C"}, "A")},
         {.current = "A", .accounts = {"A", "C"}, .orders = {"o1"}, .positions = {"p1"}, .equity = 5,
          .cached = {{"A", 5}}}},
        {"accounts changing the current account clears and takes cached metrics",
         {accounts({"A", "B"}, "A"), orders("A", {"o1"}), metrics("B", 7), metrics("A", 5),
          accounts({"A", "B"}, "B")},
         {.current = "B", .accounts = {"A", "B"}, .equity = 7, .cached = {{"A", 5}, {"B", 7}}}},
        {"accounts with no current account clears the picture",
         {accounts({"A"}, "A"), orders("A", {"o1"}), metrics("A", 5), accounts({"A"}, std::nullopt)},
         {.accounts = {"A"}, .cached = {{"A", 5}}}},
        {"metrics with an empty id apply but are not cached",
         {accounts({"A"}, "A"), metrics("", 3)},
         {.current = "A", .accounts = {"A"}, .equity = 3}},
        {"metrics for another account only fill the cache",
         {accounts({"A", "B"}, "A"), metrics("B", 7)},
         {.current = "A", .accounts = {"A", "B"}, .cached = {{"B", 7}}}},
        {"metrics before any account are current and cached",
         {metrics("A", 4)},
         {.equity = 4, .cached = {{"A", 4}}}},
        {"switching shows the cached metrics of the new account at once",
         {accounts({"A", "B"}, "A"), orders("A", {"o1"}), positions("A", {"p1"}), metrics("B", 7),
          switched("B")},
         {.current = "B", .accounts = {"A", "B"}, .equity = 7, .cached = {{"B", 7}}}},
        {"switching to the current account keeps lists, metrics fall back to the cache",
         {accounts({"A"}, "A"), orders("A", {"o1"}), positions("A", {"p1"}), metrics("", 3), switched("A")},
         {.current = "A", .accounts = {"A"}, .orders = {"o1"}, .positions = {"p1"}}},
        {"switching to an unknown account changes nothing",
         {accounts({"A", "B"}, "A"), orders("A", {"o1"}), metrics("A", 5), switched("Z")},
         {.current = "A", .accounts = {"A", "B"}, .orders = {"o1"}, .equity = 5, .cached = {{"A", 5}}}},
        {"switching to an empty id without an empty account changes nothing",
         {accounts({"A"}, "A"), orders("A", {"o1"}), switched("")},
         {.current = "A", .accounts = {"A"}, .orders = {"o1"}}},
        {"switching to an empty id matches an account whose id is empty",
         {accounts({"A", ""}, "A"), orders("A", {"o1"}), switched("")},
         {.current = "", .accounts = {"A", ""}}},
        {"switching without a current account",
         {accounts({"A"}, std::nullopt), switched("A")},
         {.current = "A", .accounts = {"A"}}},
        {"tick changes nothing",
         {accounts({"A"}, "A"), orders("A", {"o1"}), events::Tick{}},
         {.current = "A", .accounts = {"A"}, .orders = {"o1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each row, so nothing buffered or cached by one row can reach the next.
        AppState state = AppState::new_state();
        // The events run in the order written, and just the state after the last one is checked.
        // Order is part of the case: orders for B wait if they come before the accounts event, but
        // are dropped once A is current.
        for (const auto& event : c.events) state.apply(event);
        check(state, c.want);
    }
}

// Replaced orders have their value trees taken apart before they go; the new list, and trees
// deeper than that takes apart, stay whole.
TEST(AppStateFold, ReplacingOrdersKeepsTheNewTrees) {
    JsonValue deep = 1;
    // Each round puts the tree so far inside a new array beside a small object, so the result is
    // 40 arrays deep with a branch at each level.
    for (int i = 0; i < 40; ++i) deep = JsonValue::array({deep, JsonValue::object({{"k", "v"}})});
    const JsonValue small = JsonValue::parse(R"({"MSFT":{"symbol":"MSFT","legs":[1,[2,{}]]}})");
    // The account id stays empty, so the list applies at once with no accounts event before it.
    // changed_only is not set either, so each call replaces the single order held.
    auto with_tree = [](const std::string& id, const JsonValue& tree) {
        events::Orders e;
        e.orders.emplace_back().orderId = id;
        e.orders.back().instruments = tree;
        return e;
    };
    AppState state = AppState::new_state();
    // The sequence covers the pairs that matter: a deep tree replaced by a small one, small by an
    // equal small one, then small by deep. The event gets its own copy of the tree, so the local
    // `deep` and `small` stay whole as the measure for what was stored.
    state.apply(with_tree("o1", deep));
    state.apply(with_tree("o2", small));
    state.apply(with_tree("o3", small));
    // The index below needs one order to be there; more than one would mean the lists were merged.
    ASSERT_EQ(state.orders.size(), 1U);
    EXPECT_EQ(state.orders[0].instruments, small);
    state.apply(with_tree("o4", deep));
    EXPECT_EQ(state.orders[0].instruments, deep);
}

// While no account is current, an id such as "X" counts as current; this is what lets metrics that
// come before the accounts show at once. After that the id must match exactly, with case, except
// that an empty id still counts as current.
TEST(AppStateFold, CurrentAccountPredicate) {
    AppState state;
    EXPECT_TRUE(state.is_current_account("X"));
    EXPECT_EQ(state.current_account_id(), std::nullopt);
    state.apply(accounts({"A"}, "A"));
    EXPECT_TRUE(state.is_current_account(""));
    EXPECT_TRUE(state.is_current_account("A"));
    EXPECT_FALSE(state.is_current_account("a"));
}

// With no instrument id the position gets no key at all, not a key with an empty id. The symbol is
// separate, so a test can give a position a symbol of its own that the fill-in must leave alone.
Position keyed_position(const std::string& uid, std::optional<std::string> instrument_id,
                        std::optional<std::string> symbol = std::nullopt) {
    Position p;
    p.uid = uid;
    p.symbol = std::move(symbol);
    if (instrument_id) p.positionKey = PositionKey{instrument_id, std::nullopt};
    return p;
}

// Both id and symbol may be absent, because the two are used for different things: the symbol
// decides which stored instrument is replaced, the id is what a position's key points to.
Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol,
                      std::optional<std::string> description = std::nullopt) {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    i.description = std::move(description);
    return i;
}

// A position without a symbol takes it from the instrument whose id is in its key. The lookup
// happens when a position list is applied to the picture, so the order of events decides the
// result.
TEST(AppStateFold, SymbolFillIn) {
    AppState state;
    state.apply(events::Instruments{{instrument("7", "AAPL"), instrument("8", std::nullopt), instrument("7", "DUP")}});
    // Same symbol replaces in place; "DUP" is a new symbol with a repeated id, and the first id wins.
    ASSERT_EQ(state.instruments.size(), 3u);

    // Key "7" has an instrument and "9" has none yet. The same event is applied to both states
    // below, in each case before A is current, so it has to wait.
    events::Positions buffered{"A", {keyed_position("p1", "7"), keyed_position("p2", "9")}};
    state.apply(buffered);
    state.apply(accounts({"A"}, "A"));
    // Replaces the buffered p1 and p2, which the accounts event had just put in place.
    state.apply(events::Positions{"A",
                                  {keyed_position("q1", "7"), keyed_position("q2", "7", "KEEP"),
                                   keyed_position("q3", "8"), keyed_position("q4", std::nullopt),
                                   keyed_position("q5", "404")}});
    // In the order of q1 to q5: found by id; its own symbol kept although the id matches AAPL;
    // instrument 8 has no symbol to give; no key; no instrument with that id.
    const struct {
        std::optional<std::string> symbol;
    } want[] = {{"AAPL"}, {"KEEP"}, {std::nullopt}, {std::nullopt}, {std::nullopt}};
    // The loop runs over the state's positions and indexes `want` with the same i, so the sizes
    // must agree first.
    ASSERT_EQ(state.positions.size(), 5u);
    for (std::size_t i = 0; i < state.positions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.positions[i].symbol, want[i].symbol);
    }

    // Buffered positions get the fill-in when the account list applies them.
    AppState early;
    // The instrument comes first here, so it is known by the time the accounts event applies the
    // waiting list: p1 gets AAPL, while p2 stays without a symbol.
    early.apply(events::Instruments{{instrument("7", "AAPL")}});
    early.apply(buffered);
    early.apply(accounts({"A"}, "A"));
    ASSERT_EQ(early.positions.size(), 2u);
    EXPECT_EQ(early.positions[0].symbol, "AAPL");
    EXPECT_EQ(early.positions[1].symbol, std::nullopt);

    // Later instruments do not revisit stored positions.
    early.apply(events::Instruments{{instrument("9", "MSFT")}});
    EXPECT_EQ(early.positions[1].symbol, std::nullopt);
}

// Instruments are matched by symbol and not by id, and a missing symbol matches another missing
// one. The second list thus puts id 5 in the AAPL slot and id 4 in the nameless slot, and adds
// TSLA at the end; MSFT, not named again, stays.
TEST(AppStateFold, InstrumentsReplaceBySymbol) {
    AppState state;
    state.apply(events::Instruments{{instrument("1", "AAPL", "first"), instrument("2", std::nullopt, "nameless"),
                                     instrument("3", "MSFT")}});
    state.apply(events::Instruments{{instrument("4", std::nullopt, "nameless again"),
                                     instrument("5", "AAPL", "second"), instrument("6", "TSLA")}});
    // Slots keep the order of first arrival, hence 5 before 4 although 4 was sent first. A null
    // description means the field is absent.
    const struct {
        const char* id;
        const char* description;
    } want[] = {{"5", "second"}, {"4", "nameless again"}, {"3", nullptr}, {"6", nullptr}};
    ASSERT_EQ(state.instruments.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.instruments[i].id, want[i].id);
        // A null pointer cannot be made into a std::string, so it is turned into an empty optional
        // before the comparison.
        EXPECT_EQ(state.instruments[i].description,
                  want[i].description ? std::optional<std::string>(want[i].description) : std::nullopt);
    }
}

// An empty optional means the update did not bring that field, which is not the same as a price of
// zero.
PriceQuote quote(const std::string& symbol, std::optional<double> bid, std::optional<double> ask,
                 std::optional<double> last, std::optional<std::int64_t> time) {
    return PriceQuote{symbol, bid, ask, last, time};
}

// The steps share one state, so each `stored` builds on the rows above it. In the third step bid
// 1.4 and last 1.55 come in, while ask 1.6 and time 10 stay from the step before. MSFT starts its
// own entry and takes nothing from AAPL.
TEST(AppStateFold, QuotesMerge) {
    AppState state;
    const struct {
        PriceQuote update;
        PriceQuote stored;
    } steps[] = {
        {quote("AAPL", 1.5, {}, {}, {}), quote("AAPL", 1.5, {}, {}, {})},
        {quote("AAPL", {}, 1.6, {}, 10), quote("AAPL", 1.5, 1.6, {}, 10)},
        {quote("AAPL", 1.4, {}, 1.55, {}), quote("AAPL", 1.4, 1.6, 1.55, 10)},
        {quote("AAPL", {}, {}, {}, {}), quote("AAPL", 1.4, 1.6, 1.55, 10)},
        {quote("MSFT", {}, {}, 300, 11), quote("MSFT", {}, {}, 300, 11)},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        state.apply(events::PriceUpdate{steps[i].update});
        // at() throws on a missing key, so a lost quote is reported here first.
        ASSERT_TRUE(state.quotes.contains(steps[i].update.symbol));
        EXPECT_EQ(state.quotes.at(steps[i].update.symbol), steps[i].stored);
    }
    EXPECT_EQ(state.quotes.size(), 2u);
}

// The new list takes the place of the old one: after {"X", "Y"} and then {"Z"}, just Z is left.
TEST(AppStateFold, ShortLocateDestinationsReplace) {
    AppState state;
    state.apply(events::ShortLocateDestinations{{"X", "Y"}});
    state.apply(events::ShortLocateDestinations{{"Z"}});
    EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"Z"}));
}

TEST(AppStateDebug, LinesUnderTheSwitch) {
    // With the switch off nothing would be printed, and the comparison at the end would fail
    // without saying why.
    ASSERT_TRUE(g_debug_on);
    AppState state;
    Instrument with_fields = instrument("7", "AAPL");
    // The value has quotes inside it to pin the escaping in the map's debug form: v "q" is printed
    // as "v \"q\"".
    with_fields.additionalFields = std::map<std::string, std::string>{{"k", "v \"q\""}};
    // Built by hand because metrics() sets equity alone. Here openPl is set too, and the buying
    // power and day figures are left out, so the line shows both Some(...) and None.
    events::Metrics m;
    m.account_id = "A";
    m.metrics.equity = 100;
    m.metrics.openPl = -2.5;

    testing::internal::CaptureStderr();
    // Buffering prints nothing: these two events show up later, when the accounts event applies
    // them, positions before orders.
    state.apply(positions("A", {"p1"}));
    state.apply(orders("A", {"o1", "o2"}));
    state.apply(accounts({"A", "B"}, "A"));
    // Puts A in the metrics cache. That is why the change back to A near the end logs
    // metrics_cached=true, where the first change to A logged false.
    state.apply(m);
    // An unknown id logs the attempt and then the refusal. The next line still has old=Some("A"),
    // which shows that the current account did not move.
    state.apply(switched("Z"));
    state.apply(switched("B"));
    // The same switch again, to get same=true: B is compared with the current account as it was
    // before the event.
    state.apply(switched("B"));
    state.apply(events::Instruments{{with_fields, instrument("8", std::nullopt)}});
    state.apply(events::PriceUpdate{quote("AAPL", 1.5, {}, {}, {})});
    state.apply(events::ShortLocateDestinations{{"X", "Y"}});
    state.apply(accounts({"A", "B"}, "A"));
    // A tick adds no line, so the expected text ends with the accounts event above.
    state.apply(events::Tick{});
    const std::string got = testing::internal::GetCapturedStderr();

    // The text is compared as a whole, so an extra line, a missing one or a change of order fails
    // too.
    EXPECT_EQ(got,
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
              "[state] Account changed \u2014 metrics_cached=false\n"
              "[state] Applying 1 buffered positions for account A\n"
              "[state] Applying 2 buffered orders for account A\n"
              "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"A\") matches=true\n"
              "[state] Metrics values: equity=Some(100.0) bp=None openPl=Some(-2.5) dayRpl=None\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
              "[state] Switched to account B, same=false, metrics_cached=false\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=B\n"
              "[state] Switched to account B, same=true, metrics_cached=false\n"
              "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"k\": \"v \\\"q\\\"\"})\n"
              "[state] INSTRUMENT sym=None additionalFields=None\n"
              "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=None last=None\n"
              "[state] SHORT_LOCATE_DESTINATIONS: [\"X\", \"Y\"]\n"
              "[state] ACCOUNTS: old_current=Some(\"B\") new_current=Some(\"A\") available=2\n"
              "[state] Account changed \u2014 metrics_cached=true\n");
}

}  // namespace
}  // namespace qvdesk
