#include "dxtrade/net/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "dxtrade/net/tls_roots.hpp"

namespace qvdesk::dxtrade {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// The platform's snapshots can be large; Beast's default cap (16 MiB) is too tight.
constexpr std::uint64_t k_max_message_bytes = 64ull * 1024 * 1024;
// Past the cap a message is read on without being kept, to say how large it was, up to this.
constexpr std::uint64_t k_max_counted_bytes = 1024ull * 1024 * 1024;
// What one read takes from the stream at most.
constexpr std::size_t k_read_chunk = 1024 * 1024;
// How long a close waits for its frame to go out and the peer to answer.
constexpr std::chrono::milliseconds k_close_wait{1'000};

struct ReadState {
    bool pending = false;
    bool done = false;
    beast::error_code ec;
};

// Size of the message being read.
struct MessageSize {
    std::uint64_t bytes = 0;  // so far, kept or not
    bool over = false;        // past the cap: no longer kept
};

}  // namespace

class WsConnection {
public:
    net::io_context ioc{1};
    std::unique_ptr<net::ssl::context> tls_context;  // outlives the stream that uses it
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    beast::flat_buffer buffer;
    std::shared_ptr<ReadState> read = std::make_shared<ReadState>();
    bool open = false;
    std::chrono::milliseconds read_timeout{15'000};
    std::chrono::milliseconds liveness{0};
    MessageSize message;
    // How the connection ended, for every read after that: a close from the peer, or this.
    bool closed_by_peer = false;
    std::string failure;

    template <class F>
    decltype(auto) with_stream(F&& f) {
        if (secure) return f(*secure);
        return f(*plain);
    }

    SSL* ssl() { return secure ? secure->next_layer().native_handle() : nullptr; }

    // Drops the TCP connection at once; pending operations end with operation_aborted. The
    // liveness timer goes too: left running, it would keep the context busy until it fired.
    void abort_transport() {
        beast::error_code ignored;
        const websocket::stream_base::timeout off{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false};
        if (secure) {
            secure->set_option(off);
            beast::get_lowest_layer(*secure).socket().close(ignored);
        }
        if (plain) {
            plain->set_option(off);
            beast::get_lowest_layer(*plain).socket().close(ignored);
        }
        open = false;
    }

    ~WsConnection() {
        abort_transport();
        // With the socket closed every pending operation ends at once (the host lookup never
        // runs here); running the context until it is out of work lets their handlers go before
        // the streams they refer to. The time is only a backstop.
        ioc.restart();
        ioc.run_for(std::chrono::seconds(5));
    }
};

void WsConnectionDeleter::operator()(WsConnection* connection) const { delete connection; }

namespace {

// Runs handlers until done() or the deadline; true when done.
template <class Done>
bool drive(net::io_context& ioc, Clock::time_point deadline, Done&& done) {
    while (!done()) {
        if (ioc.stopped()) ioc.restart();
        if (ioc.run_one_until(deadline) == 0 && Clock::now() >= deadline) return done();
    }
    return true;
}

// Starts one asynchronous operation and drives it to its end or the deadline. At the deadline
// cancel() is called and the aborted operation is drained; the result is then timed_out.
template <class Initiate, class Cancel>
beast::error_code run_op(net::io_context& ioc, Clock::time_point deadline, Initiate&& initiate,
                         Cancel&& cancel) {
    struct Waiter {
        bool done = false;
        beast::error_code ec;
    };
    auto waiter = std::make_shared<Waiter>();
    initiate([waiter](beast::error_code ec, auto&&...) {
        waiter->ec = ec;
        waiter->done = true;
    });
    if (drive(ioc, deadline, [&] { return waiter->done; })) return waiter->ec;
    cancel();
    drive(ioc, Clock::now() + std::chrono::seconds(1), [&] { return waiter->done; });
    return net::error::timed_out;
}

// A host lookup on a thread of its own. getaddrinfo cannot be cancelled, and an I/O context that
// had run the lookup would wait for it when it goes, so a lookup that outlives the connect time
// would stretch it. The thread holds its own share of the state: when the lookup ends after the
// connect has given up, it writes there and nowhere else.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
};

// The endpoints of host:port, or an error; timed_out when the deadline comes first.
beast::error_code resolve(const std::string& host, const std::string& port,
                          Clock::time_point deadline, tcp::resolver::results_type& endpoints) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, port] {
            net::io_context context;
            tcp::resolver resolver(context);
            beast::error_code ec;
            auto results = resolver.resolve(host, port, ec);
            std::lock_guard guard(lookup->mutex);
            lookup->ec = ec;
            lookup->endpoints = std::move(results);
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return beast::error_code(e.code().value(), boost::system::generic_category());
    }
    std::unique_lock guard(lookup->mutex);
    if (!lookup->finished.wait_until(guard, deadline, [&] { return lookup->done; }))
        return net::error::timed_out;
    endpoints = lookup->endpoints;
    return lookup->ec;
}

struct ParsedUrl {
    bool tls = false;
    std::string authority;  // host[:port] as written
    std::string host;       // without brackets
    std::string port;
    std::string target;     // path and query, at least "/"
};

[[nodiscard]] Result<ParsedUrl> parse_url(std::string_view url) {
    const auto fail = [](std::string_view why) {
        return std::unexpected(Error::websocket(fmt::format("URL error: {}", why)));
    };
    ParsedUrl parsed;
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return fail("relative URL without a base");
    const std::string_view scheme = url.substr(0, scheme_end);
    if (scheme == "wss") {
        parsed.tls = true;
    } else if (scheme != "ws") {
        return fail("URL scheme not supported");
    }
    std::string_view rest = url.substr(scheme_end + 3);
    const size_t path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view target = path_start == std::string_view::npos ? "" : rest.substr(path_start);
    if (const size_t fragment = target.find('#'); fragment != std::string_view::npos)
        target = target.substr(0, fragment);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    parsed.authority = std::string(authority);
    parsed.port = parsed.tls ? "443" : "80";
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) {
            parsed.port = std::string(after.substr(1));
        } else if (!after.empty()) {
            return fail("invalid authority");
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        parsed.port = std::string(authority.substr(colon + 1));
    }
    if (host.empty()) return fail("No host name in the URL");
    if (parsed.port.empty() || parsed.port.size() > 5 ||
        !std::all_of(parsed.port.begin(), parsed.port.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(parsed.port) > 65535)
        return fail("invalid port number");
    parsed.host = std::string(host);
    parsed.target = target.empty() ? "/" : std::string(target);
    if (parsed.target.front() == '?') parsed.target.insert(0, "/");
    return parsed;
}

// A redirect's Location against the URL that answered it; http(s) becomes ws(s).
std::string resolve_location(const ParsedUrl& base, std::string_view location) {
    const std::string scheme = base.tls ? "wss" : "ws";
    if (location.starts_with("https://")) return "wss://" + std::string(location.substr(8));
    if (location.starts_with("http://")) return "ws://" + std::string(location.substr(7));
    if (location.find("://") != std::string_view::npos) return std::string(location);
    if (location.starts_with("//")) return scheme + ":" + std::string(location);
    if (location.starts_with('/')) return scheme + "://" + base.authority + std::string(location);
    std::string directory = base.target.substr(0, base.target.find('?'));
    directory = directory.substr(0, directory.rfind('/') + 1);
    return scheme + "://" + base.authority + directory + std::string(location);
}

bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

std::string status_text(unsigned status) {
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason == "<unknown-status>") return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// The one mapping from Beast/asio/OpenSSL failures to the push channel's texts.
std::string describe(const beast::error_code& ec, SSL* ssl) {
    if (ec.category() == net::error::get_ssl_category() ||
        ec.category() == net::ssl::error::get_stream_category()) {
        if (ssl != nullptr) {
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) return "TLS error: " + verify_failure_text(verify);
        }
        return "TLS error: " + ec.message();
    }
    if (ec.category() == beast::error_code(websocket::error::closed).category()) {
        switch (static_cast<websocket::error>(ec.value())) {
        case websocket::error::closed: return "Connection closed normally";
        case websocket::error::buffer_overflow:
        case websocket::error::message_too_big: return "Space limit exceeded: " + ec.message();
        default: return "WebSocket protocol error: " + ec.message();
        }
    }
    if (ec.category() == beast::error_code(http::error::end_of_stream).category()) {
        switch (static_cast<http::error>(ec.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message: return "Connection closed normally";
        case http::error::buffer_overflow:
        case http::error::header_limit:
        case http::error::body_limit: return "Space limit exceeded: " + ec.message();
        default: return "HTTP format error: " + ec.message();
        }
    }
    return "IO error: " + ec.message();
}

struct Attempt {
    WsSocket socket;
    std::optional<std::string> redirect;  // Location of a declined upgrade
    unsigned status = 0;                  // of the declined upgrade
};

// One connection and upgrade, without following redirects.
template <class Stream>
[[nodiscard]] Result<Attempt> connect_once(WsSocket socket, Stream& ws, const ParsedUrl& url,
                                           const WsConnectOptions& options,
                                           const std::string& host_header,
                                           const std::string& cookie, Clock::time_point deadline) {
    WsConnection& c = *socket;
    const auto fail = [&](const beast::error_code& ec) {
        return std::unexpected(Error::websocket(describe(ec, c.ssl())));
    };
    const auto abort = [&] { c.abort_transport(); };

    tcp::resolver::results_type endpoints;
    beast::error_code ec = resolve(url.host, url.port, deadline, endpoints);
    if (ec) return fail(ec);

    auto& tcp_layer = beast::get_lowest_layer(ws);
    ec = run_op(
        c.ioc, deadline,
        [&](auto handler) { tcp_layer.async_connect(endpoints, handler); }, abort);
    if (ec) return fail(ec);
    beast::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Stream, TlsWs>) {
        SSL* ssl = ws.next_layer().native_handle();
        if (is_ip_literal(url.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
        } else {
            // SNI; SSL_set_tlsext_host_name is a macro with a C cast.
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(url.host.c_str()));
            SSL_set1_host(ssl, url.host.c_str());
        }
        // A name counts only in the subject alternative names, never in the common name.
        X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        ec = run_op(
            c.ioc, deadline,
            [&](auto handler) {
                ws.next_layer().async_handshake(net::ssl::stream_base::client, handler);
            },
            abort);
        if (ec) return fail(ec);
    }

    // The cap is applied while reading (ws_read_until), so that a message above it is named
    // with its size.
    ws.read_message_max(0);
    if (options.liveness.count() > 0) {
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = websocket::stream_base::none();
        limits.idle_timeout = options.liveness;
        limits.keep_alive_pings = true;
        ws.set_option(limits);
    }
    // Beast writes its protocol headers first; rebuild the set so the wire order is the
    // browser's: Host, Connection, Upgrade, version, key, then Cookie and Origin.
    ws.set_option(websocket::stream_base::decorator(
        [host_header, cookie, origin = options.origin](websocket::request_type& request) {
            const std::string key(request[http::field::sec_websocket_key]);
            request.clear();
            request.insert("Host", host_header);
            request.insert("Connection", "Upgrade");
            request.insert("Upgrade", "websocket");
            request.insert("Sec-WebSocket-Version", "13");
            request.insert("Sec-WebSocket-Key", key);
            request.insert("Cookie", cookie);
            request.insert("Origin", origin);
        }));

    // The handshake writes the answer while it runs: the handler owns it, so it lives as long
    // as the operation does, even one that is abandoned at the deadline.
    auto response = std::make_shared<websocket::response_type>();
    ec = run_op(
        c.ioc, deadline,
        [&](auto handler) {
            ws.async_handshake(*response, url.authority, url.target,
                               [response, handler](beast::error_code e) { handler(e); });
        },
        abort);
    Attempt attempt;
    if (ec == websocket::error::upgrade_declined) {
        attempt.status = response->result_int();
        const auto location = response->find(http::field::location);
        if (attempt.status >= 300 && attempt.status < 400 && location != response->end()) {
            attempt.redirect = std::string(location->value());
            return attempt;
        }
        return std::unexpected(Error::websocket("HTTP error: " + status_text(attempt.status)));
    }
    if (ec) return fail(ec);
    c.open = true;
    c.liveness = options.liveness;
    attempt.socket = std::move(socket);
    return attempt;
}

}  // namespace

Result<WsSocket> ws_connect(std::string_view url_text, const WsConnectOptions& options) {
    const Clock::time_point deadline = Clock::now() + options.connect_timeout;
    std::string current = std::string(url_text);
    std::string host_header = options.host;
    std::string cookie = options.cookie;
    for (int redirects = 0;; ++redirects) {
        auto url = parse_url(current);
        if (!url) return std::unexpected(url.error());

        WsSocket socket(new WsConnection);
        Result<Attempt> attempt;
        if (url->tls) {
            socket->tls_context =
                std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
            SSL_CTX_set_cert_store(socket->tls_context->native_handle(),
                                   new_root_store(options.roots_pem));
            // Our own floor, whatever the system's policy allows.
            SSL_CTX_set_min_proto_version(socket->tls_context->native_handle(), TLS1_2_VERSION);
            socket->tls_context->set_verify_mode(net::ssl::verify_peer);
            socket->secure = std::make_unique<TlsWs>(socket->ioc, *socket->tls_context);
            TlsWs& ws = *socket->secure;
            attempt = connect_once(std::move(socket), ws, *url, options, host_header, cookie,
                                   deadline);
        } else {
            socket->plain = std::make_unique<PlainWs>(socket->ioc);
            PlainWs& ws = *socket->plain;
            attempt = connect_once(std::move(socket), ws, *url, options, host_header, cookie,
                                   deadline);
        }
        if (!attempt) return std::unexpected(attempt.error());
        if (!attempt->redirect) return std::move(attempt->socket);
        if (redirects >= options.max_redirects)
            return std::unexpected(Error::websocket("HTTP error: " + status_text(attempt->status)));

        current = resolve_location(*url, *attempt->redirect);
        auto next = parse_url(current);
        if (!next) return std::unexpected(next.error());
        // What started on TLS never goes on without it.
        if (url->tls && !next->tls) {
            return std::unexpected(Error::websocket(
                fmt::format("HTTP error: {} (refused to follow the redirect from wss to plain "
                            "ws: {})",
                            status_text(attempt->status), current)));
        }
        // The session cookie goes only where it came from: same scheme, host and port.
        if (next->tls != url->tls || next->authority != url->authority) cookie.clear();
        host_header = next->authority;
    }
}

namespace {

void start_read(WsConnection& c) {
    auto state = c.read;
    state->pending = true;
    state->done = false;
    c.with_stream([&](auto& ws) {
        ws.async_read_some(c.buffer, k_read_chunk, [state](beast::error_code ec, std::size_t) {
            state->ec = ec;
            state->done = true;
        });
    });
}

}  // namespace

WsMessage ws_read_until(WsConnection& c, Clock::time_point deadline) {
    WsMessage message;
    if (!c.open) {
        if (c.closed_by_peer) {
            message.status = WsReadStatus::closed;
        } else {
            message.error = c.failure.empty() ? "Trying to work with closed connection" : c.failure;
        }
        return message;
    }
    // The connection is spent after a failure; later reads say the same.
    const auto fail = [&](std::string text) {
        c.open = false;
        c.failure = text;
        message.error = std::move(text);
        return message;
    };
    for (;;) {
        // One read stays pending across time-outs: cancelling it would kill the WebSocket.
        if (!c.read->pending) start_read(c);
        if (!drive(c.ioc, deadline, [&] { return c.read->done; })) {
            message.status = WsReadStatus::timed_out;
            return message;
        }
        c.read->pending = false;
        const beast::error_code ec = c.read->ec;
        if (ec == websocket::error::closed) {
            c.open = false;
            c.closed_by_peer = true;
            message.status = WsReadStatus::closed;
            return message;
        }
        if (ec == beast::error::timeout) {
            return fail(fmt::format(
                "no frame, heartbeat or pong for {} s",
                std::chrono::duration_cast<std::chrono::seconds>(c.liveness).count()));
        }
        if (ec == net::error::eof || ec == net::error::connection_reset) {
            return fail(fmt::format("the connection ended without a WebSocket close ({})",
                                    describe(ec, c.ssl())));
        }
        if (ec) return fail(describe(ec, c.ssl()));
        // Past the cap what comes is counted and dropped.
        c.message.bytes = c.message.over ? c.message.bytes + c.buffer.size() : c.buffer.size();
        if (c.message.over || c.message.bytes > k_max_message_bytes) {
            c.message.over = true;
            c.buffer.consume(c.buffer.size());
        }
        const bool done = c.with_stream([](auto& ws) { return ws.is_message_done(); });
        if (!done && c.message.bytes <= k_max_counted_bytes) continue;
        if (c.message.over) {
            // The message is lost: the channel ends, so that a new one brings the state whole.
            const std::uint64_t size = c.message.bytes;
            c.message = MessageSize{};
            return fail(done ? fmt::format("push message of {} bytes exceeds the 64 MiB limit",
                                           size)
                             : fmt::format("push message of more than {} MiB exceeds the 64 MiB "
                                           "limit",
                                           k_max_counted_bytes >> 20));
        }
        c.message = MessageSize{};
        const bool text = c.with_stream([](auto& ws) { return ws.got_text(); });
        message.status = text ? WsReadStatus::text : WsReadStatus::binary;
        message.data = beast::buffers_to_string(c.buffer.data());
        c.buffer.consume(c.buffer.size());
        // Keep a read pending while the stream lives, so pings keep being answered.
        start_read(c);
        return message;
    }
}

WsMessage ws_read(WsConnection& c) { return ws_read_until(c, Clock::now() + c.read_timeout); }

std::chrono::milliseconds read_timeout(const WsConnection& c) { return c.read_timeout; }

void set_read_timeout(WsConnection& socket, std::chrono::milliseconds timeout) {
    socket.read_timeout = timeout;
}

void set_read_timeout(WsConnection& socket, int seconds) {
    set_read_timeout(socket, std::chrono::milliseconds(std::int64_t{seconds} * 1000));
}

void close_socket(WsConnection& c) {
    if (!c.open) {
        c.abort_transport();
        return;
    }
    // The pending read (if any) takes the peer's answer; both end within the wait.
    auto closed = std::make_shared<bool>(false);
    c.with_stream([&](auto& ws) {
        ws.async_close(websocket::close_code::none,
                       [closed](beast::error_code) { *closed = true; });
    });
    drive(c.ioc, Clock::now() + k_close_wait,
          [&] { return *closed && (!c.read->pending || c.read->done); });
    c.abort_transport();
}

}  // namespace qvdesk::dxtrade
