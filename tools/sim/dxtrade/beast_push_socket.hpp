#pragma once
// The push channel's WebSocket on Beast, for plain and TLS streams. Beast's operations over TLS
// are what costs the compiler most, so each group of them is compiled in a source of its own
// (push_socket_accept.cpp, push_socket_read.cpp, push_socket_write.cpp), which instantiates its
// members for both kinds of stream.
#include <utility>  // before asio: Boost 1.74's awaitable.hpp uses std::exchange unqualified

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sim/dxtrade/push_socket.hpp"

namespace qvdesk::sim::dxtrade::detail {

template <class Stream>
class BeastPushSocket final : public PushSocket {
public:
    explicit BeastPushSocket(Stream stream);

    Task<bool> accept(const Request& request) override;
    Task<PushRead> read() override;
    Task<bool> write(std::string_view text) override;
    Task<> close() override;

private:
    boost::beast::websocket::stream<Stream> ws_;
    boost::beast::flat_buffer in_;
};

}  // namespace qvdesk::sim::dxtrade::detail
