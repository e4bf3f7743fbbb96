/*
 * Runs the WebSocket client against servers on loopback ports and checks both what it reports and
 * what it puts on the wire. A test starts a LoopbackServer or ScriptedPeer whose handler plays the
 * server, calls ws_connect with options from options_for, then compares the result with what the
 * handler recorded. Handlers pass their findings out through promises, atomics or captured
 * variables; the plain variables are read only after finished() has returned true. Many handlers
 * end in read_until_close, so the test must call close_socket before it waits for them. The last
 * test uses no server and checks only how addresses are derived.
 */
#include "dxtrade/net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "dxtrade/loopback_server.hpp"
#include "dxtrade/push_channel.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk::dxtrade {
namespace {

using test::accept_websocket;
using test::Conn;
using test::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Options shared by the connecting tests; each adds roots_pem or liveness when it needs them.
// Cookie and origin are compared literally in the header test, so change them in both places. The
// ten seconds are a ceiling against a hang, not an expected duration.
WsConnectOptions options_for(std::string host) {
    WsConnectOptions options;
    options.host = std::move(host);
    options.cookie = "JSESSIONID=abc; dx=1";
    options.origin = "https://demo.example";
    options.connect_timeout = std::chrono::seconds(10);
    return options;
}

// The lines of a request head after the request line.
std::vector<std::string> header_lines(const std::string& head) {
    std::vector<std::string> lines;
    // Skips the request line and its CRLF. In a head without any CRLF, npos + 2 wraps round to 1,
    // the loop finds nothing either, and the result is empty.
    size_t start = head.find("\r\n") + 2;
    // The blank line at the end of the head makes end equal to start, which stops the loop before
    // an empty entry is added. For "GET / HTTP/1.1\r\nA: 1\r\n\r\n" start is 16 and end 20, giving
    // "A: 1"; then both are 22 and the loop ends.
    for (size_t end; (end = head.find("\r\n", start)) != std::string::npos && end > start;
         start = end + 2)
        lines.push_back(head.substr(start, end - start));
    return lines;
}

TEST(WsConnect, UpgradeHeadersGoOutInTheBrowsersOrder) {
    // Declared before the server, and so destroyed after it, because the handler holds a reference
    // to it.
    std::promise<test::HttpRequest> seen;
    LoopbackServer server([&](Conn& conn) {
        if (auto request = accept_websocket(conn)) {
            seen.set_value(*request);
            test::read_until_close(conn);
        }
    });
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    auto socket = ws_connect(channel_url(server.url("http")), options_for(host));
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    auto future = seen.get_future();
    // ws_connect can return as soon as the 101 answer arrives, which may be before the handler has
    // stored the request, so the test has to wait for it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const test::HttpRequest request = future.get();

    EXPECT_EQ(request.method, "GET");
    EXPECT_THAT(request.target, StartsWith("/client/connector?X-Atmosphere-tracking-id=0&"));
    const auto lines = header_lines(request.head);
    // The exact count catches an extra header as well as a missing one, and being an ASSERT it
    // protects the indexing below.
    ASSERT_EQ(lines.size(), 7u) << request.head;
    EXPECT_EQ(lines[0], "Host: " + host);
    EXPECT_EQ(lines[1], "Connection: Upgrade");
    EXPECT_EQ(lines[2], "Upgrade: websocket");
    EXPECT_EQ(lines[3], "Sec-WebSocket-Version: 13");
    EXPECT_THAT(lines[4], StartsWith("Sec-WebSocket-Key: "));
    // The key is 16 random bytes in base64: six groups of four characters, padding included, make
    // 24.
    EXPECT_EQ(lines[4].size(), std::string("Sec-WebSocket-Key: ").size() + 24);
    EXPECT_EQ(lines[5], "Cookie: JSESSIONID=abc; dx=1");
    EXPECT_EQ(lines[6], "Origin: https://demo.example");
    close_socket(**socket);
}

TEST(WsConnect, FailuresCarryTheTextOfTheirClass) {
    // The server sends the reason "Nope", yet the table expects "403 Forbidden": the error text
    // follows the status code, not the server's wording.
    LoopbackServer declined([](Conn& conn) {
        if (test::read_http_request(conn))
            conn.write(test::http_response(403, "Nope", "go away"));
    });
    LoopbackServer hangs_up([](Conn& conn) { (void)test::read_http_request(conn); });
    // The status line is complete but the headers break off, so a client that judged by the 101
    // alone would take this for a success.
    LoopbackServer cuts_answer([](Conn& conn) {
        if (test::read_http_request(conn)) conn.write("HTTP/1.1 101 Switching Protocols\r\nUpg");
    });
    int closed_port = 0;
    {
        // Borrows a port the system has just handed out. The server is destroyed at the end of
        // this block, so a later connect to that port is refused.
        LoopbackServer gone([](Conn&) {});
        closed_port = gone.port();
    }
    // The certificate names both the host and the address, which leaves the missing trust as the
    // only ground for refusal.
    const auto cert = test::TestCert::make("DNS:localhost,IP:127.0.0.1");
    LoopbackServer self_signed([](Conn&) {}, cert.server_context);
    test::TempDir dir;
    const std::string cert_file = dir.write("cert.pem", cert.cert_pem);
    // The environment belongs to the whole process, so the old value must come back even when an
    // ASSERT leaves the test early; the destructor sees to that. It keeps a copy in a string
    // because setenv may invalidate the pointer that getenv returned.
    struct RestoreEnv {
        std::optional<std::string> old;
        ~RestoreEnv() {
            if (old) {
                ::setenv("SSL_CERT_FILE", old->c_str(), 1);
            } else {
                ::unsetenv("SSL_CERT_FILE");
            }
        }
    } restore{std::getenv("SSL_CERT_FILE") ? std::optional<std::string>(std::getenv("SSL_CERT_FILE"))
                                           : std::nullopt};
    ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);

    const struct {
        const char* name;
        std::string url;
        std::string expected;
    } cases[] = {
        {"upgrade declined", declined.url("ws") + "/client/connector",
         "WebSocket error: HTTP error: 403 Forbidden"},
        {"closed before any answer", hangs_up.url("ws") + "/",
         "WebSocket error: Connection closed normally"},
        {"closed within the answer", cuts_answer.url("ws") + "/",
         "WebSocket error: Connection closed normally"},
        {"nobody listening", "ws://127.0.0.1:" + std::to_string(closed_port) + "/",
         "WebSocket error: IO error: Connection refused"},
        {"scheme", "ftp://127.0.0.1/", "WebSocket error: URL error: URL scheme not supported"},
        {"no host", "ws:///path", "WebSocket error: URL error: No host name in the URL"},
        {"self-signed even with SSL_CERT_FILE", self_signed.url("wss") + "/",
         "WebSocket error: TLS error: certificate verify failed: self-signed certificate"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // roots_pem stays unset. In the last row SSL_CERT_FILE names the server's own certificate,
        // and the expected failure shows that the variable does not add it to the trusted roots.
        auto socket = ws_connect(row.url, options_for("127.0.0.1"));
        ASSERT_FALSE(socket.has_value());
        EXPECT_THAT(socket, HasErrorKind(ErrorKind::WebSocketError));
        EXPECT_EQ(socket.error().to_string(), row.expected);
    }
}

TEST(WsConnect, WssVerifiesTheHostName) {
    const auto cert = test::TestCert::make("DNS:localhost");
    LoopbackServer server(
        [](Conn& conn) {
            // When the client rejects the certificate there is no usable TLS stream, so the
            // handler must not try to read an upgrade request from it.
            if (conn.tls_ok() && accept_websocket(conn)) test::read_until_close(conn);
        },
        cert.server_context);
    WsConnectOptions options = options_for("localhost");
    // The self-signed certificate serves as its own root, so trust is settled and only the name
    // can decide.
    options.roots_pem = cert.cert_pem;

    auto by_name = ws_connect(server.url("wss", "localhost") + "/", options);
    ASSERT_TRUE(by_name.has_value()) << by_name.error().to_string();
    close_socket(**by_name);

    // Same server, same root, and options.host still says localhost: only the host in the URL has
    // changed. The refusal shows that the certificate is checked against the URL.
    auto by_address = ws_connect(server.url("wss", "127.0.0.1") + "/", options);
    ASSERT_FALSE(by_address.has_value());
    EXPECT_THAT(by_address.error().to_string(),
                StartsWith("WebSocket error: TLS error: certificate verify failed: "));

    // A name only in the common name does not count.
    const auto cn_only = test::TestCert::make("", "localhost");
    LoopbackServer old_style(
        [](Conn& conn) {
            if (conn.tls_ok() && accept_websocket(conn)) test::read_until_close(conn);
        },
        cn_only.server_context);
    // The root has to change along with the server. With the old one the connect would fail for
    // lack of trust and the name check would not be reached.
    options.roots_pem = cn_only.cert_pem;
    auto by_common_name = ws_connect(old_style.url("wss", "localhost") + "/", options);
    ASSERT_FALSE(by_common_name.has_value());
    EXPECT_EQ(by_common_name.error().to_string(),
              "WebSocket error: TLS error: certificate verify failed: hostname mismatch");
}

// The push channel carries the session cookie: TLS 1.2 or later, also where the system's policy
// allows less (run again under such a policy: OpenSSL reads its configuration once).
TEST(WsConnect, WssRefusesTlsBelowVersion12WhateverTheSystemPolicyAllows) {
    // A true result means the check has been handed to a separate run, and this process has
    // nothing more to do.
    if (test::rerun_under_permissive_tls_policy()) return;
    const auto cert = test::TestCert::make("DNS:localhost,IP:127.0.0.1");
    std::atomic<bool> upgraded{false};
    LoopbackServer server(
        [&](Conn& conn) {
            if (conn.tls_ok() && accept_websocket(conn)) {
                // Set before read_until_close, which blocks until the client goes away.
                upgraded = true;
                test::read_until_close(conn);
            }
        },
        cert.tls11_only());
    WsConnectOptions options = options_for("localhost");
    // Root and host name both match, so the protocol version is the only thing left to refuse.
    options.roots_pem = cert.cert_pem;
    auto socket = ws_connect(server.url("wss", "localhost") + "/", options);
    ASSERT_FALSE(socket.has_value());
    EXPECT_THAT(socket.error().to_string(), StartsWith("WebSocket error: TLS error: "));
    EXPECT_FALSE(upgraded);
}

TEST(WsConnect, FollowsUpToThreeRedirects) {
    // /hop/N redirects to /hop/N-1; /hop/0 upgrades.
    std::atomic<int> upgrades{0};
    LoopbackServer server([&](Conn& conn) {
        auto request = test::read_http_request(conn);
        if (!request) return;
        // "/hop/" is five characters long, so "/hop/3" leaves "3".
        const int n = std::stoi(request->target.substr(5));
        if (n > 0) {
            // The Location has neither scheme nor host, so the client must resolve it against the
            // URL it has just asked. The handler then returns, and the next hop arrives as a new
            // connection with its own call.
            conn.write(test::http_response(302, "Found", "",
                                           {"Location: /hop/" + std::to_string(n - 1)}));
            return;
        }
        // Re-run the upgrade answer by hand: the request is already read.
        const auto keys = request->values("Sec-WebSocket-Key");
        // RFC 6455 defines the accept value as the client's key followed by this fixed GUID,
        // hashed with SHA-1 and encoded in base64. A wrong value would make the client reject the
        // upgrade.
        const std::string seed = keys.at(0) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
        conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   test::base64(digest, sizeof digest) + "\r\n\r\n");
        ++upgrades;
        test::read_until_close(conn);
    });
    // The path is /hop/3, /hop/2, /hop/1, /hop/0: three redirects, then a single upgrade.
    auto three = ws_connect(server.url("ws") + "/hop/3", options_for("127.0.0.1"));
    ASSERT_TRUE(three.has_value()) << three.error().to_string();
    close_socket(**three);
    EXPECT_EQ(upgrades.load(), 1);

    // Here /hop/4, /hop/3 and /hop/2 use up the three redirects, so the 302 from /hop/1 is the
    // fourth and comes back as the error.
    auto four = ws_connect(server.url("ws") + "/hop/4", options_for("127.0.0.1"));
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error().to_string(), "WebSocket error: HTTP error: 302 Found");
}

TEST(WsConnect, NeverFollowsARedirectFromWssToWs) {
    std::atomic<int> plain_requests{0};
    LoopbackServer plain([&](Conn& conn) {
        if (test::read_http_request(conn)) ++plain_requests;
    });
    const std::string target = plain.url("ws") + "/client/connector";
    const auto cert = test::TestCert::make("DNS:localhost,IP:127.0.0.1");
    LoopbackServer secure(
        [&](Conn& conn) {
            if (conn.tls_ok() && test::read_http_request(conn))
                conn.write(test::http_response(302, "Found", "", {"Location: " + target}));
        },
        cert.server_context);
    WsConnectOptions options = options_for("127.0.0.1");
    options.roots_pem = cert.cert_pem;
    auto socket = ws_connect(secure.url("wss") + "/client/connector", options);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().to_string(),
              "WebSocket error: HTTP error: 302 Found (refused to follow the redirect from wss "
              "to plain ws: " + target + ")");
    // The error text alone would not show that the client kept away from the plain server; the
    // count does. A request there would have carried the cookie unencrypted.
    EXPECT_EQ(plain_requests.load(), 0);
}

// The server side of one exchange, driven step by step from the test.
class ScriptedPeer {
public:
    using Script = std::function<void(Conn&)>;
    // Serves one completed exchange per object, since a second set_value on the same promise
    // throws. The handler captures this, so the peer has to stay where it was built. If the
    // upgrade fails, done_ stays unset and finished() returns false after its ten seconds.
    explicit ScriptedPeer(Script script)
        : server_([this, script](Conn& conn) {
              if (!accept_websocket(conn)) return;
              script(conn);
              done_.set_value();
          }) {}
    std::string url() const { return server_.url("ws") + "/"; }
    bool finished() {
        return done_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

private:
    // The order of these members matters: done_future_ is taken from done_, and both must exist
    // before server_ can run a handler and outlive it at destruction.
    std::promise<void> done_;
    std::future<void> done_future_ = done_.get_future();
    LoopbackServer server_;
};

TEST(WsRead, TimeOutLeavesTheStreamUsableAndPingsAreAnswered) {
    std::promise<void> timed_out;
    std::string pong_payload;
    std::optional<test::WsFrame> close_frame;
    ScriptedPeer peer([&](Conn& conn) {
        // The peer stays silent until the test has seen its read time out; otherwise the first
        // read could find a frame waiting.
        if (timed_out.get_future().wait_for(std::chrono::seconds(10)) !=
            std::future_status::ready)
            return;
        test::send_ws_frame(conn, test::k_op_ping, "hb");
        test::send_ws_frame(conn, test::k_op_binary, "bin");
        test::send_ws_text(conn, "42|{\"type\":\"X\"}");
        // The pong can only come once the client has read past the ping, which happens inside the
        // test's next read.
        if (auto pong = test::read_ws_frame(conn); pong && pong->opcode == test::k_op_pong)
            pong_payload = pong->payload;
        close_frame = test::read_until_close(conn);
    });
    auto socket = ws_connect(peer.url(), options_for("127.0.0.1"));
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    WsConnection& connection = **socket;

    // A lambda, so that the deadline is counted from each call and not from this line.
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
    EXPECT_EQ(ws_read_until(connection, soon()).status, WsReadStatus::timed_out);
    timed_out.set_value();
    const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    // The ping was sent first, yet the first status reported is the binary frame: the read answers
    // pings itself and goes on waiting.
    EXPECT_EQ(ws_read_until(connection, later()).status, WsReadStatus::binary);
    const WsMessage text = ws_read_until(connection, later());
    EXPECT_EQ(text.status, WsReadStatus::text);
    EXPECT_EQ(text.data, "42|{\"type\":\"X\"}");

    // Closing first lets the peer's read_until_close return. Once finished() is true the script
    // has ended, and pong_payload and close_frame can be read without a race.
    close_socket(connection);
    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(pong_payload, "hb");
    ASSERT_TRUE(close_frame.has_value());
    EXPECT_EQ(close_frame->payload, "");  // a close frame without status code
    EXPECT_EQ(ws_read_until(connection, soon()).status, WsReadStatus::failed);
}

TEST(WsRead, ServerCloseEndsTheRead) {
    ScriptedPeer peer([](Conn& conn) {
        // The two bytes are the status code in network order: 0x03E8 is 1000, a normal closure.
        test::send_ws_frame(conn, test::k_op_close, std::string("\x03\xe8", 2));
        test::read_until_close(conn);
    });
    auto socket = ws_connect(peer.url(), options_for("127.0.0.1"));
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EXPECT_EQ(ws_read_until(**socket, later).status, WsReadStatus::closed);
    close_socket(**socket);
    EXPECT_TRUE(peer.finished());
}

// With a liveness limit the stream keeps a timer for its pings; once the connection is done
// with, that timer must not hold the end of it up (it did: five seconds at the end of every
// session, the teardown's backstop). The bound below is far above a teardown's few
// milliseconds and under the backstop.
TEST(WsClose, ALivenessLimitDoesNotHoldUpTheEnd) {
    const struct {
        const char* name;
        bool peer_closes;
    } cases[] = {{"closed by us", false}, {"closed by the peer", true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new peer for each row, because its promise can be fulfilled only once.
        ScriptedPeer peer([&](Conn& conn) {
            test::send_ws_text(conn, "1| ");
            if (row.peer_closes) test::send_ws_frame(conn, test::k_op_close, "");
            test::read_until_close(conn);
        });
        WsConnectOptions options = options_for("127.0.0.1");
        // Far longer than the test runs, so the limit itself cannot be what ends the connection.
        options.liveness = std::chrono::seconds(60);
        auto socket = ws_connect(peer.url(), options);
        ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
        const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        EXPECT_EQ(ws_read_until(**socket, later).status, WsReadStatus::text);
        if (row.peer_closes) {
            // The peer's close is consumed before the clock starts, so this row times the teardown
            // of a stream that is already closed.
            EXPECT_EQ(ws_read_until(**socket, later).status, WsReadStatus::closed);
        }

        const auto ending = std::chrono::steady_clock::now();
        close_socket(**socket);
        // Destroys the connection within the measured span, since a pending timer could hold up
        // the destructor as well as close_socket.
        socket->reset();
        EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(3));
        EXPECT_TRUE(peer.finished());
    }
}

TEST(PushChannelAddress, UrlAndHostFollowBaseUrl) {
    const std::string query =
        "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
        "&sessionState=dx-new&guest-mode=false";
    // http becomes ws and https becomes wss, and a port is kept in both results. A path prefix
    // stays in the URL but is dropped from the host value. The last row has no scheme: its URL
    // only gains the query, and the host still ends at the slash.
    const struct {
        const char* base;
        std::string url;
        const char* host;
    } cases[] = {
        {"https://trade.example.com", "wss://trade.example.com" + query, "trade.example.com"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080" + query, "127.0.0.1:8080"},
        {"https://x.example/prefix/dx", "wss://x.example/prefix/dx" + query, "x.example"},
        {"x.example:81/p", "x.example:81/p" + query, "x.example:81"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.base);
        EXPECT_EQ(channel_url(row.base), row.url);
        EXPECT_EQ(host_value(row.base), row.host);
    }
}

}  // namespace
}  // namespace qvdesk::dxtrade
