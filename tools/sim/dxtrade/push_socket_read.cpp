// The push channel's WebSocket: reading what the client sends, and the close handshake.
#include "sim/dxtrade/beast_push_socket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qvdesk::sim::dxtrade::detail {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Waits for one client message at a time and reports only how the wait ended, and performs the
// closing handshake with its error ignored.
template <class Stream>
Task<PushRead> BeastPushSocket<Stream>::read() {
    boost::system::error_code ec;
    co_await ws_.async_read(in_, asio::redirect_error(asio::use_awaitable, ec));
    // The content is discarded; without this, each message would be appended to the one before.
    in_.clear();
    if (!ec) co_return PushRead::message;
    // Only a completed close handshake counts as the client closing; other errors, such as a reset
    // connection, are reported as dropped.
    co_return ec == websocket::error::closed ? PushRead::closed_by_client : PushRead::dropped;
}

template <class Stream>
Task<> BeastPushSocket<Stream>::close() {
    boost::system::error_code ec;
    co_await ws_.async_close(websocket::close_code::going_away,
                             asio::redirect_error(asio::use_awaitable, ec));
}

template Task<PushRead> BeastPushSocket<PlainStream>::read();
template Task<PushRead> BeastPushSocket<TlsStream>::read();
template Task<> BeastPushSocket<PlainStream>::close();
template Task<> BeastPushSocket<TlsStream>::close();

}  // namespace qvdesk::sim::dxtrade::detail
