#pragma once
// The two kinds of connection the simulated platform serves (plain and TLS), and its coroutine
// type. The parts that run on a connection take either; each instantiates its own code.
#include <utility>  // before asio: Boost 1.74's awaitable.hpp uses std::exchange unqualified

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace qvdesk::sim::dxtrade {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace qvdesk::sim::dxtrade
