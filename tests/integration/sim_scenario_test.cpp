// qvdesk-sim refuses a scenario whose faults it would not play as written, at start and as a
// user runs it: a misspelt key or value must not quietly leave a fault off.

#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

TEST(SimScenario, RefusesFaultsItWouldNotPlay) {
    const struct {
        const char* keys;   // beside one account
        bool tws;           // the TWS side's errors name the file first
        const char* error;
    } cases[] = {
        {R"("fault": {"kind": "closed"})", true,
         "fault: unknown fault kind \"closed\" (expected none, reject_client_id, silent, "
         "close_mid_message, oversized_length, endless_answer, unrequested_large, "
         "close_with_notice, close or no_end_marker)"},
        {R"("fault": {"kind": "reject_client_id", "clientid": 7})", true,
         "fault: unknown key \"clientid\" (expected kind, on, client_id, code or text)"},
        {R"("fault": {"kind": "silent", "on": "start-api"})", true,
         "fault: \"on\" must be \"handshake\", \"start_api\" or a message id"},
        {R"("dxtrade": {"faults": {"no_csfr": true}})", false,
         "dxtrade.faults.no_csfr: unknown fault (expected login_refused, no_csrf, "
         "upgrade_status, close_during_collection, no_accounts, switch_status, switch_ignored, "
         "silent_after_collection or oversized_message)"},
        {R"("dxtrade": {"faults": {"switch_status": "403"}})", false,
         "dxtrade.faults.switch_status: must be an integer"},
        {R"("dxtrade": {"faults": {"login_refused": "yes"}})", false,
         "dxtrade.faults.login_refused: must be true or false"},
        {R"("dxtrade": {"answers": {"orders": {"status": 500}}})", false,
         "dxtrade.answers.orders: unknown endpoint (expected precheck, order, cancel, close, "
         "suggest, instrument, subscribe_instruments, marketdata or history)"},
        {R"("dxtrade": {"answers": {"order": {"fault": "stalled"}}})", false,
         "dxtrade.answers.order.fault: must be close, stall, cut or drop_reused"},
    };
    test::TempDir dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.keys);
        const std::string path =
            dir.write("scenario.json", std::string(R"({"accounts": ["DU1"], )") + row.keys + "}");
        // An accepted scenario would serve until --max-seconds and end with status 0.
        const auto result = test::run_process(
            QVDESK_SIM_PATH, {"--scenario", path, "--dxtrade-port", "0", "--max-seconds", "5"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "qvdesk-sim: " + (row.tws ? path + ": " : std::string()) + row.error + "\n");
    }
}

}  // namespace
}  // namespace qvdesk
