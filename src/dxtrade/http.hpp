#pragma once
// The session's HTTPS client on libcurl: browser user agent, headers set per request in order,
// curl's own cookie engine on, compressed bodies decoded, at most 5 redirects, 30 s connect
// time-out, built-in Mozilla root set. Safe for concurrent calls from several threads.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvdesk/core/error.hpp"

namespace qvdesk::dxtrade {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    std::string url;      // the final URL, after redirects
    HeaderList headers;   // headers of the final response only (not of redirect hops)
    std::string body;     // decoded

    // HttpError "HTTP {} from {}: {}" when status >= 400, else success.
    Status check_status() const;
};

struct HttpClientOptions {
    // PEM roots to trust instead of the built-in set; empty means the built-in set.
    // For tests that run their own TLS server.
    std::string roots_pem;
};

class HttpClient {
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request. Any HTTP status comes back as a response; only transport failures
    // (resolution, connect, TLS, time-out) are errors (HttpError with curl's description).
    // Headers go out in list order; an empty value is sent as an empty header. Thread-safe.
    Result<HttpResponse> send(std::string_view method, const std::string& url,
                              const HeaderList& headers, std::string_view body = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-encodes a URL query value.
std::string url_encode(std::string_view value);

}  // namespace qvdesk::dxtrade
