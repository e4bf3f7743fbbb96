#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "dxtrade/tls_roots.hpp"

namespace qvdesk::dxtrade {

namespace {

constexpr const char* k_user_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";
constexpr long k_max_redirects = 5;
constexpr long k_connect_timeout_ms = 30'000;
// Idle easy handles kept for reuse; each keeps its own live connections.
constexpr std::size_t k_max_idle_handles = 8;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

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

struct Exchange {
    HeaderList headers;
    std::string body;
};

// curl reports the headers of every hop (redirects, 100 Continue): a status line starts a new
// response, so only the final one's headers are left at the end.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        exchange->headers.clear();
        return length;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Obsolete line folding: the continuation belongs to the previous header.
        if (!exchange->headers.empty()) {
            std::string& value = exchange->headers.back().second;
            value += ' ';
            value += trim(line);
        }
        return length;
    }
    line = trim(line);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return length;
    exchange->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return iequals(header.first, name); });
}

bool holds_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

Status HttpResponse::check_status() const {
    if (status >= 400) return std::unexpected(http_status_error(status, url, body));
    return {};
}

struct HttpClient::Impl {
    std::string roots_pem;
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

    explicit Impl(std::string roots) : roots_pem(std::move(roots)) {
        global_init_once();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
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

    // Resets the options (they point at per-call buffers) but keeps the live connections.
    void release(EasyHandle handle) {
        curl_easy_reset(handle.get());
        std::lock_guard guard(idle_mutex);
        if (idle.size() < k_max_idle_handles) idle.push_back(std::move(handle));
    }
};

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(options.roots_pem.empty()
                                       ? std::string(builtin_roots_pem())
                                       : std::move(options.roots_pem))) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(std::string_view method, const std::string& url,
                                      const HeaderList& headers, std::string_view body) {
    // A line break would let a server-supplied value (cookie, CSRF token) inject headers.
    for (const auto& [name, value] : headers) {
        if (holds_line_break(name) || holds_line_break(value) || name.empty())
            return std::unexpected(http_transport_error(
                fmt::format("header \"{}\" is empty or holds a line break", name)));
    }

    EasyHandle handle = impl_->acquire();
    if (!handle) return std::unexpected(http_transport_error("curl_easy_init failed"));
    CURL* curl = handle.get();

    Slist list;
    const auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : headers) {
        // "Name;" is curl's way to send a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Keep curl from adding headers of its own that would change the browser's set.
    const bool sends_body = method == "POST" || method == "PUT" || !body.empty();
    append("Expect:");
    if (!has_header(headers, "Accept")) append("Accept:");
    if (!has_header(headers, "Accept-Encoding")) append("Accept-Encoding:");
    if (sends_body && !has_header(headers, "Content-Type")) append("Content-Type:");

    Exchange exchange;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_blob roots{impl_->roots_pem.data(), impl_->roots_pem.size(), CURL_BLOB_NOCOPY};
    const std::string method_text(method);

    curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, k_user_agent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, k_max_redirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, k_connect_timeout_ms);
    // "" = every encoding curl can decode; our own Accept-Encoding header still wins on the wire.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // The client's own cookie store, apart from the session's jar (shared via the CURLSH).
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Only the built-in roots: no CA file or directory, whatever the build's defaults are.
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

    if (method == "GET" && body.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        // POST keeps curl's own method handling so redirects behave as in a browser.
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
        if (sends_body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        }
    }

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        impl_->release(std::move(handle));
        return std::unexpected(http_transport_error(description));
    }

    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    const char* final_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
    response.url = final_url != nullptr ? final_url : url;
    response.headers = std::move(exchange.headers);
    response.body = std::move(exchange.body);
    impl_->release(std::move(handle));
    return response;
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
