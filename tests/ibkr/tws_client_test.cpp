// The TWS client against a tiny scripted loopback server: handshake faults, routing, stream ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/framing.hpp"
#include "ibkr/tws_peer.hpp"
#include "support/ports.hpp"

namespace tws = qvdesk::ibkr::tws;
using namespace std::chrono_literals;
using namespace std::string_literals;
using qvdesk::test::FakeServer;
using qvdesk::test::Fields;
using qvdesk::test::k_wait_ms;
using qvdesk::test::Peer;

namespace {

const std::string D = "1.7976931348623157E308";

std::shared_ptr<tws::Client> connect_to(const FakeServer& server, tws::ClientOptions options = {}) {
    auto client = tws::Client::connect(server.address(), 2001, options);
    if (!client) ADD_FAILURE() << client.error().message;
    return client ? *client : nullptr;
}

// Waits (bounded) for the next item of a non-blocking stream.
template <class T>
std::optional<T> poll_next(tws::Subscription<T>& s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto item = s.try_next()) return item;
        std::this_thread::yield();
    }
    return std::nullopt;
}

Fields open_order_176(const std::string& id, const std::string& status) {
    Fields f{"5", id, "265598", "AAPL", "STK", "", "0", "?", "", "SMART", "USD", "AAPL", "NMS", "BUY",
             "100", "LMT", "150.25", "0.0", "DAY", "", "DU1234567", "", "0", "", "2001", "99", "0",
             "0", "0", "", "", "", "", "", "", "", "", "", "", "", "0", "", "-1", "0", "", "", "",
             "", "", "2147483647", "0", "0", "0", "", "3", "0", "0", "", "0", "0", "", "0", "None",
             "", "0", "", "", "", "?", "0", "0", "", "0", "0", "", "", "", "", "", "0", "0", "0",
             "2147483647", "2147483647", "", "", "0", "", "IB", "0", "0", "", "0", "0", status};
    for (int i = 0; i < 9; ++i) f.push_back(D);
    for (int i = 0; i < 5; ++i) f.push_back("");
    for (const char* v : {"0", "0", "0", "None"}) f.push_back(v);
    for (int i = 0; i < 6; ++i) f.push_back(D);
    for (const char* v : {"0", "", "", "", "", "0", "0", "0", "", "2147483647", "2147483647", "0",
                          "", "", "", "", ""}) {
        f.push_back(v);
    }
    return f;
}

}  // namespace

TEST(TwsHandshake, AcceptsVersionsInRangeAndSkipsUnknownMessages) {
    for (const int sv : {176, 150, 100}) {
        SCOPED_TRACE(sv);
        FakeServer server([sv](Peer& peer) {
            EXPECT_EQ(peer.read_raw(17), "API\0\0\0\0\x09v100..176"s);
            peer.send({"999", "1", "junk"});  // not the two-field version frame: skipped
            peer.send({std::to_string(sv), "20230228 17:24:14 EST"});
            EXPECT_EQ(peer.read_frame(), (Fields{"71", "2", "2001", ""}));
            peer.send({"15", "1", "DU1234567,DU7654321,"});
            peer.send({"999", "1", "an id this client has no decoder for"});
            peer.send({"9", "1", "117"});
            EXPECT_EQ(peer.read_frame(), (Fields{"17", "1"}));
            peer.send({"15", "1", "DU1234567,DU7654321"});
            peer.wait_closed();
        });
        auto client = connect_to(server);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->server_version(), sv);
        EXPECT_EQ(client->next_order_id(), 117);
        EXPECT_EQ(client->next_order_id(), 118);
        auto accounts = client->managed_accounts();
        ASSERT_TRUE(accounts);
        EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1234567", "DU7654321"}));
    }
}

// Each failure has its kind (the IBKR connect picks its hint and its retry by it) and a text
// that names what happened.
TEST(TwsHandshake, FailuresSayTheirKindAndWhatHappened) {
    using tws::Failure;
    const struct {
        const char* name;
        std::function<void(Peer&)> script;
        Failure kind;
        std::int64_t code;
        std::vector<std::string> expected;
    } cases[] = {
        {"version above the range",
         [](Peer& p) {
             p.read_raw(17);
             p.send({"177", "20230228 17:24:14 EST"});
             p.wait_closed();
         },
         Failure::protocol, 0, {"unsupported server version 177"}},
        {"version below the range",
         [](Peer& p) {
             p.read_raw(17);
             p.send({"99", "20230228 17:24:14 EST"});
             p.wait_closed();
         },
         Failure::protocol, 0, {"unsupported server version 99"}},
        {"duplicate client id",
         [](Peer& p) {
             p.read_raw(17);
             p.send({"176", "20230228 17:24:14 EST"});
             p.read_frame();
             p.send({"4", "2", "-1", "326",
                     "Unable to connect as the client id is already in use. Retry with a unique "
                     "client id.",
                     ""});
             p.close();
         },
         Failure::server, 326,
         {"connection reset", "326", "Unable to connect as the client id is already in use"}},
        {"redirected",
         [](Peer& p) {
             p.read_raw(17);
             p.send({"-1", "127.0.0.2:4002"});
             p.wait_closed();
         },
         Failure::unreachable, 0, {"No connection", "redirected to 127.0.0.2:4002"}},
        {"closed before the version", [](Peer& p) { p.read_raw(17); }, Failure::reset, 0,
         {"connection reset"}},
        {"oversized frame instead of the version",
         [](Peer& p) {
             p.read_raw(17);
             p.send_raw("\x7F\xFF\xFF\xFF"s);
             p.wait_closed();
         },
         Failure::reset, 0, {"connection reset", "exceeds the limit"}},
        {"silent after accepting", [](Peer& p) { p.wait_closed(); }, Failure::timed_out, 0,
         {"No connection"}},
        {"version but no next valid id",
         [](Peer& p) {
             p.read_raw(17);
             p.send({"176", "20230228 17:24:14 EST"});
             p.wait_closed();
         },
         Failure::timed_out, 0, {"No connection"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script);
        tws::ClientOptions options;
        options.handshake_timeout = 300ms;
        auto client = tws::Client::connect(server.address(), 2001, options);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().kind, c.kind) << client.error().message;
        EXPECT_EQ(client.error().code, c.code);
        for (const auto& text : c.expected) {
            EXPECT_NE(client.error().message.find(text), std::string::npos) << client.error().message;
        }
    }
}

TEST(TwsHandshake, RefusedAndUnresolvableAddresses) {
    const auto port = std::to_string(qvdesk::test::refused_loopback_port());
    const struct {
        std::string address;
        std::optional<tws::Failure> kind;
        std::string expected;
    } rows[] = {
        {"127.0.0.1:" + port, tws::Failure::refused, "Connection refused"},
        {"localhost:" + port, tws::Failure::refused, "Connection refused"},
        {"[::1]:" + port, std::nullopt, ""},  // refused, or no IPv6 loopback on this machine
        {"no-colon", tws::Failure::unreachable, "No connection"},
        {"host.invalid:4002", tws::Failure::unreachable, "No connection"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        tws::ClientOptions options;
        options.handshake_timeout = 2s;
        auto client = tws::Client::connect(r.address, 2001, options);
        ASSERT_FALSE(client);
        if (r.kind) {
            EXPECT_EQ(client.error().kind, *r.kind) << client.error().message;
        }
        if (!r.expected.empty()) {
            EXPECT_NE(client.error().message.find(r.expected), std::string::npos)
                << client.error().message;
        }
    }
}

TEST(TwsClient, OpenOrdersReachTheSnapshotAndTheUpdateStream) {
    FakeServer server([](Peer& peer) {
        peer.handshake(176);
        EXPECT_EQ(peer.read_frame(), (Fields{"16", "1"}));
        peer.send(open_order_176("13", "Submitted"));
        peer.send({"3", "13", "Submitted", "0", "100", "0", "99", "0", "0", "2001", "", "0"});
        peer.send({"3", "13", "Submitted"});  // damaged: dropped, connection kept
        peer.send({"4", "2", "13", "399", "Order held until the market opens", ""});
        peer.send({"53", "1"});
        peer.wait_closed();
    });
    auto client = connect_to(server);
    ASSERT_TRUE(client);
    auto updates = client->order_updates();
    ASSERT_TRUE(updates);
    auto snapshot = client->all_open_orders();
    ASSERT_TRUE(snapshot);
    std::vector<tws::OrderItem> items;
    while (auto item = snapshot->next()) items.push_back(*item);
    ASSERT_EQ(items.size(), 3u);
    const auto& order = std::get<tws::OpenOrder>(items[0]);
    EXPECT_EQ(order.orderId, 13);
    EXPECT_EQ(order.contract.symbol, "AAPL");
    EXPECT_EQ(order.lmtPrice, 150.25);
    EXPECT_EQ(order.status, "Submitted");
    EXPECT_EQ(std::get<tws::OrderStatus>(items[1]).remaining, 100.0);
    EXPECT_EQ(std::get<tws::Notice>(items[2]).code, 399);
    for (std::size_t i = 0; i < 3; ++i) {
        auto item = poll_next(*updates);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->index(), items[i].index());
    }
    EXPECT_FALSE(updates->try_next());
}

TEST(TwsClient, RequestAnswerStreamsEndAsTheServerSays) {
    FakeServer server([](Peer& peer) {
        peer.handshake(176);
        // Contract details: a notice for the request does not end it; IN 52 does.
        auto req = peer.read_frame();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->size(), 19u);
        const auto id = req->at(2);
        peer.send({"4", "2", id, "2107", "HMDS data farm connection is inactive", ""});
        peer.send({"10", id, "AAPL", "STK", "", "0.0", "", "SMART", "USD", "AAPL", "NMS", "NMS",
                   "265598", "0.01", "", "LMT,MKT", "SMART,NASDAQ", "1", "0", "APPLE INC",
                   "NASDAQ", "", "Technology", "Computers", "Computers", "US/Eastern",
                   "20240102:0400-20240102:2000;20240103:CLOSED", "", "", "0", "0", "1", "", "",
                   "26,26", "", "COMMON", "1", "1", "100"});
        peer.send({"52", "1", id});
        // Error 200 ends a contract-details request without IN 52.
        req = peer.read_frame();
        ASSERT_TRUE(req);
        peer.send({"4", "2", req->at(2), "200", "No security definition has been found", ""});
        // Matching symbols rejected with an error.
        req = peer.read_frame();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->at(0), "81");
        peer.send({"4", "2", req->at(1), "321", "Error validating request", ""});
        // Account summary: rows, end marker, then the caller's cancel.
        req = peer.read_frame();
        ASSERT_TRUE(req);
        EXPECT_EQ(*req, (Fields{"62", "1", req->at(2), "All", "NetLiquidation,TotalCashValue"}));
        peer.send({"63", "1", req->at(2), "DU1234567", "NetLiquidation", "100000.00", "USD"});
        peer.send({"64", "1", req->at(2)});
        EXPECT_EQ(peer.read_frame(), (Fields{"63", "1", req->at(2)}));
        // Cancel: notice 202 ends the stream after a status.
        req = peer.read_frame();
        ASSERT_TRUE(req);
        EXPECT_EQ(*req, (Fields{"4", "1", "117", ""}));
        peer.send({"3", "117", "PendingCancel", "0", "100", "0", "99", "0", "0", "2001", "", "0"});
        peer.send({"4", "2", "117", "202", "Order Canceled - reason:", ""});
        peer.send({"3", "117", "Cancelled", "0", "100", "0", "99", "0", "0", "2001", "", "0"});
        // Positions: the server stays silent; the stream ends after the answer time-out.
        EXPECT_EQ(peer.read_frame(), (Fields{"61", "1"}));
        peer.wait_closed();
    });
    tws::ClientOptions options;
    options.answer_timeout = 300ms;
    auto client = connect_to(server, options);
    ASSERT_TRUE(client);

    auto details = client->contract_details(tws::stock_contract("AAPL"));
    ASSERT_TRUE(details) << details.error().message;
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].longName, "APPLE INC");
    EXPECT_EQ((*details)[0].tradingHours.size(), 2u);

    auto none = client->contract_details(tws::stock_contract("NOPE"));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    auto symbols = client->matching_symbols("AAPL");
    ASSERT_FALSE(symbols);
    EXPECT_NE(symbols.error().message.find("321"), std::string::npos);

    auto summary = client->account_summary("All", "NetLiquidation,TotalCashValue");
    ASSERT_TRUE(summary);
    auto row = summary->next();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, "100000.00");
    EXPECT_FALSE(summary->next());
    summary->cancel();

    auto cancel = client->cancel_order(117);
    ASSERT_TRUE(cancel);
    std::vector<tws::OrderItem> items;
    while (auto item = cancel->next()) items.push_back(*item);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<tws::OrderStatus>(items[0]).status, "PendingCancel");
    EXPECT_EQ(std::get<tws::Notice>(items[1]).code, 202);

    auto positions = client->positions();
    ASSERT_TRUE(positions);
    EXPECT_FALSE(positions->next());
    EXPECT_TRUE(positions->ended());
}

// A message goes only to the request its id names, and only when it is of that request's kind:
// another kind's end marker or answer with the summary's id leaves the summary running.
TEST(TwsClient, MessagesReachOnlyTheRequestTheirIdNames) {
    FakeServer server([](Peer& peer) {
        peer.handshake(176);
        const auto req = peer.read_frame();
        ASSERT_TRUE(req && req->size() == 5u);
        const std::string id = req->at(2);
        peer.send({"52", "1", id});   // contract-data end
        peer.send({"79", id, "0"});   // symbol samples, no contracts
        peer.send({"4", "2", id, "2107", "HMDS data farm connection is inactive", ""});
        peer.send({"63", "1", id, "DU1234567", "NetLiquidation", "100.5", "USD"});
        peer.send({"64", "1", id});
        EXPECT_EQ(peer.read_frame(), (Fields{"63", "1", id}));
        peer.wait_closed();
    });
    auto client = connect_to(server);
    ASSERT_TRUE(client);
    auto summary = client->account_summary("All", "NetLiquidation");
    ASSERT_TRUE(summary);
    std::vector<tws::AccountSummaryRow> rows;
    while (auto row = summary->next()) rows.push_back(*row);
    summary->cancel();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, "100.5");
    EXPECT_EQ(summary->cutoff(), tws::Cutoff::none);
    EXPECT_FALSE(summary->error());
}

// OUT 49 / IN 49: the server's clock, or a named failure when it stays silent.
TEST(TwsClient, CurrentTimeIsTheServersOrABoundedFailure) {
    FakeServer server([](Peer& peer) {
        peer.handshake(176);
        EXPECT_EQ(peer.read_frame(), (Fields{"49", "1"}));
        peer.send({"49", "1", "1765800000"});
        EXPECT_EQ(peer.read_frame(), (Fields{"49", "1"}));
        peer.wait_closed();
    });
    tws::ClientOptions options;
    options.answer_timeout = 300ms;
    auto client = connect_to(server, options);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->current_time(), 1765800000);
    const auto silent = client->current_time();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, tws::Failure::timed_out);
    EXPECT_EQ(silent.error().message, "no answer to the current-time request within 300 ms");
}

TEST(TwsClient, ConnectionEndEndsBlockedStreams) {
    const struct {
        const char* name;
        bool server_sends_oversized;  // else the client drops its last reference
    } cases[] = {{"oversized length from the server", true}, {"last client reference dropped", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> pnl_requested;
        FakeServer server([&](Peer& peer) {
            peer.handshake(176);
            const auto req = peer.read_frame();
            ASSERT_TRUE(req);
            EXPECT_EQ(req->at(0), "92");
            peer.send({"94", req->at(1), "12.5", D, "-1.5"});
            pnl_requested.set_value();
            if (c.server_sends_oversized) peer.send_raw("\x7F\xFF\xFF\xFF"s);
            peer.wait_closed();
        });
        auto client = connect_to(server);
        ASSERT_TRUE(client);
        auto pnl = client->pnl("DU1234567", "");
        ASSERT_TRUE(pnl);
        auto first = poll_next(*pnl);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->dailyPnL, 12.5);
        EXPECT_EQ(first->unrealizedPnL, std::nullopt);
        EXPECT_EQ(first->realizedPnL, -1.5);
        auto ended = std::async(std::launch::async, [&] { return pnl->next(); });
        pnl_requested.get_future().wait_for(std::chrono::milliseconds(k_wait_ms));
        if (!c.server_sends_oversized) client.reset();
        const bool done = ended.wait_for(std::chrono::milliseconds(k_wait_ms)) == std::future_status::ready;
        client.reset();  // lets the waiting task finish even when the check below fails
        EXPECT_TRUE(done);
        EXPECT_FALSE(ended.get());
    }
}

TEST(TwsClient, PlaceOrderSendsTheWholeMessage) {
    FakeServer server([](Peer& peer) {
        peer.handshake(150);
        const auto order = peer.read_frame();
        ASSERT_TRUE(order);
        EXPECT_EQ(order->size(), 109u);
        EXPECT_EQ(order->at(1), "117");
        EXPECT_EQ(order->at(18), "LMT");
        EXPECT_EQ(order->at(19), "150.25");
        peer.wait_closed();
    });
    auto client = connect_to(server);
    ASSERT_TRUE(client);
    const auto id = client->next_order_id();
    tws::OrderRequest order{"BUY", 10, "LMT", 150.25, "DAY", "DU1234567"};
    EXPECT_TRUE(client->place_order(id, tws::stock_contract("AAPL"), order));
    order.account = "DU\xC3\xA9";
    EXPECT_FALSE(client->place_order(id + 1, tws::stock_contract("AAPL"), order));
}

// A message that cannot go out whole is refused before a byte is written; one that TWS stops
// taking half-way fails within the bound, and the connection is closed, so that nothing sent
// later can complete it into a message TWS would act on.
TEST(TwsClient, WritesThatCannotFinishFailAndLeaveNothingTwsCouldRead) {
    std::promise<void> client_done;
    auto released = client_done.get_future().share();
    FakeServer server([released](Peer& peer) {
        // Reads nothing until the client has given up: the socket buffers (a few megabytes at
        // most) take only part of the message.
        peer.handshake(176);
        peer.fix_receive_buffer(256 * 1024);
        released.wait_for(std::chrono::milliseconds(k_wait_ms));
        // What did arrive is less than one message: the order is not among it.
        const auto frame = peer.read_frame();
        EXPECT_TRUE(!frame || frame->size() < 115u) << frame->size();
        peer.wait_closed();
    });
    tws::ClientOptions options;
    options.answer_timeout = 300ms;
    auto client = connect_to(server, options);
    ASSERT_TRUE(client);
    const tws::OrderRequest order{"BUY", 1, "MKT", std::nullopt, "DAY", "DU1234567"};

    auto oversized = client->place_order(1, tws::stock_contract(std::string(17'000'000, 'A')), order);
    ASSERT_FALSE(oversized);
    EXPECT_THAT(oversized.error().message,
                testing::MatchesRegex("not sent: the message is [0-9]+ bytes, more than TWS reads "
                                      "in one message"));
    EXPECT_TRUE(client->connected());

    auto stalled = client->place_order(2, tws::stock_contract(std::string(16'000'000, 'A')), order);
    client_done.set_value();
    ASSERT_FALSE(stalled);
    EXPECT_THAT(stalled.error().message,
                testing::MatchesRegex("not sent: the connection to TWS failed after [0-9]+ of the "
                                      "message's [0-9]+ bytes \\(TWS took no data for 300 ms\\); "
                                      "TWS does not act on a message it did not receive whole"));
    EXPECT_FALSE(client->connected());
    auto later = client->place_order(3, tws::stock_contract("AAPL"), order);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "not connected: the TWS connection has closed");
}

TEST(TwsClient, SecondRequestOfAKindIsTimedFromItsOwnSend) {
    // Positions and open orders carry no request id, so a second request waits for the first to
    // end. Each answer comes 0.6 answer time-outs after its request: in time for both, as long as
    // the second one's clock starts when it is sent rather than when it starts waiting.
    const struct {
        const char* name;
        Fields request;
        std::vector<Fields> answer;
    } cases[] = {
        {"positions",
         {"61", "1"},
         {{"61", "3", "DU1234567", "265598", "AAPL", "STK", "", "0.0", "", "", "NASDAQ", "USD",
           "AAPL", "NMS", "100", "150.25"},
          {"62", "1"}}},
        {"open orders", {"16", "1"}, {open_order_176("13", "Submitted"), {"53", "1"}}},
    };
    constexpr auto answer_timeout = 4000ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](Peer& peer) {
            peer.handshake(176);
            for (int round = 0; round < 2; ++round) {
                auto request = peer.read_frame();
                // The first holder cancels on the wire only if it does so before the second
                // request takes its place.
                if (round == 1 && request == Fields{"64", "1"}) request = peer.read_frame();
                if (request != c.request) {
                    ADD_FAILURE() << "round " << round << ": unexpected request";
                    return;
                }
                std::this_thread::sleep_for(answer_timeout * 6 / 10);
                for (const auto& frame : c.answer) peer.send(frame);
            }
            if (c.request[0] == "61") {
                EXPECT_EQ(peer.read_frame(), (Fields{"64", "1"}));
            }
            peer.wait_closed();
        });
        tws::ClientOptions options;
        options.answer_timeout = answer_timeout;
        auto client = connect_to(server, options);
        ASSERT_TRUE(client);
        // Drains one request of the kind, as the snapshots do, and counts its items.
        auto fetch = [&client, &c] {
            std::size_t items = 0;
            if (c.request[0] == "61") {
                auto s = client->positions();
                while (s && s->next()) ++items;
                if (s) s->cancel();
            } else {
                auto s = client->all_open_orders();
                while (s && s->next()) ++items;
            }
            return items;
        };
        // Whichever sends first, the other starts waiting long before that answer comes.
        auto first = std::async(std::launch::async, fetch);
        auto second = std::async(std::launch::async, fetch);
        EXPECT_EQ(first.get(), 1u);
        EXPECT_EQ(second.get(), 1u);
    }
}

TEST(TwsClient, SupersededPositionsHolderCancelsNothing) {
    // Positions carry no request id: once a second request has taken the first one's place,
    // the first holder's late cancel would end the second request at the server.
    const Fields position{"61", "3", "DU1234567", "265598", "AAPL", "STK", "", "0.0", "", "",
                          "NASDAQ", "USD", "AAPL", "NMS", "100", "150.25"};
    FakeServer server([&](Peer& peer) {
        peer.handshake(176);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(peer.read_frame(), (Fields{"61", "1"})) << "round " << round;
            peer.send(position);
            peer.send({"62", "1"});
        }
        EXPECT_EQ(peer.read_frame(), (Fields{"64", "1"}));
        EXPECT_EQ(peer.read_frame(), std::nullopt) << "a second cancel reached the server";
    });
    auto client = connect_to(server);
    ASSERT_TRUE(client);
    auto first = client->positions();
    ASSERT_TRUE(first);
    while (first->next()) {
    }
    auto second = client->positions();
    ASSERT_TRUE(second);
    first->cancel();
    std::size_t items = 0;
    while (second->next()) ++items;
    EXPECT_EQ(items, 1u);
    second->cancel();
    client.reset();
}

TEST(TwsClient, MessagesNobodyAskedForAreSkippedUndecoded) {
    // Damaged messages of every routed kind that no request waits for: decoding any of them
    // would log it as damaged. Then a damaged row of a request in progress, which is decoded.
    FakeServer server([](Peer& peer) {
        peer.handshake(176);
        EXPECT_EQ(peer.read_frame(), (Fields{"61", "1"}));
        for (const Fields& f : std::vector<Fields>{
                 {"79", "2000000099", "4000000"},                     // symbol samples, unknown id
                 {"10", "2000000099", "AAPL"},                         // contract data
                 {"63", "1", "2000000099", "DU1234567"},               // account summary row
                 {"94", "2000000099", "x"},                            // P&L
                 {"4", "2", "2000000099", "x"},                        // error for no request
                 {"5", "13", "x"},                                     // open order, no stream
                 {"3", "13", "Submitted"},                             // order status, no stream
                 {"11", "-1", "13", "x"},                              // execution, no stream
                 {"59", "1", "x"},                                     // commission, no stream
                 {"53", "1"},                                          // end of no snapshot
             }) {
            peer.send(f);
        }
        peer.send({"61", "3", "DU1234567"});  // damaged row of the positions in progress
        peer.send({"61", "3", "DU1234567", "265598", "AAPL", "STK", "", "0.0", "", "", "NASDAQ",
                   "USD", "AAPL", "NMS", "100", "150.25"});
        peer.send({"62", "1"});
        peer.wait_closed();
    });
    auto client = connect_to(server);
    ASSERT_TRUE(client);
    testing::internal::CaptureStderr();
    auto positions = client->positions();
    ASSERT_TRUE(positions);
    std::vector<tws::PositionRow> rows;
    while (auto row = positions->next()) rows.push_back(*row);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].contract.symbol, "AAPL");
    EXPECT_EQ(err, "[ibkr] tws: dropped damaged message 61: field 3: missing (message has 3 fields)\n");
}
