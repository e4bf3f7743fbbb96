// The push channel of the simulated platform.
#include "sim/dxtrade/push.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace qvdesk::sim::dxtrade {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::use_awaitable;

}  // namespace

// The fault is looked at first, so a configured status declines even a request with a valid
// session. Without one, 0 stands for "no fault", and a missing or unknown session gets 403.
std::optional<Response> push_refusal(const PlatformState& state, const Request& request) {
    const int declined = state.fault_status("upgrade_status");
    if (declined == 0 && state.session_account(cookie_value(request, k_session_cookie)) != nullptr)
        return std::nullopt;
    Response response{static_cast<http::status>(declined != 0 ? declined : 403), request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = "Forbidden";
    // prepare_payload derives Content-Length from the body, so it must follow the body's
    // assignment; "Forbidden" gives 9.
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// Writes everything on the channel from this one coroutine, while a second one only reads, which
// keeps to PushSocket's limit of one pending read and one pending write. Both hold `state` by
// reference, so it must outlive them.
Task<> serve_push_channel(PlatformState& state, asio::io_context& io,
                          std::shared_ptr<PushSocket> ws, Request request) {
    const std::string session = cookie_value(request, k_session_cookie);
    const std::string* current = state.session_account(session);
    if (current == nullptr) co_return;
    // A copy, so that the account name stays usable across the co_awaits below, whatever happens
    // to the session meanwhile.
    const std::string account = *current;
    const int connection = state.next_connection();

    if (!co_await ws->accept(request)) co_return;
    state.record_event("ws_open", connection, account);

    // The reader notices the client's close frame while the writer sleeps between pushes.
    // A channel that is to fall silent never reads, so that pings go unanswered too.
    auto done = std::make_shared<bool>(false);
    // Shared by the writer, the reader and the callback given to open_channel. Cancelling it is
    // how the other two wake the writer from a pause.
    auto timer = std::make_shared<asio::steady_timer>(io);
    const auto channel =
        state.open_channel(session, account, connection, done, [timer] { timer->cancel(); });
    if (!state.fault("silent_after_collection")) {
        asio::co_spawn(
            io,
            [&state, ws, done, timer, connection]() -> Task<> {
                PushRead read = PushRead::message;
                while (read == PushRead::message) read = co_await ws->read();
                // When `done` is already set, the writer ended the channel itself, and the end of
                // this read must not be recorded as the client's doing.
                if (!*done) {
                    state.record_event(read == PushRead::closed_by_client ? "ws_closed_by_client"
                                                                          : "ws_dropped",
                                       connection);
                }
                *done = true;
                timer->cancel();
            },
            asio::detached);
    }

    const json& config = state.config();
    const bool split = config.value("split_messages", false);
    // `done` is tested before each part and again at the end, because the reader can set it while
    // a write is suspended. False means that the channel is over.
    const auto send = [&](std::string text) -> Task<bool> {
        for (std::string& part : cut(std::move(text), split)) {
            if (*done) co_return false;
            if (!co_await ws->write(part)) co_return false;
        }
        co_return !*done;
    };
    // A cancelled wait is no failure: the result depends on `done` alone, so a push that cuts the
    // pause short still returns true. Testing `done` first matters, since a cancel that came
    // before the wait began would not end it.
    const auto pause = [&](int ms) -> Task<bool> {
        if (*done) co_return false;
        timer->expires_after(std::chrono::milliseconds(ms));
        boost::system::error_code wait_ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, wait_ec));
        co_return !*done;
    };

    const std::string tracking = config.value("tracking_id", state.random_uuid());
    const std::string phase = config.value("tracking_id_phase", "first");
    // The piece is length-prefixed: the id "abc" gives "3|abc|".
    const std::string tracking_piece = fmt::format("{}|{}|", tracking.size(), tracking);
    json messages = state.account_messages(account, !state.fault("no_accounts"));

    // The platform opens with the tracking id and the account list in one frame.
    std::string first = phase == "first" ? tracking_piece : "";
    std::size_t next = 0;
    // Advancing `next` here keeps the loop below from sending the account list twice.
    if (!messages.empty() && messages[0].value("type", "") == "ACCOUNTS") first += framed(messages[next++]);
    // `first` is empty when the phase is not "first" and no account list leads the messages; then
    // nothing is sent. A phase other than "first" or "late" leaves the tracking id out altogether.
    bool alive = first.empty() || co_await send(first);
    if (alive && phase == "late") alive = co_await pause(200) && co_await send(tracking_piece);
    for (; alive && next < messages.size(); ++next) {
        // Messages 0 and 1 have gone out by the time this applies. With two messages or fewer the
        // loop ends first, and the channel stays open.
        if (state.fault("close_during_collection") && next >= 2) {
            state.record_event("ws_server_close", connection);
            *done = true;
            co_await ws->close();
            co_return;
        }
        alive = co_await send(framed(messages[next]));
    }

    if (alive && state.fault("oversized_message")) {
        // One message past the client's 64 MiB limit, as a single frame.
        state.record_event("ws_oversized", connection);
        std::string big = R"({"type":"QUOTE","body":[],"pad":")";
        // Brings the whole text to 67108865 bytes, one more than 64 MiB: 33 of opening text,
        // 67108830 of padding and the 2 closing characters added next.
        big.append(64u * 1024 * 1024 + 1 - big.size() - 2, 'x');
        big += "\"}";
        alive = co_await send(big);
    }
    if (alive && state.fault("silent_after_collection")) {
        // The TCP connection stays open, and nothing comes: no heartbeat, no pong.
        state.record_event("ws_silent", connection);
        // A cancelled timer only starts another wait; the loop ends when `done` is set. No reader
        // runs under this fault, so a client's close frame goes unnoticed here.
        while (!*done) {
            timer->expires_after(std::chrono::hours(1));
            boost::system::error_code wait_ec;
            co_await timer->async_wait(asio::redirect_error(use_awaitable, wait_ec));
        }
        co_return;
    }

    const int heartbeat_ms = config.value("heartbeat_ms", 1000);
    const int quote_every = config.value("quote_interval_ms", 2000);
    const int orders_every = config.value("orders_interval_ms", 0);
    int since_quote = 0;
    int since_orders = 0;
    while (alive) {
        // Pushes caused by REST requests go first; enqueuing them cuts the pause short.
        if (!channel->outbox.empty()) {
            // The frame leaves the queue before the send suspends, since other code may add to the
            // outbox meanwhile. One frame goes per pass, and a requested close waits until the
            // outbox is empty.
            std::string frame = std::move(channel->outbox.front());
            channel->outbox.pop_front();
            alive = co_await send(std::move(frame));
            continue;
        }
        if (channel->close_requested) {
            state.record_event("ws_server_close", connection);
            *done = true;
            co_await ws->close();
            co_return;
        }
        alive = co_await pause(heartbeat_ms);
        if (!alive) break;
        // A pause cut short by a push adds nothing to the counters, which count heartbeats and not
        // exact time.
        if (!channel->outbox.empty() || channel->close_requested) continue;
        since_quote += heartbeat_ms;
        since_orders += heartbeat_ms;
        if (orders_every > 0 && since_orders >= orders_every) {
            since_orders = 0;
            alive = co_await send(framed(state.orders_message(
                account, state.account_object(account).value("orders", json::array()))));
            if (!alive) break;
        }
        // With the defaults of 1000 and 2000 ms every second pause sends a quote, if quotes are
        // configured; an interval of 2500 would wait for the third. Otherwise the heartbeat goes
        // out, even right after an orders message.
        if (quote_every > 0 && since_quote >= quote_every && config.contains("quotes")) {
            since_quote = 0;
            alive = co_await send(state.quote_frame());
        } else {
            alive = co_await send(" ");  // Atmosphere heartbeat
        }
    }
    *done = true;
    timer->cancel();
}

}  // namespace qvdesk::sim::dxtrade
