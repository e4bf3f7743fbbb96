// Without the debug switch, push decoding writes nothing at all.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "dxtrade/push/decode.hpp"
#include "support/debug_switch.hpp"

namespace qvdesk::dxtrade {
namespace {

// In a process of its own, whose switch is off.
TEST(PushQuiet, WritesNoDiagnosticsWithoutTheSwitch) {
    QVDESK_TEST_IN_DEBUG_CHILD();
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
