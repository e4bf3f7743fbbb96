#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dxtrade/auth.hpp"
#include "dxtrade/browser_headers.hpp"
#include "dxtrade/loopback_server.hpp"
#include "support/matchers.hpp"

namespace qvdesk::dxtrade {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HeaderSets, SecChUaValuesAreChromes) {
    EXPECT_EQ(k_sec_ch_ua.size(), 65u);
    EXPECT_EQ(k_sec_ch_ua_platform, "\"Linux\"");
    EXPECT_EQ(k_sec_ch_ua_platform.size(), 7u);
}

TEST(HeaderSets, PageFetch) { EXPECT_EQ(page_fetch_headers(), test::expected_page_headers()); }

TEST(HeaderSets, LoginAndSwitch) {
    const std::string base = "https://dx.example.com/trade";
    EXPECT_EQ(login_headers(base, ""), test::expected_xhr_headers(base, {.cookie = ""}));
    EXPECT_EQ(switch_headers(base, "tok", "a=1; b=2"),
              test::expected_xhr_headers(base, {.csrf = "tok", .cookie = "a=1; b=2"}));
}

TEST(HeaderSets, AuthenticatedHasSixteenInOrder) {
    const std::string base = "https://dx.example.com";
    const HeaderList expected =
        test::expected_xhr_headers(base, {.csrf = "",
                                          .tracking = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                                          .cookie = "DXSESSION=s"});
    ASSERT_EQ(expected.size(), 16u);
    EXPECT_EQ(authenticated_headers(base, "", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                                    "DXSESSION=s"),
              expected);
}

TEST(Csrf, Scrape) {
    const struct {
        const char* name;
        const char* html;
        const char* token;
    } cases[] = {
        {"meta element", R"(<head><meta name="csrf" content="t0k-3n"></head>)", "t0k-3n"},
        {"first name=csrf counts",
         R"(<meta name="csrf" content="one"><meta name="csrf" content="two">)", "one"},
        {"content before the name is not seen", R"(<meta content="early" name="csrf">)", ""},
        {"a later element's content is taken",
         R"(<input name="csrf"><meta name="x" content="later">)", "later"},
        {"no csrf element", R"(<meta name="viewport" content="width=device-width">)", ""},
        {"unterminated content", R"(<meta name="csrf" content="abc)", ""},
        {"empty content", R"(<meta name="csrf" content="">)", ""},
        {"single quotes do not match", R"(<meta name='csrf' content='x'>)", ""},
        {"empty page", "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scrape_csrf(row.html), row.token);
    }
}

TEST(Login, BodyIsCompactPasswordFirst) {
    EXPECT_EQ(login_body("demo", "s3cret"), R"({"password":"s3cret","username":"demo"})");
    // Quotes, backslashes and control characters are escaped as JSON requires.
    const std::string body = login_body("a\"b", "p\\w\n");
    EXPECT_EQ(body, R"({"password":"p\\w\n","username":"a\"b"})");
    const auto parsed = nlohmann::json::parse(body);
    EXPECT_EQ(parsed["password"], "p\\w\n");
}

// base_url is read by libcurl's parser, the one every request uses: what is checked is what
// would be sent. Accepted URLs come back as the parser writes them, without trailing "/".
TEST(BaseUrl, ParsedOnceAndCheckedAsTheRequestsWouldUseIt) {
    constexpr const char* plain = "uses plain http";
    constexpr const char* credentials = "holds a user name or password";
    constexpr const char* not_absolute = "is not an absolute http or https URL with a host";
    const struct {
        const char* url;
        const char* accepted;  // the base the requests use, or nullptr
        const char* refusal;   // part of the ConfigError otherwise
    } cases[] = {
        {"https://dx.example.com", "https://dx.example.com", nullptr},
        {"https://x.example/", "https://x.example", nullptr},
        {"https://x.example/app//", "https://x.example/app", nullptr},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
        {"http://127.12.0.9/app", "http://127.12.0.9/app", nullptr},
        {"http://127.1:8080", "http://127.0.0.1:8080", nullptr},
        {"http://localhost:9000", "http://localhost:9000", nullptr},
        {"HTTP://LocalHost", "http://LocalHost", nullptr},
        {"http://[::1]:8080/x", "http://[::1]:8080/x", nullptr},
        {"https:/dx.example.com", "https://dx.example.com", nullptr},
        // One slash, or capitals, is still http to libcurl.
        {"http:/broker.example:8080", nullptr, plain},
        {"HTTP:/broker.example", nullptr, plain},
        {"http://dx.example.com", nullptr, plain},
        {"http://10.0.0.1:8080", nullptr, plain},
        {"http://127.0.0.1.evil.example", nullptr, plain},
        {"http://localhost.evil.example/", nullptr, plain},
        {"http://[::2]:80", nullptr, plain},
        {"http://bob:secret@127.0.0.1:8080", nullptr, credentials},
        {"https://bob:secret@dx.example.com", nullptr, credentials},
        {"https://bob@dx.example.com", nullptr, credentials},
        {"http:/bob:secret@dx.example.com", nullptr, credentials},
        {"dx.example.com", nullptr, not_absolute},
        {"ftp://dx.example.com", nullptr, not_absolute},
        {"http://", nullptr, not_absolute},
        {"https://x.example/?a=1", nullptr, "has a query or fragment"},
        {"https://x.example#@evil.example", nullptr, "has a query or fragment"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.url);
        const auto result = parse_base_url(row.url);
        if (row.accepted != nullptr) {
            EXPECT_EQ(result, std::string(row.accepted));
            continue;
        }
        ASSERT_THAT(result, HasErrorKind(ErrorKind::ConfigError));
        EXPECT_THAT(result.error().payload(), HasSubstr(row.refusal));
        EXPECT_THAT(result.error().payload(), Not(HasSubstr("secret")));
        if (row.refusal == plain) {
            EXPECT_THAT(result.error().payload(), HasSubstr("use https"));
        }
        if (row.refusal == credentials) {
            EXPECT_THAT(result.error().payload(), HasSubstr("qvdesk-cli login"));
        }
    }
}

// A platform that answers each request path with a fixed raw response.
class RawPlatform {
public:
    explicit RawPlatform(std::map<std::string, std::string> answers)
        : answers_(std::move(answers)), server_([this](test::Conn& conn) {
              while (auto request = test::read_http_request(conn)) {
                  const std::string path = request->target.substr(0, request->target.find('?'));
                  const auto answer = answers_.find(path);
                  if (answer == answers_.end()) return;
                  if (!conn.write(answer->second)) return;
                  // An answer cut short ends with the connection.
                  if (answer->second.find("Content-Length: 100\r\n") != std::string::npos) return;
              }
          }) {}
    std::string base_url() const { return server_.url("http"); }

private:
    std::map<std::string, std::string> answers_;
    test::LoopbackServer server_;
};

const std::string k_page = test::http_response(200, "OK", R"(<meta name="csrf" content="tok">)");
const std::string k_cut = "Content-Length: 100\r\n\r\n{\"loginInfoTO\":";

TEST(Login, AnUnreadableBodyIsAnIoError) {
    const struct {
        const char* name;
        std::string page;
        std::string login;
    } cases[] = {
        {"page fetch", "HTTP/1.1 200 OK\r\n" + k_cut, ""},
        {"login answer", k_page, "HTTP/1.1 200 OK\r\n" + k_cut},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        RawPlatform platform({{"/", row.page}, {"/api/auth/login", row.login}});
        HttpClient client;
        auto session = login(client, platform.base_url(), "u", "p");
        EXPECT_THAT(session, HasErrorText("IO error: transfer closed with 85 bytes remaining to read"));
    }
}

TEST(LoginAnswer, OnlyABooleanTrueSucceeds) {
    const struct {
        const char* name;
        std::string body;
        std::optional<ErrorKind> kind;
        std::string text;  // the whole error text, or its start for IoError
    } cases[] = {
        {"successful", R"({"loginInfoTO":{"successful":true,"username":"u"}})", std::nullopt, ""},
        {"refused", R"({"loginInfoTO":{"successful":false}})", ErrorKind::LoginFailed,
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
        {"the text true", R"({"loginInfoTO":{"successful":"true"}})", ErrorKind::LoginFailed,
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
        {"a repeated key counts with its last value",
         R"({"loginInfoTO":{"successful":false,"successful":true}})", std::nullopt, ""},
        {"not JSON", "<html>", ErrorKind::IoError, "IO error: Failed to read JSON: [json.exception"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Status read = read_login_answer(row.body);
        if (!row.kind) {
            EXPECT_TRUE(read.has_value()) << read.error().to_string();
            continue;
        }
        EXPECT_THAT(read, HasErrorKind(*row.kind));
        if (!read) {
            EXPECT_EQ(read.error().to_string().substr(0, row.text.size()), row.text);
        }
    }
}

// A refused login writes the answer back out as pretty JSON, which recurses once per level:
// an answer nested a hundred thousand levels deep overflowed the stack before the nesting limit.
TEST(Login, ADeeplyNestedAnswerIsAnIoErrorNotACrash) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    RawPlatform platform(
        {{"/", k_page}, {"/api/auth/login", test::http_response(200, "OK", deep)}});
    HttpClient client;
    EXPECT_THAT(login(client, platform.base_url(), "u", "p"),
                HasErrorText("IO error: Failed to read JSON: nesting deeper than 128 levels"));
}

// The switch counts as done once the platform answered, whatever its body, and says the status
// it got; a refusal writes one line, with the platform's text escaped and an unreadable body
// shown as empty.
TEST(SwitchAccount, AnyAnswerSucceedsAndARefusalIsReported) {
    const struct {
        const char* name;
        std::string answer;
        long status;
        const char* line;
    } cases[] = {
        {"200 with a cut body", "HTTP/1.1 200 OK\r\nSet-Cookie: acc=2\r\n" + k_cut, 200, ""},
        {"403 with a cut body", "HTTP/1.1 403 Forbidden\r\nSet-Cookie: acc=2\r\n" + k_cut, 403,
         "[auth] switch_account got 403 for account A\\x1b[2J: \n"},
        {"403 with a hostile body",
         test::http_response(403, "Forbidden", "no\x1b]0;pwned\x07\r\nfake line\xc2\x9b",
                             {"Set-Cookie: acc=2"}),
         403,
         "[auth] switch_account got 403 for account A\\x1b[2J: no\\x1b]0;pwned\\x07\\x0d\\x0afake "
         "line\\u009b\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        RawPlatform platform({{"/api/accounts/switch", row.answer}});
        HttpClient client;
        CookieJar jar;
        testing::internal::CaptureStderr();
        const Result<long> switched =
            switch_account(client, platform.base_url(), "tok", "A\x1b[2J", jar);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
        EXPECT_EQ(*switched, row.status);
        EXPECT_EQ(err, row.line);
        EXPECT_EQ(jar.to_header_string(), "acc=2");
    }
}

}  // namespace
}  // namespace qvdesk::dxtrade
