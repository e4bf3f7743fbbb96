/*
 * Drives HttpClient over real sockets against scripted servers in the same process and compares
 * both ends of the exchange: what the client returned and what the server received. A
 * RecordingServer stores each parsed request under a mutex before it answers, so once send() has
 * returned a response, the request behind it is already in requests(). Scenarios that need raw
 * bytes, stalls or cut bodies use LoopbackServer directly with a handler of their own.
 * Table-driven tests share one client across their rows, so connections and cookies can carry over
 * from row to row. Environment variables are changed before the client is built and restored when
 * the scope ends.
 */
#include "dxtrade/net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "dxtrade/loopback_server.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk::dxtrade {
namespace {

using test::Conn;
using test::http_response;
using test::LoopbackServer;
using test::read_http_request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The User-Agent expected on the wire although no test passes one in its header list: the client
// adds it itself.
constexpr const char* k_browser_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// Records every request and answers each with respond(request).
class RecordingServer {
public:
    using Respond = std::function<std::string(const test::HttpRequest&)>;

    // server_ starts its accept thread during construction, so respond_, mutex_ and requests_ must
    // be declared, and thus initialised, before it. A null tls means plain HTTP.
    explicit RecordingServer(Respond respond, std::shared_ptr<SSL_CTX> tls = nullptr)
        : respond_(std::move(respond)),
          server_([this](Conn& conn) { serve(conn); }, std::move(tls)) {}

    std::string url(std::string_view path = "", std::string_view scheme = "http",
                    std::string_view host = "127.0.0.1") const {
        return server_.url(scheme, host) + std::string(path);
    }
    // Returns a copy taken under the lock, because connection threads may still be appending. Keep
    // the result in a local when several checks must see the same snapshot.
    std::vector<test::HttpRequest> requests() {
        std::lock_guard guard(mutex_);
        return requests_;
    }

private:
    // Runs on one thread per connection and loops because a kept-alive connection carries several
    // requests. The loop ends when the client closes, a read times out or a write fails.
    void serve(Conn& conn) {
        // A refused handshake leaves no request in the record, which is what the TLS tests rely on
        // when they expect requests() to be empty.
        if (!conn.tls_ok()) return;
        while (auto request = read_http_request(conn)) {
            {
                std::lock_guard guard(mutex_);
                requests_.push_back(*request);
            }
            // respond_ runs outside the lock, so two connections can be in it at once; a callback
            // that changes shared state needs its own synchronisation.
            if (!conn.write(respond_(*request))) return;
        }
    }

    Respond respond_;
    std::mutex mutex_;
    std::vector<test::HttpRequest> requests_;
    LoopbackServer server_;  // last: its threads stop before the rest goes
};

// Sets (or, with nullopt, removes) an environment variable for its lifetime.
class ScopedEnv {
public:
    // Keeps the name pointer rather than a copy, so name must outlive the object; the tests pass
    // string literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before setenv or unsetenv runs, since either may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back exactly what was there: a variable that was unset becomes unset again, not empty.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Not copyable, because a second destructor would restore the old value a second time,
    // possibly over a newer setting.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The header lines of a request head, without the request line and the three headers the
// client adds itself (Host, User-Agent, Content-Length).
std::vector<std::string> own_header_lines(const std::string& head) {
    // The order of the lines is kept, so comparing the result with a vector checks the order on
    // the wire as well as the content.
    std::vector<std::string> lines;
    size_t start = head.find("\r\n") + 2;
    for (size_t end; (end = head.find("\r\n", start)) != std::string::npos && end > start;
         start = end + 2) {
        std::string line = head.substr(start, end - start);
        if (line.starts_with("Host:") || line.starts_with("User-Agent:") ||
            line.starts_with("Content-Length:"))
            continue;
        lines.push_back(line);
    }
    return lines;
}

// One server and one client serve all rows. The comparison covers the complete list of remaining
// lines, so a header that libcurl adds by default would fail a row just as a missing or reordered
// one would.
TEST(HttpClient, SendsHeadersInOrderAndNothingOfItsOwn) {
    RecordingServer server([](const auto&) { return http_response(200, "OK", "fine"); });
    HttpClient client;
    const std::string sec_ch_ua =
        R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
    // The rows with an empty value matter because libcurl takes "Name:" with nothing after it as
    // an order to drop that header. The expected "Cookie:" and "X-CSRF-Token:" lines show that the
    // client still gets the empty header onto the wire.
    const struct {
        const char* name;
        const char* method;
        HeaderList headers;
        const char* body;
        std::vector<std::string> expected;
    } cases[] = {
        {"page fetch",
         "GET",
         {{"Accept", "text/html,*/*;q=0.8"},
          {"Accept-Language", "en-US,en;q=0.9"},
          {"Accept-Encoding", "gzip, deflate, br, zstd"},
          {"Sec-CH-UA", sec_ch_ua},
          {"Upgrade-Insecure-Requests", "1"}},
         "",
         {"Accept: text/html,*/*;q=0.8", "Accept-Language: en-US,en;q=0.9",
          "Accept-Encoding: gzip, deflate, br, zstd", "Sec-CH-UA: " + sec_ch_ua,
          "Upgrade-Insecure-Requests: 1"}},
        {"login with an empty Cookie",
         "POST",
         {{"Content-Type", "application/json; charset=UTF-8"},
          {"Accept", "*/*"},
          {"X-Requested-With", "XMLHttpRequest"},
          {"Origin", "http://127.0.0.1"},
          {"Cookie", ""}},
         R"({"password":"p","username":"u"})",
         {"Content-Type: application/json; charset=UTF-8", "Accept: */*",
          "X-Requested-With: XMLHttpRequest", "Origin: http://127.0.0.1", "Cookie:"}},
        {"no headers: no Accept, Accept-Encoding or Content-Type from curl", "PUT", {}, "[]", {}},
        {"empty-body POST", "POST", {{"X-CSRF-Token", ""}}, "", {"X-CSRF-Token:"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The server outlives the row, so the row's request is found by growth: exactly one more
        // than before, and the last in the list.
        const size_t before = server.requests().size();
        auto response = client.send(row.method, server.url("/x"), row.headers, row.body);
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "fine");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const test::HttpRequest& seen = requests.back();
        EXPECT_EQ(seen.method, row.method);
        EXPECT_EQ(seen.body, row.body);
        EXPECT_EQ(own_header_lines(seen.head), row.expected);
        EXPECT_THAT(seen.values("User-Agent"), ElementsAre(k_browser_agent));
        // A request other than GET must state its length even when the body is empty: "[]" gives 2
        // and the empty POST gives 0. ElementsAre also rules out a second Content-Length line.
        if (std::string_view(row.method) != "GET") {
            EXPECT_THAT(seen.values("Content-Length"),
                        ElementsAre(std::to_string(std::string_view(row.body).size())));
        }
    }
}

// A CR LF inside a value would end the header line and start another one of the value's choosing.
// The call has to fail as an HttpError, and the empty record shows that no such request arrived.
TEST(HttpClient, RefusesHeaderValuesWithLineBreaks) {
    RecordingServer server([](const auto&) { return http_response(200, "OK", ""); });
    HttpClient client;
    auto response =
        client.send("GET", server.url("/"), {{"X-CSRF-Token", "abc\r\nX-Injected: 1"}});
    EXPECT_THAT(response, HasErrorKind(ErrorKind::HttpError));
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, KeepsOnlyTheFinalResponsesHeadersButCurlStoresEveryCookie) {
    RecordingServer server([](const test::HttpRequest& request) {
        // The first hop sets a cookie and redirects; any other target gets the final answer. The
        // two Set-Cookie lines differ in case on purpose, to show that names come back as they
        // were sent.
        if (request.target == "/start")
            return http_response(302, "Found", "",
                                 {"Location: /final", "Set-Cookie: hop=1; Path=/"});
        return http_response(200, "OK", "done",
                             {"Set-Cookie: JSESSIONID=abc; Path=/; HttpOnly",
                              "set-cookie: dxtrade=xyz", "X-Other: 1"});
    });
    HttpClient client;
    auto response = client.send("GET", server.url("/start"), {});
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
    // The response carries the URL that finally answered, not the one that was asked for.
    EXPECT_EQ(response->url, server.url("/final"));
    HeaderList cookies;
    for (const auto& header : response->headers)
        if (strcasecmp(header.first.c_str(), "set-cookie") == 0) cookies.push_back(header);
    // The hop's "hop=1" must be absent here although curl has stored it, and the two final cookies
    // must come in the order sent.
    EXPECT_EQ(cookies, (HeaderList{{"Set-Cookie", "JSESSIONID=abc; Path=/; HttpOnly"},
                                   {"set-cookie", "dxtrade=xyz"}}));

    // The client's own store sends the hop's cookie on; a request that carries its own Cookie
    // header then has two Cookie lines.
    auto again = client.send("GET", server.url("/next"), {{"Cookie", "mine=1"}});
    ASSERT_TRUE(again.has_value());
    const auto requests = server.requests();
    // The three requests are /start, /final and /next. The second already carries hop=1, which the
    // cookie store picked up from the redirect itself.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_THAT(requests[1].values("Cookie"), ElementsAre("hop=1"));
    const auto lines = requests[2].values("Cookie");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines, ::testing::Contains("mine=1"));
    // Matched as a substring, because the store puts all the cookies it holds for the host on one
    // line. The order of the two lines is left open.
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("JSESSIONID=abc")));
}

// Bitwise CRC-32 in the reflected form, as the gzip trailer needs it. Empty input gives 0, since
// the initial all-ones value is simply inverted at the end.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is a mask: all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// gzip with one stored deflate block, written out by hand.
std::string gzip_stored(std::string_view data) {
    const auto le16 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
    };
    const auto le32 = [&](std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
    // The explicit length of 10 is needed because the header contains NUL bytes, at which the
    // constructor from a C string would stop.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += '\x01';  // final block, stored
    out += le16(static_cast<std::uint32_t>(data.size()));
    // The format demands the one's complement of the length right after the length itself. For 32
    // bytes the pair is 20 00 and DF FF, low byte first.
    out += le16(static_cast<std::uint32_t>(~data.size() & 0xffff));
    out += data;
    // The trailer is the CRC and then the length, both of the uncompressed data and both
    // little-endian; a decoder rejects the stream if either disagrees.
    out += le32(crc32(data));
    out += le32(static_cast<std::uint32_t>(data.size()));
    return out;
}

TEST(HttpClient, DecodesGzipWhileOurAcceptEncodingGoesOutUnchanged) {
    const std::string page = R"(<meta name="csrf" content="tok">)";
    // page is captured by reference and is declared before the server, so it outlives the threads
    // that read it. http_response computes Content-Length from the gzip bytes, not from the
    // decoded page.
    RecordingServer server([&](const auto&) {
        return http_response(200, "OK", gzip_stored(page), {"Content-Encoding: gzip"});
    });
    HttpClient client;
    auto response =
        client.send("GET", server.url("/"), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->body, page);
    // The header list is the caller's own text, so decoding has to work without the client
    // replacing that line or adding another.
    EXPECT_THAT(server.requests().at(0).values("Accept-Encoding"),
                ElementsAre("gzip, deflate, br, zstd"));
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    RecordingServer server([](const test::HttpRequest& request) {
        // Drops the five characters of "/hop/" to get the number, so this server can only be asked
        // for targets of that form.
        const int n = std::stoi(request.target.substr(5));
        if (n == 0) return http_response(200, "OK", "arrived");
        return http_response(302, "Found", "", {"Location: /hop/" + std::to_string(n - 1)});
    });
    HttpClient client;
    // The targets go 5, 4, 3, 2, 1, 0: five redirects and six requests, exactly at the limit.
    // Starting from 6 needs a sixth redirect and fails, although the chain does end.
    auto five = client.send("GET", server.url("/hop/5"), {});
    ASSERT_TRUE(five.has_value()) << five.error().to_string();
    EXPECT_EQ(five->body, "arrived");
    EXPECT_EQ(five->url, server.url("/hop/0"));

    auto six = client.send("GET", server.url("/hop/6"), {});
    ASSERT_FALSE(six.has_value());
    EXPECT_EQ(six.error().to_string(), "HTTP error: Maximum (5) redirects followed");
}

TEST(HttpClient, StatusFailuresAreResponsesTransportFailuresAreErrors) {
    RecordingServer server([](const auto&) { return http_response(500, "Oops", "it broke"); });
    HttpClient client;
    auto response = client.send("GET", server.url("/api/x"), {});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 500);
    // A 500 arrives as a response, so send() succeeds. check_status() is the separate step that
    // turns it into an error, with the URL and the body in the text.
    const Status status = response->check_status();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().to_string(),
              "HTTP error: HTTP 500 from " + server.url("/api/x") + ": it broke");

    // A port nobody listens on: the server above is gone once this scope's port is reused,
    // so take a fresh one and close it.
    int closed_port = 0;
    {
        LoopbackServer gone([](Conn&) {});
        // The port number is read before the destructor closes the listening socket. After the
        // block the connection attempt is refused at once rather than left waiting.
        closed_port = gone.port();
    }
    auto refused =
        client.send("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused, HasErrorKind(ErrorKind::HttpError));
    EXPECT_THAT(refused.error().payload(), HasSubstr("Couldn't connect to server"));
}

// A server that moves no byte for the limit ends the exchange; one that keeps moving does not.
TEST(HttpClient, AnExchangeWithoutProgressTimesOut) {
    using namespace std::chrono_literals;
    // The limit gives two outcomes, depending on how far the answer got: before the headers send()
    // itself fails, after them it returns a response with the partial body and body_error set.
    const struct {
        const char* name;
        std::function<void(Conn&)> serve;
        bool answered;  // the status line and headers came
        const char* body;
    } cases[] = {
        {"silent after the request",
         [](Conn& conn) {
             // Holds the connection open without sending. It returns early once the client closes
             // its end, so the row lasts about as long as the client's limit and not 20 seconds.
             if (read_http_request(conn)) conn.read_more(20s);  // until the client gives up
         },
         false, ""},
        {"headers, then a stalled body",
         [](Conn& conn) {
             if (!read_http_request(conn)) return;
             // Promises 100 bytes and sends 3, so the client can't take "abc" for a complete body.
             conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
             conn.read_more(20s);
         },
         true, "abc"},
        {"slow but never still for the limit",
         [](Conn& conn) {
             if (!read_http_request(conn)) return;
             conn.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
             // Eight characters at 150 ms each take about 1200 ms, longer than the 700 ms limit in
             // total, while each gap stays well below it. The row would fail if the limit measured
             // the whole exchange.
             for (char c : std::string("trickled")) {
                 std::this_thread::sleep_for(150ms);  // the pace is the scenario
                 if (!conn.write(std::string(1, c))) return;
             }
         },
         true, "trickled"},
    };
    HttpClientOptions options;
    options.stall_timeout = 700ms;
    HttpClient client(options);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh server on its own port. Its destructor joins the handler's thread,
        // so a row can't leak into the next.
        LoopbackServer server(row.serve);
        auto response = client.send("GET", server.url("http") + "/", {});
        if (!row.answered) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().to_string(),
                      "HTTP error: Operation timed out: nothing sent or received for 700 "
                      "milliseconds");
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, row.body);
        if (std::string_view(row.body) == "trickled") {
            EXPECT_FALSE(response->body_error);
            EXPECT_TRUE(response->check_status().has_value());
        } else {
            // Same text as in the failed case, but without the "HTTP error: " prefix, because it
            // is kept beside a valid response. check_status() then reports it as an IoError even
            // though the status is 200.
            EXPECT_EQ(response->body_error,
                      "Operation timed out: nothing sent or received for 700 milliseconds");
            EXPECT_THAT(response->check_status(), HasErrorKind(ErrorKind::IoError));
        }
    }
}

// An answer whose body stops short of its length is an answer: the status counts, the body is
// marked unreadable, and only the caller decides what that means.
TEST(HttpClient, ACutBodyIsAnAnswerWithAnUnreadableBody) {
    // The status takes precedence: with 200 the cut body is the error, with 403 the status is, and
    // the unreadable body is left out, so the text ends after the colon. Of 100 promised bytes 5
    // arrive, hence 95 remaining.
    const struct {
        int status;
        const char* reason;
        const char* expected;  // check_status()
    } cases[] = {
        {200, "OK", "IO error: transfer closed with 95 bytes remaining to read"},
        {403, "Forbidden", "HTTP error: HTTP 403 from {}: "},
    };
    HttpClient client;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.status);
        // Returning from the handler makes the server shut the connection down, and that is what
        // cuts the body short.
        LoopbackServer server([&](Conn& conn) {
            if (!read_http_request(conn)) return;
            conn.write("HTTP/1.1 " + std::to_string(row.status) + " " + row.reason +
                       "\r\nSet-Cookie: s=1\r\nContent-Length: 100\r\n\r\nshort");
        });
        const std::string url = server.url("http") + "/x";
        auto response = client.send("POST", url, {}, "{}");
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(response->status, row.status);
        EXPECT_EQ(response->body, "short");
        EXPECT_EQ(response->body_error, "transfer closed with 95 bytes remaining to read");
        EXPECT_THAT(response->headers, ::testing::Contains(std::pair<std::string, std::string>(
                                           "Set-Cookie", "s=1")));
        const Status status = response->check_status();
        ASSERT_FALSE(status.has_value());
        // fmt::runtime is needed because the format comes from the table and can't be checked at
        // compile time. The first row has no placeholder, and fmt ignores the surplus argument.
        EXPECT_EQ(status.error().to_string(), fmt::format(fmt::runtime(row.expected), url));
    }
}

// The login's password must never reach a proxy in the clear: a loopback platform is reached
// directly whatever the environment names, and a proxy is only ever a tunnel (CONNECT).
TEST(HttpClient, ProxiesFromTheEnvironmentAreTunnelsOnlyAndNeverForLoopback) {
    RecordingServer proxy([](const auto&) { return http_response(403, "Forbidden", "no"); });
    RecordingServer platform([](const auto&) { return http_response(200, "OK", "direct"); });
    // Set before the client is built, so the proxies are in place whenever it reads the
    // environment. They are undone in reverse order at the end of the test.
    const ScopedEnv http_proxy("http_proxy", proxy.url());
    const ScopedEnv https_proxy("https_proxy", proxy.url());
    const ScopedEnv all_proxy("ALL_PROXY", proxy.url());
    // Both spellings are removed, since an exemption inherited from the machine could make the
    // loopback requests bypass the proxy for the wrong reason.
    const ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    const ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
    HttpClient client;

    // The address and the name both have to count as loopback. "direct" can only come from the
    // platform, as the proxy answers 403 to whatever it gets.
    for (const std::string& url : {platform.url("/api/auth/login"),
                                   platform.url("/api/auth/login", "http", "localhost")}) {
        SCOPED_TRACE(url);
        auto login = client.send("POST", url, {}, R"({"password":"p"})");
        ASSERT_TRUE(login.has_value()) << login.error().to_string();
        EXPECT_EQ(login->body, "direct");
    }
    EXPECT_TRUE(proxy.requests().empty());

    // Another host over plain http (a redirect hop can lead there): a tunnel is asked for,
    // never a request the proxy could read.
    auto elsewhere = client.send("GET", "http://dx.example/page", {});
    // The proxy's refusal is no answer of the platform's.
    ASSERT_FALSE(elsewhere.has_value()) << elsewhere->status;
    EXPECT_THAT(elsewhere.error().payload(), HasSubstr("CONNECT tunnel failed, response 403"));
    const auto seen = proxy.requests();
    // One request in total means that the refused tunnel was not followed by a plain request
    // through the proxy. Port 80 in the target is the default of http.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "dx.example:80");
}

// A hostile or broken server bounds neither memory nor time: bodies stop at 16 MiB, header
// blocks at 256 KiB, and a trickle that keeps the no-progress limit away still ends at the
// exchange's overall deadline.
TEST(HttpClient, AnswersAreCappedAndEveryExchangeHasAnOverallDeadline) {
    using namespace std::chrono_literals;
    // Builds a handler that sends head and then piece every 100 ms. The inner lambda holds copies
    // of both strings, because it runs on a server thread after this call has returned.
    const auto trickle = [](std::string head, std::string piece) {
        return [head, piece](Conn& conn) {
            if (!read_http_request(conn) || !conn.write(head)) return;
            for (int i = 0; i < 200; ++i) {  // 20 s at most; the client gives up long before
                std::this_thread::sleep_for(100ms);  // the pace is the scenario
                if (!conn.write(piece)) return;
            }
        };
    };
    const struct {
        const char* name;
        std::function<void(Conn&)> serve;
        bool answered;  // the status line and headers came
        const char* error;
    } cases[] = {
        {"endless chunked body",
         [](Conn& conn) {
             if (!read_http_request(conn)) return;
             if (!conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
             // The chunk size is hexadecimal: 10000 stands for 65536 bytes, so 256 chunks make
             // exactly 16 MiB and the next one passes the cap. The loop ends when the client hangs
             // up and the write fails.
             const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
             while (conn.write(chunk)) {
             }
         },
         true, "answer too large: the body passed 16 MiB"},
        {"endless header block",
         [](Conn& conn) {
             if (!read_http_request(conn) || !conn.write("HTTP/1.1 200 OK\r\n")) return;
             // Each line has 1009 bytes, so roughly 260 of them pass 256 KiB. The blank line that
             // would end the headers never comes, so the client has no response to return.
             const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
             while (conn.write(line)) {
             }
         },
         false, "answer too large: the header block passed 256 KiB"},
        {"trickled body", trickle("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x"), true,
         "Operation timed out: the exchange took longer than 1500 milliseconds in all"},
        {"trickled header lines", trickle("HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n"), false,
         "Operation timed out: the exchange took longer than 1500 milliseconds in all"},
    };
    HttpClientOptions options;
    // Both limits are needed to tell them apart: the 100 ms pace stays below the 700 ms stall
    // limit, so only the 1500 ms total can end the two trickle rows.
    options.stall_timeout = 700ms;
    options.exchange_timeout = 1500ms;
    HttpClient client(options);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LoopbackServer server(row.serve);
        auto response = client.send("GET", server.url("http") + "/", {});
        if (!row.answered) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().to_string(), std::string("HTTP error: ") + row.error);
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body_error, row.error);
        // The part received before the cap is kept with the response, and even then it must not
        // exceed the limit.
        EXPECT_LE(response->body.size(), k_max_body_bytes);
        EXPECT_THAT(response->check_status(), HasErrorKind(ErrorKind::IoError));
    }
}

// The login posts the password: a redirect may take a body only within its origin, and nothing
// that started on https goes on over plain http. Here the other origin is another port.
TEST(HttpClient, RedirectsKeepBodiesWithinTheirOrigin) {
    RecordingServer elsewhere([](const auto&) { return http_response(200, "OK", "elsewhere"); });
    // The handler below holds references to these two, so they are declared before the server.
    // They are changed only between calls to send(), when no request is waiting for its answer.
    std::string redirect_to;
    int status = 302;
    RecordingServer origin([&](const test::HttpRequest& request) {
        if (request.target == "/start")
            return http_response(status, "Moved", "", {"Location: " + redirect_to});
        // Echoes the method and body that arrived after the redirect, so "GET " with nothing
        // behind the space proves that the body was dropped.
        return http_response(200, "OK", request.method + " " + request.body);
    });
    const std::string steal = elsewhere.url("/steal");
    // An outcome starting with "HTTP error: " marks a row that must fail. The 302 row is refused
    // like the 307 row, although a client may turn a POST into a GET on 302: having a body is
    // enough to stay within the origin.
    const struct {
        const char* name;
        int status;
        const char* method;
        const char* body;
        std::string target;
        std::string outcome;  // the body that came back, or the error text
    } cases[] = {
        {"a GET goes to another origin", 302, "GET", "", steal, "elsewhere"},
        {"a body stays with its origin (307)", 307, "POST", "{\"password\":\"p\"}", steal,
         "HTTP error: Refused to follow the redirect of a request with a body to another "
         "origin: " + steal},
        {"a body stays with its origin (302)", 302, "POST", "{\"password\":\"p\"}", steal,
         "HTTP error: Refused to follow the redirect of a request with a body to another "
         "origin: " + steal},
        {"a body is posted again within its origin (308)", 308, "POST", "{\"a\":1}", "/next",
         "POST {\"a\":1}"},
        {"303 turns a POST into a GET without body", 303, "POST", "{\"a\":1}", "/next", "GET "},
        {"no scheme but http and https", 302, "GET", "", "ftp://127.0.0.1/x",
         "HTTP error: Refused to follow the redirect to a URL that is not http or https: "
         "ftp://127.0.0.1/x"},
    };
    HttpClient client;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        status = row.status;
        redirect_to = row.target;
        // Counted anew for each row, because the first row does reach the other origin and leaves
        // one request in its record.
        const size_t before = elsewhere.requests().size();
        auto response = client.send(row.method, origin.url("/start"),
                                    {{"Cookie", "session=secret"}}, row.body);
        if (row.outcome.starts_with("HTTP error: ")) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().to_string(), row.outcome);
            EXPECT_EQ(elsewhere.requests().size(), before) << "the body left its origin";
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(response->body, row.outcome);
    }
    // The one request that did reach the other origin went without the session's cookie.
    const auto reached = elsewhere.requests();
    // The Cookie header was passed by the caller, not taken from the cookie store, and it still
    // has to be dropped once the redirect leaves the origin.
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].method, "GET");
    EXPECT_TRUE(reached[0].values("Cookie").empty());
}

TEST(HttpClient, SafeForConcurrentCallsFromSeveralThreads) {
    // The target comes back as the body, so an answer delivered to the wrong caller is noticed.
    // Each answer also sets the cookie n anew, which makes the threads write to the client's
    // cookie store at the same time.
    RecordingServer server([](const test::HttpRequest& request) {
        return http_response(200, "OK", request.target, {"Set-Cookie: n=" + request.target});
    });
    HttpClient client;
    constexpr int k_threads = 8;
    constexpr int k_calls = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // t is captured by value, because the loop variable changes while the threads run;
        // everything else is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_calls; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                auto response = client.send(i % 2 ? "POST" : "GET", server.url(path), {},
                                            i % 2 ? "body" : "");
                // Threads only count successes, and the single check follows after the joins: 8
                // threads with 25 calls each must give 200.
                if (response && response->status == 200 && response->body == path) ++good;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), k_threads * k_calls);
}

TEST(HttpClient, UrlEncodeKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(url_encode("ACC-1_x.y~z"), "ACC-1_x.y~z");
    // Encoding goes byte by byte, so the two UTF-8 bytes of é become two escapes. A space becomes
    // %20, not a plus sign, and hex digits are upper case.
    EXPECT_EQ(url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(url_encode(""), "");
}

// --- TLS against the built-in roots -------------------------------------------------------

TEST(HttpClientTls, RefusesSelfSignedServerEvenWhenTheEnvironmentTrustsIt) {
    const auto cert = test::TestCert::make("DNS:localhost,IP:127.0.0.1");
    RecordingServer server([](const auto&) { return http_response(200, "OK", "secret"); },
                           cert.server_context);
    test::TempDir dir;
    const std::string cert_file = (dir.path() / "cert.pem").string();
    // The temporary stream is closed at the end of this statement, so the certificate is
    // completely on disk before a client could look for it.
    std::ofstream(cert_file) << cert.cert_pem;
    // These are the variables from which OpenSSL takes its default trust locations. A client that
    // consulted them would accept the server, and the handshake would succeed.
    ScopedEnv file("SSL_CERT_FILE", cert_file);
    ScopedEnv directory("SSL_CERT_DIR", dir.path().string());

    HttpClient client;
    auto response = client.send("GET", server.url("/", "https"), {});
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response, HasErrorKind(ErrorKind::HttpError));
    EXPECT_THAT(response.error().payload(), HasSubstr("self-signed certificate"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTls, NeverFollowsARedirectFromHttpsToHttp) {
    RecordingServer plain([](const auto&) { return http_response(200, "OK", "in the clear"); });
    const std::string target = plain.url("/login");
    const auto cert = test::TestCert::make("DNS:localhost,IP:127.0.0.1");
    // The certificate is passed to the client as a trusted root below, so the handshake succeeds
    // and the redirect is the one thing left to refuse.
    RecordingServer secure(
        [&](const auto&) { return http_response(307, "Temporary Redirect", "", {"Location: " + target}); },
        cert.server_context);
    HttpClient client(HttpClientOptions{cert.cert_pem});
    // Neither method carries a body, so the refusal comes from the change of scheme and not from
    // the rule about bodies and origins.
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto response = client.send(method, secure.url("/", "https"), {}, "");
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().to_string(),
                  "HTTP error: Refused to follow the redirect from https to plain http: " + target);
    }
    // One request per method reached the secure server, which shows that both attempts got as far
    // as the redirect.
    EXPECT_EQ(secure.requests().size(), 2u);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClientTls, VerifiesTheHostNameAgainstTrustedRoots) {
    // Only "localhost" is in the certificate: 127.0.0.1 must be refused by name.
    const auto cert = test::TestCert::make("DNS:localhost");
    RecordingServer server([](const auto&) { return http_response(200, "OK", "hello"); },
                           cert.server_context);
    HttpClient client(HttpClientOptions{cert.cert_pem});

    // Both calls reach the same server with the same trusted certificate; just the host in the URL
    // differs, so the second failure is about the name alone.
    auto by_name = client.send("GET", server.url("/", "https", "localhost"), {});
    ASSERT_TRUE(by_name.has_value()) << by_name.error().to_string();
    EXPECT_EQ(by_name->body, "hello");

    auto by_address = client.send("GET", server.url("/", "https", "127.0.0.1"), {});
    ASSERT_FALSE(by_address.has_value());
    EXPECT_THAT(by_address.error().payload(), HasSubstr("127.0.0.1"));
}

// The password goes only over TLS 1.2 or later, also where the system's policy allows less
// (run again under such a policy: OpenSSL reads its configuration once per process).
TEST(HttpClientTls, RefusesTlsBelowVersion12WhateverTheSystemPolicyAllows) {
    // True means that the test has been run in the other process, and this one has nothing left to
    // do.
    if (test::rerun_under_permissive_tls_policy()) return;
    const auto cert = test::TestCert::make("DNS:localhost,IP:127.0.0.1");
    RecordingServer server([](const auto&) { return http_response(200, "OK", "over TLS 1.1"); },
                           cert.tls11_only());
    // The certificate is trusted and names the host, so the protocol version is what remains to
    // stop the handshake.
    HttpClient client(HttpClientOptions{cert.cert_pem});
    auto response = client.send("POST", server.url("/api/auth/login", "https"), {},
                                R"({"password":"p"})");
    ASSERT_FALSE(response.has_value()) << response->body;
    EXPECT_THAT(response, HasErrorKind(ErrorKind::HttpError));
    EXPECT_TRUE(server.requests().empty());
}

// A certificate's name counts only in its subject alternative names, never in the common name.
TEST(HttpClientTls, TakesTheHostNameOnlyFromSubjectAlternativeNames) {
    // No alternative names and a common name that matches the URL: a client that fell back to the
    // common name would connect and receive "hello".
    const auto cert = test::TestCert::make("", "localhost");
    RecordingServer server([](const auto&) { return http_response(200, "OK", "hello"); },
                           cert.server_context);
    HttpClient client(HttpClientOptions{cert.cert_pem});
    auto response = client.send("GET", server.url("/", "https", "localhost"), {});
    // The text after << is evaluated only when the assertion fails, that is when there is a
    // response, so reading response->body is valid there.
    ASSERT_FALSE(response.has_value()) << response->body;
    EXPECT_THAT(response, HasErrorKind(ErrorKind::HttpError));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qvdesk::dxtrade
