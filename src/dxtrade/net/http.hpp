#pragma once
// The session's HTTPS client on libcurl: browser user agent, headers set per request in order,
// curl's own cookie engine on, compressed bodies decoded, at most 5 redirects (never from https
// to http, and a request with a body only within its origin), 30 s connect time-out, 30 s
// without any byte moved ends an exchange, 2 min for an exchange in all, bodies read up to
// 16 MiB. TLS 1.2 or later against the built-in Mozilla root set, the host name taken only from
// a certificate's subject alternative names. A proxy named by the environment is used only as a
// tunnel (CONNECT), never for a loopback host; TLS secrets never go to SSLKEYLOGFILE. Requests
// that must reach the platform at most once (orders, cancels, closes) go on a connection of
// their own and are never redirected. Safe for concurrent calls from several threads.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvdesk/core/error.hpp"

namespace qvdesk::dxtrade {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The most of an answer's body that is read (decoded bytes); a longer body is cut there and
// marked unreadable.
inline constexpr std::size_t k_max_body_bytes = 16u << 20;
// The most of an answer's header block that is read; a longer one is a transport failure.
inline constexpr std::size_t k_max_header_bytes = 256u << 10;

struct HttpResponse {
    // 0 only for a request sent at most once that got no answer (see HttpClient::send).
    long status = 0;
    std::string url;      // the final URL, after redirects
    HeaderList headers;   // headers of the final response only (not of redirect hops)
    std::string body;     // decoded; what arrived of it when body_error is set
    // Set when the answer came (status line and headers) but its body could not be read to the
    // end: cut short, undecodable, or stalled past the no-progress limit. The text says which.
    std::optional<std::string> body_error;

    // HttpError "HTTP {} from {}: {}" when status >= 400 (an unreadable body counts as empty);
    // IoError with body_error when the body of any other answer could not be read; else success.
    [[nodiscard]] Status check_status() const;
};

// The header block of an answer, read line by line as curl hands the lines over: status
// lines, "Name: value" lines with their line ends, folded continuations, the blank line.
struct HeaderBlock {
    HeaderList headers;  // of the latest answer
    long code = 0;       // of the latest status line
    bool done = false;   // the block of a final (not 1xx) answer has ended

    void take_line(std::string_view line);
};

struct HttpClientOptions {
    // PEM roots to trust instead of the built-in set; empty means the built-in set.
    // For tests that run their own TLS server.
    std::string roots_pem;
    // Name resolution, TCP and TLS of one connection.
    std::chrono::milliseconds connect_timeout{30'000};
    // Once connected, an exchange ends when no byte has been sent or received for this long.
    std::chrono::milliseconds stall_timeout{30'000};
    // A request with all its redirects ends after this long in all, however steadily bytes move.
    std::chrono::milliseconds exchange_timeout{120'000};
};

// How a request may travel.
enum class Delivery {
    // Redirects are followed (see send), and libcurl may send the request again on a new
    // connection when the reused one it went out on turns out dead.
    repeatable,
    // For a request the platform must receive at most once (an order, a cancel, a close): it
    // goes out on a fresh connection that is closed afterwards, so nothing ever repeats it, and
    // a redirect answer comes back as it is, unfollowed.
    at_most_once,
};

class HttpClient {
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request. Any HTTP status comes back as a response (a body that could not be read
    // is marked in body_error); failures without an answer (resolution, connect, TLS, time-out,
    // a refused redirect) are errors: HttpError with the transport's description. Headers go out
    // in list order; an empty value is sent as an empty header. Redirects are followed by hand:
    // never from https to anything else, a request with a body only within its own origin, and
    // Cookie/Authorization headers are dropped once the origin differs from the first one.
    // With Delivery::at_most_once an error means the request never left (no connection, a
    // refused header); a failure once the connection was up is a response with status 0 whose
    // body_error says why no answer came, since the request may have reached the server.
    // Thread-safe.
    [[nodiscard]] Result<HttpResponse> send(std::string_view method, const std::string& url,
                                            const HeaderList& headers, std::string_view body = {},
                                            Delivery delivery = Delivery::repeatable);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A URL as libcurl reads it, which is what a request to it uses: libcurl takes "http:/host" and
// "HTTP://host" too. Parts that are absent are empty; the port is the scheme's default when
// none is written.
struct UrlParts {
    std::string url;     // the whole URL as libcurl writes it back (scheme in lower case)
    std::string scheme;  // lower case
    std::string user;
    std::string password;
    std::string options;
    std::string host;    // an IPv6 address in brackets
    std::string port;
    std::string query;
    std::string fragment;
};

// The parser's reason when libcurl does not take the text as a URL.
[[nodiscard]] std::expected<UrlParts, std::string> parse_url(std::string_view text);

// True for a host that names this machine's loopback: "localhost", 127.0.0.0/8 as a dotted
// quad, "::1" (with or without brackets); any letter case.
bool is_loopback_host(std::string_view host);

// Percent-encodes a URL query value.
std::string url_encode(std::string_view value);

}  // namespace qvdesk::dxtrade
