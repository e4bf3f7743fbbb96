#include "dxtrade/auth.hpp"

#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/terminal.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qvdesk::dxtrade {

namespace {

constexpr std::string_view k_json_content_type = "application/json; charset=UTF-8";
constexpr std::string_view k_accept_language = "en-US,en;q=0.9";
constexpr std::string_view k_accept_encoding = "gzip, deflate, br, zstd";

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_loopback_host(std::string_view host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
        return a == 127 && b < 256 && c < 256 && d < 256;
    return false;
}

// The host of an authority "user@host:port", "[v6]:port" or "host".
std::string_view authority_host(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    if (const auto colon = authority.find(':'); colon != std::string_view::npos)
        return authority.substr(0, colon);
    return authority;
}

}  // namespace

void CookieJar::merge_set_cookie(std::string_view header_value) {
    const std::string_view pair = header_value.substr(0, header_value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    entries_.insert_or_assign(std::string(trim(pair.substr(0, eq))),
                              std::string(trim(pair.substr(eq + 1))));
}

void CookieJar::merge_from_response(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers)
        if (iequals(name, "set-cookie")) merge_set_cookie(value);
}

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : entries_) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string trim_base_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url);
}

Status check_base_url(std::string_view base_url) {
    const auto sep = base_url.find("://");
    if (sep == std::string_view::npos || !iequals(base_url.substr(0, sep), "http")) return {};
    std::string_view rest = base_url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (is_loopback_host(authority_host(rest))) return {};
    return std::unexpected(Error::config(fmt::format(
        "base_url {} uses plain http, which would send the password unencrypted; use https "
        "(plain http is accepted only for loopback addresses)",
        base_url)));
}

HeaderList page_fetch_headers() {
    return {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
         "image/apng,*/*;q=0.8"},
        {"Accept-Language", std::string(k_accept_language)},
        {"Accept-Encoding", std::string(k_accept_encoding)},
        {"Sec-CH-UA", std::string(k_sec_ch_ua)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(k_sec_ch_ua_platform)},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

HeaderList login_headers(std::string_view base_url, std::string_view cookie) {
    return {
        {"Content-Type", std::string(k_json_content_type)},
        {"Accept", "*/*"},
        {"Accept-Language", std::string(k_accept_language)},
        {"Accept-Encoding", std::string(k_accept_encoding)},
        {"X-Requested-With", "XMLHttpRequest"},
        {"Sec-CH-UA", std::string(k_sec_ch_ua)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(k_sec_ch_ua_platform)},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", std::string(base_url)},
        {"Referer", std::string(base_url) + "/"},
        {"Cookie", std::string(cookie)},
    };
}

HeaderList switch_headers(std::string_view base_url, std::string_view csrf_token,
                          std::string_view cookie) {
    HeaderList headers = login_headers(base_url, cookie);
    const auto after = std::find_if(headers.begin(), headers.end(),
                                    [](const auto& h) { return h.first == "X-Requested-With"; });
    headers.insert(after + 1, {"X-CSRF-Token", std::string(csrf_token)});
    return headers;
}

HeaderList authenticated_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, std::string_view cookie) {
    return {
        {"Content-Type", std::string(k_json_content_type)},
        {"Accept", "*/*"},
        {"Accept-Language", std::string(k_accept_language)},
        {"Accept-Encoding", std::string(k_accept_encoding)},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", std::string(csrf_token)},
        {"X-Atmosphere-tracking-id", std::string(tracking_id)},
        {"Sec-CH-UA", std::string(k_sec_ch_ua)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(k_sec_ch_ua_platform)},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", std::string(base_url)},
        {"Referer", std::string(base_url) + "/"},
        {"Cookie", std::string(cookie)},
    };
}

std::string scrape_csrf(std::string_view html) {
    constexpr std::string_view name = R"(name="csrf")";
    constexpr std::string_view content = R"(content=")";
    const auto at = html.find(name);
    if (at == std::string_view::npos) return {};
    const auto start = html.find(content, at);
    if (start == std::string_view::npos) return {};
    const auto value = start + content.size();
    const auto end = html.find('"', value);
    if (end == std::string_view::npos) return {};
    return std::string(html.substr(value, end - value));
}

std::string login_body(std::string_view username, std::string_view password) {
    // Built by hand: the member order (password first) is part of what the platform sees.
    const auto quote = [](std::string_view text) {
        return nlohmann::json(std::string(text))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "{\"password\":" + quote(password) + ",\"username\":" + quote(username) + "}";
}

Result<LoginSession> login(HttpClient& client, std::string_view base_url,
                           std::string_view username, std::string_view password) {
    LoginSession session;
    const std::string base(base_url);

    auto page = client.send("GET", base, page_fetch_headers());
    if (!page) return std::unexpected(page.error());
    if (auto ok = page->check_status(); !ok) return std::unexpected(ok.error());
    session.jar.merge_from_response(*page);
    session.csrf_token = scrape_csrf(page->body);

    std::string body = login_body(username, password);
    auto answer = client.send("POST", base + "/api/auth/login",
                              login_headers(base, session.jar.to_header_string()), body);
    std::fill(body.begin(), body.end(), '\0');
    if (!answer) return std::unexpected(answer.error());
    if (auto ok = answer->check_status(); !ok) return std::unexpected(ok.error());
    session.jar.merge_from_response(*answer);
    if (auto ok = read_login_answer(answer->body); !ok) return std::unexpected(ok.error());
    return session;
}

Status read_login_answer(std::string_view body) {
    // The tree reader's nesting limit matters here: the failure text below writes the answer
    // back out, and writing recurses once per level.
    auto reply = json::parse_json_tree(body);
    if (!reply)
        return std::unexpected(Error::io(fmt::format("Failed to read JSON: {}", reply.error().payload())));
    static const nlohmann::json::json_pointer successful("/loginInfoTO/successful");
    const bool ok = reply->contains(successful) && reply->at(successful).is_boolean() &&
                    reply->at(successful).get<bool>();
    if (!ok) {
        return std::unexpected(Error::login_failed(fmt::format(
            "Login failed: {}",
            reply->dump(2, ' ', false, nlohmann::json::error_handler_t::replace))));
    }
    return {};
}

Result<long> switch_account(HttpClient& client, std::string_view base_url, std::string_view csrf_token,
                      std::string_view account_id, CookieJar& jar) {
    const std::string url =
        fmt::format("{}/api/accounts/switch?accountId={}", base_url, url_encode(account_id));
    auto answer = client.send("POST", url,
                              switch_headers(base_url, csrf_token, jar.to_header_string()), {});
    if (!answer) return std::unexpected(answer.error());
    jar.merge_from_response(*answer);
    if (answer->status >= 400) {
        // An unreadable body counts as empty.
        const std::string_view body = answer->body_error ? std::string_view() : answer->body;
        write_diagnostic_line(fmt::format("[auth] switch_account got {} for account {}: {}",
                                          answer->status, account_id, body));
    }
    return answer->status;
}

}  // namespace qvdesk::dxtrade
