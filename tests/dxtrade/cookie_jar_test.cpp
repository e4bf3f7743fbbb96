#include <gtest/gtest.h>

#include "dxtrade/auth.hpp"

namespace qvdesk::dxtrade {
namespace {

HttpResponse response_with(HeaderList headers) {
    HttpResponse response;
    response.status = 200;
    response.headers = std::move(headers);
    return response;
}

TEST(CookieJar, MergeRules) {
    const struct {
        const char* name;
        HeaderList headers;
        std::string expected;  // to_header_string afterwards
    } cases[] = {
        {"attributes after the first semicolon are dropped",
         {{"Set-Cookie", "JSESSIONID=abc123; Path=/; Secure; HttpOnly"}},
         "JSESSIONID=abc123"},
        {"a second '=' belongs to the value",
         {{"set-cookie", "token=a=b=c; Max-Age=0"}},
         "token=a=b=c"},
        {"white space around name and value is trimmed",
         {{"SET-COOKIE", "  name \t=  value  ; path=/"}},
         "name=value"},
        {"a value without '=' is ignored", {{"Set-Cookie", "garbage; Path=/"}}, ""},
        {"name with '=' and nothing else stores an empty value", {{"Set-Cookie", "empty="}},
         "empty="},
        {"the later of two same-named cookies wins",
         {{"Set-Cookie", "s=first"}, {"Set-Cookie", "s=second"}},
         "s=second"},
        {"expired cookies are kept: attributes mean nothing to the jar",
         {{"Set-Cookie", "gone=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}},
         "gone=x"},
        {"other headers are not cookies",
         {{"Set-Cookie2", "a=1"}, {"Cookie", "b=2"}, {"X-Set-Cookie", "c=3"}},
         ""},
        {"several cookies join with '; '",
         {{"Set-Cookie", "b=2"}, {"set-cookie", "a=1"}},
         "a=1; b=2"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        CookieJar jar;
        jar.merge_from_response(response_with(row.headers));
        EXPECT_EQ(jar.to_header_string(), row.expected);
    }
}

TEST(CookieJar, LaterResponsesReplaceButNeverRemove) {
    CookieJar jar;
    jar.merge_from_response(response_with({{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
    jar.merge_from_response(response_with({{"Set-Cookie", "a=; Max-Age=0"}}));
    EXPECT_EQ(jar.to_header_string(), "a=; b=2");
    EXPECT_EQ(jar.entries().size(), 2u);
}

TEST(CookieJar, EmptyJarGivesEmptyHeader) {
    EXPECT_EQ(CookieJar{}.to_header_string(), "");
}

}  // namespace
}  // namespace qvdesk::dxtrade
