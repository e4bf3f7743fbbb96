// The push channel's WebSocket: sending the platform's messages.
#include "sim/dxtrade/beast_push_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qvdesk::sim::dxtrade::detail {

namespace asio = boost::asio;

// Sends one message and turns a failure into false instead of an exception. The buffer only refers
// to the text, so the caller must keep the characters alive until the awaited write finishes.
template <class Stream>
Task<bool> BeastPushSocket<Stream>::write(std::string_view text) {
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

template Task<bool> BeastPushSocket<PlainStream>::write(std::string_view);
template Task<bool> BeastPushSocket<TlsStream>::write(std::string_view);

}  // namespace qvdesk::sim::dxtrade::detail
