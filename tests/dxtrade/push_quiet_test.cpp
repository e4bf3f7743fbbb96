// Without the debug switch, push decoding writes nothing at all.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "dxtrade/push/decode.hpp"

namespace qvdesk::dxtrade {
namespace {

const bool k_debug_off = [] { return ::unsetenv("QVDESK_DEBUG") == 0; }();

TEST(PushQuiet, WritesNoDiagnosticsWithoutTheSwitch) {
    ASSERT_TRUE(k_debug_off);
    testing::internal::CaptureStderr();
    AtmosphereFrame frame = parse_atmosphere_frame(
        R"(X|{"body":1}|{"type":"ORDERS","body":null}|{"type":"POSITIONS","body":[]}|)"
        R"({"type":"ACCOUNT_SWITCHED"}|{"type":"NEWS","body":{}})");
    std::size_t events = 0;
    for (auto& message : frame.messages) events += into_broker_events(std::move(message)).size();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(frame.messages.size(), 4U);
    EXPECT_EQ(events, 2U);  // Positions and AccountSwitched
}

}  // namespace
}  // namespace qvdesk::dxtrade
