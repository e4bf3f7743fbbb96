#pragma once
// The checks of `qvdesk-cli doctor`. The front end checks the config; each backend checks the
// way to its broker and hands over one result per check, in order, as soon as it is known.

#include <functional>
#include <string>

namespace qvdesk {

struct CheckResult {
    bool ok = false;
    std::string name;    // what was checked: "TCP to 127.0.0.1:4002"
    // What was found; for a failure also what to do. Never a secret.
    std::string detail;
};

// Called once per check on the thread that runs the checks.
using CheckSink = std::function<void(const CheckResult&)>;

}  // namespace qvdesk
