// Optimised builds (and so the .deb, built in Release) are hardened, the program and the DXtrade
// module alike: full RELRO with immediate binding, position-independent, the stack protector,
// and _FORTIFY_SOURCE's checked functions where no sanitizer stands in their way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/process.hpp"

namespace qvdesk {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST(Hardening, ProgramAndModuleAreBuiltHardened) {
    if (!QVDESK_HARDENED) GTEST_SKIP() << "Debug builds are not hardened";
    if (::access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "readelf is not installed";
    const auto readelf = [](const char* what, const char* file) {
        return test::run_process("/usr/bin/readelf", {"-W", what, file}).out;
    };
    for (const char* file : {QVDESK_CLI_PATH, QVDESK_DXTRADE_MODULE_PATH}) {
        SCOPED_TRACE(file);
        const std::string dynamic = readelf("--dynamic", file);
        EXPECT_THAT(dynamic, ContainsRegex("\\(FLAGS\\) +BIND_NOW"));
        EXPECT_THAT(dynamic, ContainsRegex("\\(FLAGS_1\\) +Flags: NOW"));
        EXPECT_THAT(readelf("--segments", file), HasSubstr("GNU_RELRO"));
        const std::string symbols = readelf("--dyn-syms", file);
        EXPECT_THAT(symbols, HasSubstr("__stack_chk_fail"));
        if (QVDESK_FORTIFIED) {
            EXPECT_THAT(symbols, ContainsRegex("__[a-z_]+_chk@"));
        }
    }
    EXPECT_THAT(readelf("--dynamic", QVDESK_CLI_PATH), ContainsRegex("\\(FLAGS_1\\) +Flags: .*PIE"));
}

}  // namespace
}  // namespace qvdesk
