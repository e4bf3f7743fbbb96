#pragma once
// qvdesk-sim run beside a test as a user runs it, for end-to-end cases that may reach the
// product only through its public headers.

#include <string>
#include <vector>

#include <sys/types.h>

namespace qvdesk::test {

// Starts `sim_path` with `args` plus "--tws-port 0" in its own process group and waits at most
// ten seconds for its "TWS 127.0.0.1:PORT" line. The simulator's standard error goes to the
// test's. Destruction stops it: SIGTERM, then SIGKILL after a bound. Not thread-safe.
class SimProcess {
public:
    SimProcess(const std::string& sim_path, std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // "127.0.0.1:PORT"; empty when the simulator did not start or announce its port in time.
    const std::string& tws_address() const { return address_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string address_;
};

}  // namespace qvdesk::test
