/*
 * Signs in to the platform over HTTP and keeps the session's cookies. login fetches the page,
 * collects its cookies and CSRF token, posts the credentials with those cookies and lets
 * read_login_answer decide from the body whether they were accepted. The resulting token and jar
 * supply what switch_headers and authenticated_headers need for later requests. Paths are joined
 * onto base_url as plain text, so it should first have gone through parse_base_url, which strips
 * trailing slashes and refuses unusable URLs.
 */
#include "dxtrade/auth.hpp"

#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/terminal.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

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
    // The sizes are compared first because std::equal reads b for the full length of a. The casts
    // matter since std::tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

CookieJar::~CookieJar() {
    for (auto& entry : entries_) ::explicit_bzero(entry.second.data(), entry.second.size());
}

void CookieJar::merge_set_cookie(std::string_view header_value) {
    // Cuts the attributes, then splits at the first "=" only: "sid=a=b; Path=/" stores sid as
    // "a=b", and "sid=" stores an empty value instead of removing the cookie.
    const std::string_view pair = header_value.substr(0, header_value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    // A new name gets an empty string here, so the wipe below covers zero bytes. For a known name
    // the wipe has to come before the assignment, which may free the old buffer or overwrite only
    // its start.
    std::string& value = entries_[std::string(trim(pair.substr(0, eq)))];
    ::explicit_bzero(value.data(), value.size());
    value = trim(pair.substr(eq + 1));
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

Result<std::string> parse_base_url(std::string_view base_url) {
    const auto refuse = [](std::string why) {
        return std::unexpected(Error::config(std::move(why)));
    };
    auto url = parse_url(base_url);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
        // Puts only the parse error, the missing host or the scheme into the text, not the URL
        // itself, because credentials in it have not been ruled out yet.
        return refuse(fmt::format(
            "base_url is not an absolute http or https URL with a host, such as "
            "https://trade.example.com ({})",
            !url ? url.error() : url->host.empty() ? std::string("no host")
                                                  : "scheme " + url->scheme));
    }
    // Has to precede the checks below, whose messages print the URL.
    if (!url->user.empty() || !url->password.empty() || !url->options.empty()) {
        return refuse(
            "base_url holds a user name or password, which would go out with every request and "
            "every line that shows the URL: remove them from it (keep only scheme, host, port "
            "and path) and store the credentials with `qvdesk-cli login`");
    }
    if (!url->query.empty() || !url->fragment.empty()) {
        return refuse(fmt::format("base_url {} has a query or fragment: give only scheme, host, "
                                  "port and path",
                                  url->url));
    }
    std::string_view normal = url->url;
    while (!normal.empty() && normal.back() == '/') normal.remove_suffix(1);
    if (url->scheme == "http" && !is_loopback_host(url->host)) {
        return refuse(fmt::format(
            "base_url {} uses plain http, which would send the password unencrypted; use https "
            "(plain http is accepted only for loopback addresses)",
            normal));
    }
    return std::string(normal);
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
    // Referer adds its own slash and Origin has none, so base_url must come without a trailing
    // one.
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
    // login_headers must keep its X-Requested-With pair: `after + 1` is only valid when the search
    // finds it.
    const auto after = std::find_if(headers.begin(), headers.end(),
                                    [](const auto& h) { return h.first == "X-Requested-With"; });
    headers.insert(after + 1, {"X-CSRF-Token", std::string(csrf_token)});
    return headers;
}

HeaderList authenticated_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, std::string_view cookie) {
    // A separate list, not built from login_headers: a change to the pairs they share has to be
    // made in both.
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
    // The search runs forward from the name, so name="csrf" content="abc" yields abc, while a
    // content attribute written before the name is passed over. The value is returned as it stands
    // in the page, without decoding HTML entities, and an empty one looks the same to the caller
    // as a missing one.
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
        // dump adds the quotes and escapes, so a quote or backslash in a password cannot break the
        // object. With `replace`, bytes that are not UTF-8 become U+FFFD where the default handler
        // would throw.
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
    // The token is only handed back in the session and the login POST does not send it, so a page
    // without one does not stop the login.
    session.csrf_token = scrape_csrf(page->body);

    std::string body = login_body(username, password);
    auto answer = client.send("POST", base + "/api/auth/login",
                              login_headers(base, session.jar.to_header_string()), body);
    std::fill(body.begin(), body.end(), '\0');
    if (!answer) return std::unexpected(answer.error());
    if (auto ok = answer->check_status(); !ok) return std::unexpected(ok.error());
    session.jar.merge_from_response(*answer);
    // A good HTTP status is not enough: the body decides whether the login was accepted.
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
    // The order of the tests matters: `contains` keeps `at` from throwing on a missing member, and
    // is_boolean keeps `get` from throwing on another type. A "true" in quotes or a 1 therefore
    // counts as a failed login.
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
    // The id is encoded so that a character such as "&" or a space stays part of the accountId
    // value.
    const std::string url =
        fmt::format("{}/api/accounts/switch?accountId={}", base_url, url_encode(account_id));
    auto answer = client.send("POST", url,
                              switch_headers(base_url, csrf_token, jar.to_header_string()), {});
    if (!answer) return std::unexpected(answer.error());
    // Runs before the status is looked at, so cookies that come with a refusal are kept too.
    jar.merge_from_response(*answer);
    if (answer->status >= 400) {
        // An unreadable body counts as empty.
        const std::string_view body = answer->body_error ? std::string_view() : answer->body;
        write_diagnostic_line(fmt::format("[auth] switch_account got {} for account {}: {}",
                                          answer->status, account_id, body));
    }
    // A result therefore does not mean the account was switched: the caller has to look at the
    // status.
    return answer->status;
}

}  // namespace qvdesk::dxtrade
