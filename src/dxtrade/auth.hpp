#pragma once
// The DXtrade web session as the platform's browser client runs it: the cookie jar, the three
// Chrome header sets, the login (page fetch, CSRF scrape, JSON login) and the account switch.
// Nothing here locks: callers that share a jar guard it themselves.

#include <map>
#include <string>
#include <string_view>

#include "qvdesk/core/error.hpp"
#include "dxtrade/net/http.hpp"

namespace qvdesk::dxtrade {

inline constexpr std::string_view k_sec_ch_ua =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view k_sec_ch_ua_platform = R"("Linux")";

// Session cookies by name; attributes (domain, path, expiry, flags) are dropped on entry, so
// nothing ever expires or leaves the jar during a session. The values are zeroed when replaced
// and when the jar goes.
class CookieJar {
public:
    CookieJar() = default;
    CookieJar(const CookieJar&) = default;
    CookieJar(CookieJar&&) = default;
    CookieJar& operator=(const CookieJar&) = default;
    CookieJar& operator=(CookieJar&&) = default;
    ~CookieJar();

    // Takes every set-cookie header of the response (any letter case), in order.
    void merge_from_response(const HttpResponse& response);
    // One set-cookie value: "name=value; attributes". A value without "=" is ignored.
    void merge_set_cookie(std::string_view header_value);
    // "a=1; b=2"; empty for an empty jar.
    std::string to_header_string() const;

    const std::map<std::string, std::string>& entries() const noexcept { return entries_; }

private:
    std::map<std::string, std::string> entries_;
};

// The configured base_url as every request will use it: read once by libcurl's parser, it must
// be an absolute http or https URL with a host, without user name, password, query or
// fragment, and plain http only for a loopback host (the login sends the password). Returns it
// as libcurl writes it back, without any trailing "/"; ConfigError saying what is wrong
// otherwise (never repeating what may be a password).
[[nodiscard]] Result<std::string> parse_base_url(std::string_view base_url);

// The GET of base_url (no Cookie, no Referer).
HeaderList page_fetch_headers();
// The login POST; the Cookie value is the jar's header string (sent even when empty).
HeaderList login_headers(std::string_view base_url, std::string_view cookie);
// The login set with X-CSRF-Token right after X-Requested-With.
HeaderList switch_headers(std::string_view base_url, std::string_view csrf_token,
                          std::string_view cookie);
// The 16 pairs every authenticated REST request carries, in order.
HeaderList authenticated_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, std::string_view cookie);

// The content of the first content="…" at or after the first name="csrf"; empty when any of
// the searches fails.
std::string scrape_csrf(std::string_view html);

// {"password":…,"username":…}, compact.
std::string login_body(std::string_view username, std::string_view password);

struct LoginSession {
    std::string csrf_token;
    CookieJar jar;
};

// Page fetch, CSRF scrape and login POST. HttpError for transport and status failures,
// IoError "Failed to read JSON: {}" for a non-JSON answer, LoginFailed "Login failed: {}"
// with the answer as pretty JSON unless /loginInfoTO/successful is the boolean true.
[[nodiscard]] Result<LoginSession> login(HttpClient& client, std::string_view base_url,
                                         std::string_view username, std::string_view password);

// The login answer's body: success when /loginInfoTO/successful is the boolean true. IoError
// "Failed to read JSON: {}" when it is not JSON (or nests deeper than 128 levels), LoginFailed
// "Login failed: {}" with the answer as pretty JSON otherwise.
[[nodiscard]] Status read_login_answer(std::string_view body);

// POST {base_url}/api/accounts/switch?accountId=…, merging the answer's cookies into jar; the
// answer's status. A status of 400 or more writes "[auth] switch_account got {} for account
// {}: {}" to stderr and still succeeds; only a transport failure is an error (HttpError).
[[nodiscard]] Result<long> switch_account(HttpClient& client, std::string_view base_url,
                                          std::string_view csrf_token,
                                          std::string_view account_id, CookieJar& jar);

}  // namespace qvdesk::dxtrade
