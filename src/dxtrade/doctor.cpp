/*
 * Tries out a configuration step by step and reports each finding to the sink as a pass or a fail
 * with a detail text. The steps are base URL, certificate, login page, keyring, login, push
 * channel and account, and later ones use what earlier ones produced. A failure ends the run,
 * except on the login page, where the keyring is still checked before the run stops. A
 * configuration marked untrusted stops it before any credential is read.
 */
#include "dxtrade/doctor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dxtrade/auth.hpp"
#include "dxtrade/net/certificate.hpp"
#include "dxtrade/net/http.hpp"
#include "dxtrade/push_channel.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::dxtrade {

namespace {

std::string utc_date(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fails when the year does not fit in tm, and the text is then "?". Second 0 gives
    // "1970-01-01 00:00 UTC", 20 characters, which fits the buffer.
    if (::gmtime_r(&time, &tm) == nullptr) return "?";
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", &tm);
    return std::string(buffer, length);
}

// Error texts may hold the platform's answer as indented JSON: one line for a check result.
std::string one_line(std::string text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space) {
            // A run of blanks is only remembered here and written as one space when the next
            // visible character comes, so blanks at either end vanish. An indented object holding
            // "a": 1 comes out as { "a": 1 }.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Reads an entry without letting its value out: only whether it is there. A missing entry
// fails with the store's own words for it, as any other failure does with its own.
[[nodiscard]] Result<Secret> read_entry(std::string_view name) {
    auto secret = get_entry(name).get_secret();
    // There are two levels: the outer result fails when the store reports an error, and the inner
    // optional is empty when there is no such entry. Both must be checked before the double
    // dereference below.
    if (!secret) return std::unexpected(secret.error());
    if (!*secret) return std::unexpected(Error::config(missing_entry_text()));
    return std::move(**secret);
}

}  // namespace

void run_checks(const Config& config, const CheckSink& sink, const DoctorOptions& options) {
    const auto fail = [&](std::string name, std::string detail) {
        sink({false, std::move(name), std::move(detail)});
    };
    const auto pass = [&](std::string name, std::string detail) {
        sink({true, std::move(name), std::move(detail)});
    };

    // The URL as the session would use it; what it says of a bad one never repeats a password.
    auto checked = parse_base_url(config.broker.base_url);
    if (!checked) {
        fail("base_url", checked.error().payload());
        return;
    }
    const std::string& base_url = *checked;
    pass("base_url", base_url);

    const HttpClientOptions transport{.roots_pem = options.roots_pem,
                                      .connect_timeout = options.connect_timeout,
                                      .stall_timeout = options.stall_timeout};
    if (base_url.starts_with("https://")) {
        auto certificate = check_certificate(base_url, transport);
        if (!certificate) {
            const CertificateProblem& why = certificate.error();
            fail("certificate",
                 fmt::format("{}; {}", why.text,
                             why.reached ? "the platform's certificate must be valid for its "
                                           "host and trusted by the built-in roots"
                                         : "is the platform reachable at base_url?"));
            return;
        }
        const std::int64_t left = certificate->not_after - static_cast<std::int64_t>(std::time(nullptr));
        // The division drops part days: 129600 seconds left, a day and a half, print as 1.
        pass("certificate", fmt::format("valid until {} (in {} days)",
                                        utc_date(certificate->not_after), left / 86'400));
    } else {
        pass("certificate", "none: plain http on a loopback address");
    }

    HttpClient client(transport);
    // A page failure does not return at once, so that a keyring problem shows up in the same run;
    // page_ok then stops it before the login.
    bool page_ok = false;
    if (auto page = client.send("GET", base_url, page_fetch_headers()); !page) {
        fail("login page", fmt::format("{}; is the platform reachable at base_url?",
                                       page.error().payload()));
    } else if (auto status = page->check_status(); !status) {
        fail("login page", one_line(status.error().payload()));
    } else if (scrape_csrf(page->body).empty()) {
        fail("login page", fmt::format("HTTP {}, but no CSRF token (<meta name=\"csrf\" ...>) in "
                                       "it; is base_url the platform's login page?",
                                       page->status));
    } else {
        pass("login page", fmt::format("HTTP {}, CSRF token found", page->status));
        page_ok = true;
    }

    // As a session would: no password goes to a base_url that another user could have set.
    if (config.untrusted) {
        fail("login", fmt::format("not tried: {}", *config.untrusted));
        return;
    }
    auto username = read_entry("username");
    auto password = read_entry("password");
    // Both entries are read before either is judged, but one result covers both: with both
    // missing, only username is named.
    if (!username || !password) {
        const char* missing = !username ? "username" : "password";
        const Error& error = !username ? username.error() : password.error();
        fail("keyring", fmt::format("no {} entry ({}); run `qvdesk-cli login` to store the user "
                                    "name and password (kernel keyring entries do not survive a "
                                    "reboot)",
                                    missing, error.payload()));
        return;
    }
    pass("keyring", "username and password entries found (service qvdesk)");
    if (!page_ok) return;

    // login makes its own page fetch and fills its own jar; no cookie or token from the page
    // request above is passed to it.
    auto session = login(client, base_url, username->reveal(), password->reveal());
    // The password is not needed after the login, so it is wiped before the branch, whether the
    // login worked or not.
    password->wipe();
    if (!session) {
        // Only an answer that did not confirm the login earns the hint about credentials; a
        // transport or status error says nothing about them.
        const bool refused = session.error().kind() == ErrorKind::LoginFailed;
        fail("login", fmt::format("{}{}", one_line(session.error().to_string()),
                                  refused ? "; run `qvdesk-cli login` with the right user name "
                                            "and password"
                                          : ""));
        return;
    }
    pass("login", "accepted");

    PushChannelOptions push;
    push.phase1 = options.accounts_wait;
    push.phase2 = options.after_accounts_wait;
    push.collection_read_timeout = options.accounts_wait;
    push.connect_timeout = options.connect_timeout;
    push.roots_pem = options.roots_pem;
    auto channel = handshake(base_url, session->jar.to_header_string(), push);
    if (!channel) {
        fail("push channel", one_line(channel.error().to_string()));
        return;
    }
    close_socket(*channel->socket);
    const AppState& state = channel->state;
    // The handshake can succeed without any account having arrived, so an empty list is a failure
    // of its own. The wait is divided as an integer: a count of 2500 prints as 2 s.
    if (state.accounts.empty()) {
        fail("push channel", fmt::format("opened, but no accounts came within {} s",
                                         options.accounts_wait.count() / 1000));
        return;
    }
    pass("push channel", fmt::format("opened; {} account{}", state.accounts.size(),
                                     state.accounts.size() == 1 ? "" : "s"));

    const auto& wanted = config.account.id;
    const auto found = std::find_if(state.accounts.begin(), state.accounts.end(),
                                    [&](const Account& a) { return wanted && a.id == *wanted; });
    // A configured id never falls back to the current account: with accounts A and B, a wanted C
    // leaves this null. Without a configured id the search matches nothing and the current account
    // is used, if the platform named one.
    const Account* selected = found != state.accounts.end() ? &*found
                              : (!wanted && state.current_account) ? &*state.current_account
                                                                   : nullptr;
    if (wanted && !selected) {
        std::string ids;
        for (const Account& a : state.accounts) ids += (ids.empty() ? "" : ", ") + a.id;
        fail("account", fmt::format("[account] id {} is not among the platform's accounts ({}); "
                                    "set id to one of them",
                                    *wanted, ids));
    } else if (!selected) {
        fail("account", "the platform named no current account; set id in [account]");
    } else if (selected->paperMoney != true && !config.account.allow_live) {
        // Only a paperMoney equal to true counts as paper; any other state is taken as live and
        // needs allow_live.
        fail("account", fmt::format("{} is a live account, which a session refuses; set "
                                    "allow_live = true in [account] to use it",
                                    selected->id));
    } else {
        pass("account", fmt::format("{} ({}{})", selected->id,
                                    selected->paperMoney == true ? "paper" : "live",
                                    wanted ? "" : "; [account] id is not set, so the current one is used"));
    }
}

}  // namespace qvdesk::dxtrade
