#pragma once
// The header sets that the platform's own web page sends from Chrome, written out by hand: our
// requests must carry the same, name for name and in this order.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvdesk::test {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline const std::string k_chrome_sec_ch_ua =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// Loading the page from the address bar.
inline HeaderPairs expected_page_headers() {
    return {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
         "*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", k_chrome_sec_ch_ua},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

// What a request from the page carries besides the common set; each line only when given.
// Each member defaults, so a call names only the headers it adds.
struct XhrExtras {
    std::optional<std::string> csrf{};      // X-CSRF-Token
    std::optional<std::string> tracking{};  // X-Atmosphere-tracking-id
    std::optional<std::string> cookie{};    // Cookie, last
};

// A request from the page at `base` to its own origin (login, switch, the REST calls).
inline HeaderPairs expected_xhr_headers(const std::string& base, const XhrExtras& extras = {}) {
    HeaderPairs headers = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
    };
    if (extras.csrf) headers.emplace_back("X-CSRF-Token", *extras.csrf);
    if (extras.tracking) headers.emplace_back("X-Atmosphere-tracking-id", *extras.tracking);
    const HeaderPairs rest = {
        {"Sec-CH-UA", k_chrome_sec_ch_ua},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", base},
        {"Referer", base + "/"},
    };
    headers.insert(headers.end(), rest.begin(), rest.end());
    if (extras.cookie) headers.emplace_back("Cookie", *extras.cookie);
    return headers;
}

}  // namespace qvdesk::test
