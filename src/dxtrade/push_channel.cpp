/*
 * Opens the push channel, gathers a first application state from it and then hands the socket to a
 * reader thread. The handshake connects and runs collect in up to two timed phases, applying
 * decoded messages straight to the state; DxTradeStreamer::start then moves the socket into a
 * thread running stream, which sends the same kinds of events to a channel instead. Both loops
 * pass text through a MessageJoiner before parsing it. That joiner must travel from the handshake
 * result to the streamer, or a message cut at the handover loses its first half.
 */
#include "dxtrade/push_channel.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "dxtrade/net/websocket.hpp"

namespace qvdesk::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Replaces every occurrence, not just a leading one. The search goes on behind the inserted text,
// so a replacement that contains `from` is not replaced again. `from` must not be empty, as an
// empty pattern matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The first phase ends early on ACCOUNTS and takes each tracking id announced; the second runs to
// its deadline and takes an id only if none is known yet.
enum class Phase { first, second };

// Reads and applies until the deadline, a close or a read error. Returns true when an ACCOUNTS
// message was applied (phase 1 then ends after that frame), false when the channel ended or
// the deadline passed. The deadline is checked before each read only: a read started in time
// may wait its full read time-out, and what it brings is applied.
bool collect(WsConnection& socket, Phase phase, Clock::time_point deadline, AppState& state,
             std::string& tracking_id, MessageJoiner& joiner, bool& ended) {
    while (Clock::now() < deadline) {
        WsMessage message = ws_read(socket);
        switch (message.status) {
        case WsReadStatus::text: {
            // `parts.whole` is a view into `message.data`, so the message has to outlive the loop
            // below. The joined text began in an earlier frame and is therefore applied first.
            const MessageJoiner::Parts parts = joiner.feed(message.data);
            bool saw_accounts = false;
            for (const std::string_view text : {std::string_view(parts.joined), parts.whole}) {
                if (text.empty()) continue;
                AtmosphereFrame frame = parse_atmosphere_frame(text);
                if (frame.tracking_id && (phase == Phase::first || tracking_id.empty()))
                    tracking_id = *frame.tracking_id;
                for (DxTradeMessage& item : frame.messages) {
                    // Only noted here, not returned at once: messages behind ACCOUNTS in the same
                    // frame still have to be applied.
                    saw_accounts = saw_accounts || std::holds_alternative<msg::Accounts>(item);
                    apply_message(state, std::move(item));
                }
            }
            if (phase == Phase::first && saw_accounts) return true;
            break;
        }
        case WsReadStatus::binary:
        // A quiet read is no error; the loop goes back to the deadline check.
        case WsReadStatus::timed_out: break;
        case WsReadStatus::closed:
        case WsReadStatus::failed: ended = true; return false;
        }
    }
    return false;
}

}  // namespace

std::string channel_url(std::string_view base_url) {
    std::string base = replace_all(std::string(base_url), "https://", "wss://");
    base = replace_all(std::move(base), "http://", "ws://");
    return base +
           "/client/connector?X-Atmosphere-tracking-id=0"
           "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
           "&X-Atmosphere-TrackMessageSize=true"
           "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
           "&sessionState=dx-new&guest-mode=false";
}

std::string host_value(std::string_view base_url) {
    std::string_view rest = base_url;
    if (const size_t scheme = base_url.find("://"); scheme != std::string_view::npos)
        rest = base_url.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

void apply_message(AppState& state, DxTradeMessage message) {
    for (BrokerEvent& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie) {
    return handshake(base_url, cookie, PushChannelOptions{});
}

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie,
                                  const PushChannelOptions& options) {
    WsConnectOptions connect_options;
    connect_options.host = host_value(base_url);
    connect_options.cookie = std::string(cookie);
    connect_options.origin = std::string(base_url);
    connect_options.connect_timeout = options.connect_timeout;
    connect_options.roots_pem = options.roots_pem;
    connect_options.liveness = options.liveness;
    auto socket = ws_connect(channel_url(base_url), connect_options);
    if (!socket) return std::unexpected(socket.error());

    // The deadline is not checked during a read, so this time-out bounds how far a collection
    // phase can overrun.
    set_read_timeout(**socket, options.collection_read_timeout);
    HandshakeResult result{AppState::new_state(), {}, std::move(*socket), {}};
    bool ended = false;
    // The clock starts after the upgrade, so a slow connect takes nothing from the collection
    // time.
    const bool got_accounts = collect(*result.socket, Phase::first, Clock::now() + options.phase1,
                                      result.state, result.tracking_id, result.joiner, ended);
    // The second phase gets a full window of its own, counted from the end of the first. It is
    // skipped when the first ran out or the channel ended.
    if (got_accounts && !ended)
        collect(*result.socket, Phase::second, Clock::now() + options.phase2, result.state,
                result.tracking_id, result.joiner, ended);
    // Reached whatever the collection brought: a state without accounts is still returned as a
    // success.
    result.state.connected = true;
    result.state.connection_status = "Connected";
    return result;
}

Result<StreamStart> DxTradeStreamer::start() && {
    // Starting moves the socket out, so a second call finds it null and gets this error.
    if (!socket_) return std::unexpected(Error::websocket("the push channel was already started"));
    set_read_timeout(*socket_, read_timeout_);
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto reason = std::make_shared<StreamEndReason>();
    std::thread thread;
    try {
        // The thread takes over the socket, the sender and any half-joined message. `reason` is
        // copied instead, since the thread writes it and the caller gets the same object to read.
        thread = std::thread(&stream, std::move(socket_), std::move(sender), std::move(joiner_),
                             reason);
    } catch (const std::system_error&) {
        std::abort();  // no reader thread, no session: nothing sensible to go on with
    }
    return StreamStart{std::move(receiver), StreamThread(std::move(thread)), std::move(reason)};
}

void stream(WsSocket socket, Sender<BrokerEvent> sender, MessageJoiner joiner,
            std::shared_ptr<StreamEndReason> reason) {
    bool running = true;
    // Sends the events of one frame; false once the receiver is gone.
    const auto deliver = [&](std::string_view text) {
        // The tracking id was fixed at the handshake; later announcements are ignored.
        AtmosphereFrame frame = parse_atmosphere_frame(text);
        for (DxTradeMessage& item : frame.messages) {
            for (BrokerEvent& event : into_broker_events(std::move(item))) {
                // A failed send means that the receiver is gone; the rest of the frame is dropped
                // and the outer loop ends.
                if (!sender.send(std::move(event))) return false;
            }
        }
        return true;
    };
    while (running) {
        WsMessage message = ws_read(*socket);
        switch (message.status) {
        case WsReadStatus::text: {
            const MessageJoiner::Parts parts = joiner.feed(message.data);
            for (const std::string_view text : {std::string_view(parts.joined), parts.whole}) {
                // `running` is tested again so that the second part is not parsed after the first
                // found the receiver gone.
                if (running && !text.empty()) running = deliver(text);
            }
            break;
        }
        case WsReadStatus::binary: break;
        case WsReadStatus::timed_out:
            // Besides marking time, the Tick is how a quiet channel notices that its receiver has
            // left.
            if (!sender.send(events::Tick{})) running = false;
            break;
        case WsReadStatus::closed:
            reason->set("the platform closed the push channel");
            running = false;
            break;
        case WsReadStatus::failed:
            reason->set(message.error.empty() ? std::string("the push channel failed")
                                              : message.error);
            running = false;
            break;
        }
    }
    // Reports a message that was still incomplete; without one this does nothing.
    joiner.abandon();
    close_socket(*socket);
}

}  // namespace qvdesk::dxtrade
