#include "dxtrade/net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dxtrade/net/curl_rules.hpp"
#include "dxtrade/net/tls_roots.hpp"

namespace qvdesk::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* k_user_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";
constexpr int k_max_redirects = 5;
// Idle easy handles kept for reuse; each keeps its own live connections.
constexpr std::size_t k_max_idle_handles = 8;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libcurl reads it once, here, and would then write every TLS session's secrets into
        // the file it names.
        ::unsetenv("SSLKEYLOGFILE");
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void wipe(std::string& text) noexcept {
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// The header lines carry the session's cookie and CSRF token: zeroed before they are freed.
struct SlistDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* node = list; node != nullptr; node = node->next)
            ::explicit_bzero(node->data, std::strlen(node->data));
        curl_slist_free_all(list);
    }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Clears the options (they point at one request's buffers) but keeps the live connections.
// curl_easy_reset forgets the list that CURLOPT_COOKIEFILE keeps without freeing it (libcurl
// 7.88): clearing the option first frees it; the cookies themselves stay in the share.
void reset_options(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
    curl_easy_reset(curl);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Scheme, host and port (the scheme's default when none is written), in lower case. Empty
// when the URL does not parse.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    friend bool operator==(const Origin&, const Origin&) = default;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Origin origin_of(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) return {};
    return {parts->scheme, lower(parts->host), parts->port};
}

// What the callbacks of one request (one hop of a redirect chain) collect.
struct Exchange {
    HeaderBlock block;
    std::string body;
    std::size_t header_bytes = 0;  // of the answer being read

    // The no-progress limit. Its clock starts once the connection is up (the connect time-out
    // covers what comes before) and restarts whenever a byte moves either way.
    std::chrono::milliseconds stall_limit{};
    Clock::time_point last_moved{};
    // The overall deadline of the request and its redirects.
    Clock::time_point deadline{};
    bool connected = false;
    bool stalled = false;
    bool overdue = false;
    std::optional<std::string> too_large;  // which part passed its cap
    curl_off_t down = 0;
    curl_off_t up = 0;

    void moved() { last_moved = Clock::now(); }
};

std::string size_text(std::size_t bytes) {
    if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} KiB", bytes >> 10);
}

// A short count ends the transfer (CURLE_WRITE_ERROR).
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->moved();
    const std::string_view line(data, size * count);
    // Each answer (a 100 Continue, then the final one) has a header block of its own.
    if (line.starts_with("HTTP/")) exchange->header_bytes = 0;
    exchange->header_bytes += line.size();
    if (exchange->header_bytes > k_max_header_bytes) {
        exchange->too_large = "the header block passed " + size_text(k_max_header_bytes);
        return 0;
    }
    exchange->block.take_line(line);
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->moved();
    if (size * count > k_max_body_bytes - exchange->body.size()) {
        exchange->too_large = "the body passed " + size_text(k_max_body_bytes);
        return 0;
    }
    exchange->body.append(data, size * count);
    return size * count;
}

// Called once the connection (TLS included) is up, right before the request goes out.
int on_connected(void* user, char*, char*, int, int) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->connected = true;
    exchange->moved();
    return CURL_PREREQFUNC_OK;
}

// curl calls this often while data moves and about once a second while nothing does.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* exchange = static_cast<Exchange*>(user);
    if (down != exchange->down || up != exchange->up) {
        exchange->down = down;
        exchange->up = up;
        exchange->moved();
    }
    const Clock::time_point now = Clock::now();
    if (now >= exchange->deadline) {
        exchange->overdue = true;
        return 1;  // ends the transfer
    }
    if (exchange->connected && now - exchange->last_moved >= exchange->stall_limit) {
        exchange->stalled = true;
        return 1;
    }
    return 0;
}

// Called on every new TLS context, before the handshake: the name is checked by OpenSSL
// against the subject alternative names only, never the common name (curl's own check, which
// still runs, would fall back to it).
CURLcode on_tls_context(CURL*, void* context, void* user) {
    const std::string& host = *static_cast<const std::string*>(user);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(context));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
    in_addr v4{};
    const bool ip = bracketed || ::inet_pton(AF_INET, bare.c_str(), &v4) == 1;
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size());
    return set == 1 ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

}  // namespace

void detail::set_connection_rules(CURL* curl, const std::string& host, const curl_blob& roots) {
    // Only the given roots: no CA file or directory, whatever the build's defaults are.
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &host);
    // Proxies come from the environment (http_proxy, https_proxy, ALL_PROXY, NO_PROXY). A
    // loopback platform is this machine: no proxy in between. Elsewhere a proxy only ever sees
    // a CONNECT, so it can read nothing that plain http would have shown it.
    if (is_loopback_host(host)) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        // The proxy's own answer to CONNECT is never taken for the platform's.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
}

std::string detail::name_mismatch_note(CURL* curl, std::string_view host) {
    long verified = X509_V_OK;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verified);
    if (verified != X509_V_ERR_HOSTNAME_MISMATCH && verified != X509_V_ERR_IP_ADDRESS_MISMATCH)
        return {};
    return fmt::format(" (the certificate's subject alternative names do not name {})", host);
}

namespace {

std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
    return fmt::format("{} milliseconds", limit.count());
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return iequals(header.first, name); });
}

bool holds_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a redirect chain.
struct Hop {
    std::string method;
    std::string url;
    HeaderList headers;
    std::string_view body;
    Clock::time_point deadline;  // of the whole chain
    Delivery delivery = Delivery::repeatable;
};

struct HopResult {
    HttpResponse response;
    std::optional<std::string> location;  // absolute target of a redirect answer
};

}  // namespace

// curl hands over the headers of every answer it reads (100 Continue included): a status line
// starts a new block, so only the final answer's headers are left at the end.
void HeaderBlock::take_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        headers.clear();
        done = false;
        code = 0;
        if (const size_t space = line.find(' '); space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            std::from_chars(rest.data(), rest.data() + rest.size(), code);
        }
        return;
    }
    if (trim(line).empty()) {
        if (code >= 200) done = true;
        return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: the continuation belongs to the previous header.
        if (!headers.empty()) {
            std::string& value = headers.back().second;
            value += ' ';
            value += trim(line);
        }
        return;
    }
    line = trim(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
}

Status HttpResponse::check_status() const {
    if (status >= 400)
        return std::unexpected(http_status_error(status, url, body_error ? std::string() : body));
    if (body_error) return std::unexpected(Error::io(*body_error));
    return {};
}

struct HttpClient::Impl {
    std::string roots_pem;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds stall_timeout;
    std::chrono::milliseconds exchange_timeout;
    CURLSH* share = nullptr;
    // One lock per kind of shared data (cookies, DNS, TLS sessions), as curl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<EasyHandle> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    explicit Impl(HttpClientOptions options)
        : roots_pem(options.roots_pem.empty() ? std::string(builtin_roots_pem())
                                              : std::move(options.roots_pem)),
          connect_timeout(options.connect_timeout),
          stall_timeout(options.stall_timeout),
          exchange_timeout(options.exchange_timeout) {
        global_init_once();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // The client's own cookie store, apart from the session's jar.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Connections are not shared: curl documents the shared connection cache as unsafe
        // across concurrent threads. Each pooled handle keeps its own.
    }

    ~Impl() {
        idle.clear();  // handles must leave the share before it goes
        curl_share_cleanup(share);
    }

    // A handle for one call on one thread, reused from the pool when one is idle.
    EasyHandle acquire() {
        {
            std::lock_guard guard(idle_mutex);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    void release(EasyHandle handle) {
        reset_options(handle.get());
        std::lock_guard guard(idle_mutex);
        if (idle.size() < k_max_idle_handles) idle.push_back(std::move(handle));
    }

    [[nodiscard]] Result<HopResult> perform(CURL* curl, const Hop& hop);
};

Result<HopResult> HttpClient::Impl::perform(CURL* curl, const Hop& hop) {
    reset_options(curl);  // an earlier hop's options point at its buffers

    Slist list;
    const auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : hop.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        append(line);
        wipe(line);
    }
    // Keep curl from adding headers of its own that would change the browser's set.
    const bool sends_body = hop.method == "POST" || hop.method == "PUT" || !hop.body.empty();
    append("Expect:");
    if (!has_header(hop.headers, "Accept")) append("Accept:");
    if (!has_header(hop.headers, "Accept-Encoding")) append("Accept-Encoding:");
    if (sends_body && !has_header(hop.headers, "Content-Type")) append("Content-Type:");

    Exchange exchange;
    exchange.stall_limit = stall_timeout;
    exchange.deadline = hop.deadline;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_blob roots{roots_pem.data(), roots_pem.size(), CURL_BLOB_NOCOPY};
    const Origin target = origin_of(hop.url);

    curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by send(), which checks each target first.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, k_user_agent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
    // "" = every encoding curl can decode; our own Accept-Encoding header still wins on the wire.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Switches the cookie engine on; the cookies themselves live in the share.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    detail::set_connection_rules(curl, target.host, roots);
    const bool once = hop.delivery == Delivery::at_most_once;
    if (once) {
        // On a reused connection that turns out dead libcurl sends the request again, silently,
        // POST too; a connection of its own is never retried.
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }

    if (hop.method == "GET" && hop.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (hop.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        if (sends_body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(hop.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body.data());
        }
    }

    const CURLcode code = curl_easy_perform(curl);
    HopResult result;
    if (code != CURLE_OK) {
        std::string description;
        if (exchange.too_large) {
            description = "answer too large: " + *exchange.too_large;
        } else if (exchange.overdue) {
            description =
                fmt::format("Operation timed out: the exchange took longer than {} in all",
                            duration_text(exchange_timeout));
        } else if (exchange.stalled) {
            description = fmt::format("Operation timed out: nothing sent or received for {}",
                                      duration_text(stall_timeout));
        } else {
            description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
            description += detail::name_mismatch_note(curl, target.host);
        }
        // Without a whole header block there is no answer, only a transport failure. Once the
        // connection was up, a request sent at most once may have reached the server all the
        // same: that is no error but an unanswered request.
        if (!exchange.block.done) {
            if (!(once && exchange.connected))
                return std::unexpected(http_transport_error(description));
            result.response.url = hop.url;
            result.response.body_error = std::move(description);
            return result;
        }
        result.response.body_error = std::move(description);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.response.status);
    if (result.response.status == 0) result.response.status = exchange.block.code;
    const char* final_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
    result.response.url = final_url != nullptr ? final_url : hop.url;
    result.response.headers = std::move(exchange.block.headers);
    result.response.body = std::move(exchange.body);
    if (!result.response.body_error && !once && is_redirect(result.response.status)) {
        const char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr) result.location = location;
    }
    return result;
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(std::string_view method, const std::string& url,
                                      const HeaderList& headers, std::string_view body,
                                      Delivery delivery) {
    // A line break would let a server-supplied value (cookie, CSRF token) inject headers.
    for (const auto& [name, value] : headers) {
        if (holds_line_break(name) || holds_line_break(value) || name.empty())
            return std::unexpected(http_transport_error(
                fmt::format("header \"{}\" is empty or holds a line break", name)));
    }

    EasyHandle handle = impl_->acquire();
    if (!handle) return std::unexpected(http_transport_error("curl_easy_init failed"));

    Hop hop{std::string(method), url, headers, body, Clock::now() + impl_->exchange_timeout,
            delivery};
    const Origin first = origin_of(url);
    Result<HttpResponse> outcome;
    for (int redirects = 0;; ++redirects) {
        auto result = impl_->perform(handle.get(), hop);
        if (!result) {
            outcome = std::unexpected(std::move(result).error());
            break;
        }
        if (!result->location) {
            outcome = std::move(result->response);
            break;
        }
        if (redirects == k_max_redirects) {
            outcome = std::unexpected(http_transport_error(
                fmt::format("Maximum ({}) redirects followed", k_max_redirects)));
            break;
        }
        const std::string& target = *result->location;
        const Origin from = origin_of(hop.url);
        const Origin to = origin_of(target);
        // The password and other bodies stay with their origin, and nothing that started on
        // TLS goes on without it.
        std::optional<std::string> refused;
        if (to.scheme != "http" && to.scheme != "https") {
            refused = "to a URL that is not http or https";
        } else if (from.scheme == "https" && to.scheme != "https") {
            refused = "from https to plain http";
        } else if (!hop.body.empty() && to != from) {
            refused = "of a request with a body to another origin";
        }
        if (refused) {
            outcome = std::unexpected(http_transport_error(
                fmt::format("Refused to follow the redirect {}: {}", *refused, target)));
            break;
        }
        // As browsers do: 303 turns any request but HEAD into a GET, 301 and 302 a POST.
        const long status = result->response.status;
        if ((status == 303 && hop.method != "HEAD") ||
            ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body = {};
        }
        // The session's own credentials go only where the request was addressed to.
        if (to != first) {
            std::erase_if(hop.headers, [](const auto& header) {
                return iequals(header.first, "Cookie") || iequals(header.first, "Authorization");
            });
        }
        hop.url = target;
    }
    impl_->release(std::move(handle));
    for (auto& header : hop.headers) wipe(header.second);
    return outcome;
}

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

std::expected<UrlParts, std::string> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return std::unexpected("out of memory");
    const std::string owned(text);
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), 0);
        code != CURLUE_OK)
        return std::unexpected(curl_url_strerror(code));
    const auto part = [&](CURLUPart which, unsigned int flags = 0) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(parsed.get(), which, &value, flags) == CURLUE_OK && value != nullptr)
            out = value;
        curl_free(value);
        return out;
    };
    UrlParts parts;
    parts.url = part(CURLUPART_URL);
    parts.scheme = lower(part(CURLUPART_SCHEME));
    parts.user = part(CURLUPART_USER);
    parts.password = part(CURLUPART_PASSWORD);
    parts.options = part(CURLUPART_OPTIONS);
    parts.host = part(CURLUPART_HOST);
    parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.query = part(CURLUPART_QUERY);
    parts.fragment = part(CURLUPART_FRAGMENT);
    return parts;
}

bool is_loopback_host(std::string_view host) {
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
        return a == 127 && b < 256 && c < 256 && d < 256;
    return false;
}

std::string url_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size() * 3);
    for (const unsigned char c : value) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace qvdesk::dxtrade
