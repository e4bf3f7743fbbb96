// The DXtrade checks of doctor: the certificate check against scripted TLS peers, and the whole
// chain against the simulator over TLS, in a private keyring.

#include "dxtrade/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dxtrade/loopback_server.hpp"
#include "dxtrade/net/certificate.hpp"
#include "qvdesk/core/keyring.hpp"
#include "sim/dxtrade_server.hpp"
#include "support/namespaces.hpp"

namespace qvdesk::dxtrade {
namespace {

using ::testing::HasSubstr;

DoctorOptions quick(std::string roots) {
    DoctorOptions options;
    options.roots_pem = std::move(roots);
    options.connect_timeout = std::chrono::seconds(5);
    options.stall_timeout = std::chrono::seconds(5);
    options.accounts_wait = std::chrono::seconds(5);
    return options;
}

HttpClientOptions quick_tls(std::string roots) {
    return {.roots_pem = std::move(roots),
            .connect_timeout = std::chrono::seconds(5),
            .stall_timeout = std::chrono::seconds(5)};
}

TEST(DoctorCertificate, TellsValidFromExpiredUntrustedAndMisnamed) {
    const test::TestCert other = test::TestCert::make("IP:127.0.0.1");
    const struct {
        const char* name;
        test::TestCert served;
        bool trust_served;  // else trust `other` only
        const char* fails_with;  // nullptr: valid
        const char* host = "127.0.0.1";
    } cases[] = {
        {"valid for a day", test::TestCert::make("IP:127.0.0.1"), true, nullptr},
        {"expired an hour ago",
         test::TestCert::make("IP:127.0.0.1", "qvdesk test", -7200, -3600), true,
         "certificate has expired"},
        {"not signed by a trusted root", test::TestCert::make("IP:127.0.0.1"), false,
         "SSL certificate problem"},
        {"for another host", test::TestCert::make("DNS:other.example"), true,
         "127.0.0.1"},
        // The session's requests would refuse it: so must doctor.
        {"naming its host only in the common name", test::TestCert::make("", "localhost"), true,
         "(the certificate's subject alternative names do not name localhost)", "localhost"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::LoopbackServer server([](test::Conn&) {}, row.served.server_context);
        const auto result = check_certificate(
            server.url("https", row.host),
            quick_tls(row.trust_served ? row.served.cert_pem : other.cert_pem));
        if (!row.fails_with) {
            ASSERT_TRUE(result) << result.error().text;
            const std::int64_t left = result->not_after - std::time(nullptr);
            EXPECT_GT(left, 23 * 3600);
            EXPECT_LE(left, 24 * 3600);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().reached);
            EXPECT_THAT(result.error().text, HasSubstr(row.fails_with));
        }
    }

    // A closed port is no certificate problem: the advice must not send the user there.
    std::string closed;
    {
        test::LoopbackServer gone([](test::Conn&) {});
        closed = gone.url("https");
    }
    const auto refused = check_certificate(closed, quick_tls(""));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().reached);
}

struct Line {
    bool ok;
    std::string name;
    std::string detail;
};

std::vector<Line> checks(const Config& config, const DoctorOptions& options) {
    std::vector<Line> out;
    run_checks(config, [&](const CheckResult& r) { out.push_back({r.ok, r.name, r.detail}); },
               options);
    return out;
}

std::vector<std::string> names(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& line : lines) out.push_back((line.ok ? "ok " : "FAIL ") + line.name);
    return out;
}

// The whole chain over TLS: a session that works passes every check; a wrong password and an
// account the platform does not have each fail their check, and no secret is ever shown.
TEST(DoctorChecks, TheSimulatorPassesOverTlsAndFaultsAreNamed) {
    QVDESK_IN_PRIVATE_KEYRING();
    sim::Scenario scenario;
    scenario.dxtrade = nlohmann::json{{"quote_interval_ms", 0}};
    auto server = sim::start_dxtrade_server(scenario, {.port = 0, .tls = true});
    ASSERT_TRUE(server) << server.error();
    const DoctorOptions options = quick((*server)->certificate_pem());
    Config config;
    config.broker.base_url = (*server)->base_url() + "/";

    ASSERT_TRUE(get_entry("username").set_password("demo"));
    ASSERT_TRUE(get_entry("password").set_password("demo-pass"));
    const auto passing = checks(config, options);
    EXPECT_EQ(names(passing),
              (std::vector<std::string>{"ok base_url", "ok certificate", "ok login page",
                                        "ok keyring", "ok login", "ok push channel",
                                        "ok account"}));
    ASSERT_EQ(passing.size(), 7u);
    EXPECT_EQ(passing[0].detail, (*server)->base_url());
    EXPECT_THAT(passing[1].detail, HasSubstr("valid until "));
    EXPECT_EQ(passing[6].detail,
              "default:1102453 (paper; [account] id is not set, so the current one is used)");

    ASSERT_TRUE(get_entry("password").set_password("s3cret-wrong"));
    const auto refused = checks(config, options);
    ASSERT_EQ(refused.size(), 5u);
    EXPECT_FALSE(refused[4].ok);
    EXPECT_EQ(refused[4].name, "login");
    EXPECT_THAT(refused[4].detail, HasSubstr("INVALID_CREDENTIALS"));
    EXPECT_THAT(refused[4].detail, HasSubstr("run `qvdesk-cli login`"));
    for (const Line& line : refused) {
        EXPECT_THAT(line.detail, ::testing::Not(HasSubstr("s3cret")));
        EXPECT_THAT(line.detail, ::testing::Not(HasSubstr("demo")));
    }

    ASSERT_TRUE(get_entry("password").set_password("demo-pass"));
    // A config another user could have changed may name any server: the password never goes
    // there, as with a session.
    const auto logins = [&] {
        std::size_t count = 0;
        for (const auto& entry : (*server)->requests())
            if (entry.value("target", "") == "/api/auth/login") ++count;
        return count;
    };
    const std::size_t logins_before = logins();
    ASSERT_GT(logins_before, 0u);  // the passing and the refused run logged in
    Config untrusted = config;
    untrusted.untrusted = "the file could have been changed by another user";
    const auto guarded = checks(untrusted, options);
    EXPECT_EQ(names(guarded), (std::vector<std::string>{"ok base_url", "ok certificate",
                                                        "ok login page", "FAIL login"}));
    ASSERT_EQ(guarded.size(), 4u);
    EXPECT_EQ(guarded[3].detail, "not tried: the file could have been changed by another user");
    EXPECT_EQ(logins(), logins_before);

    config.account.id = "default:999";
    const auto absent = checks(config, options);
    ASSERT_EQ(absent.size(), 7u);
    EXPECT_FALSE(absent[6].ok);
    EXPECT_EQ(absent[6].detail,
              "[account] id default:999 is not among the platform's accounts (default:1102453, "
              "default:1102454); set id to one of them");
}

}  // namespace
}  // namespace qvdesk::dxtrade
