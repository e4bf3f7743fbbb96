// The push channel's WebSocket: making it and answering the upgrade.
#include "sim/dxtrade/beast_push_socket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qvdesk::sim::dxtrade {

namespace detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Wraps an accepted stream in a WebSocket and answers the client's upgrade request. The
// constructor installs the Server header before accept() runs, because the decorator is applied
// when the handshake response is built. accept() works on a request that has already been read,
// and the two factories hide the stream type behind PushSocket.
template <class Stream>
BeastPushSocket<Stream>::BeastPushSocket(Stream stream) : ws_(std::move(stream)) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "qvdesk-sim"); }));
}

template <class Stream>
Task<bool> BeastPushSocket<Stream>::accept(const Request& request) {
    boost::system::error_code ec;
    co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// The template bodies live in .cpp files, so both stream types are instantiated here for other
// translation units to link against.
template Task<bool> BeastPushSocket<PlainStream>::accept(const Request&);
template Task<bool> BeastPushSocket<TlsStream>::accept(const Request&);

}  // namespace detail

std::shared_ptr<PushSocket> make_push_socket(PlainStream stream) {
    return std::make_shared<detail::BeastPushSocket<PlainStream>>(std::move(stream));
}

std::shared_ptr<PushSocket> make_push_socket(TlsStream stream) {
    return std::make_shared<detail::BeastPushSocket<TlsStream>>(std::move(stream));
}

}  // namespace qvdesk::sim::dxtrade
