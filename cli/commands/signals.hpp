#pragma once
// SIGINT and SIGTERM for the subcommands that must say something when stopped: watch ends
// cleanly, and an order, cancel or close waiting for its answer says that its outcome is
// unknown. The signals are blocked in every thread and taken by one thread of ours with
// sigwait, so no handler runs inside a thread that is busy with a socket and no read of a
// backend is cut short by EINTR.

#include <functional>
#include <string>

namespace qvdesk::cli {

// Blocks SIGINT and SIGTERM in this thread (every later thread inherits the mask) and starts
// the thread that takes them. Until keep_stop_signals or a StopReport says otherwise, a signal
// ends the process as it would anyway. Call once, before any other thread starts.
void take_stop_signals_on_a_thread();

// From now on a stop signal is kept instead of ending the process: stop_signal() returns it.
void keep_stop_signals();
// The kept signal number, 0 until one came. Thread-safe.
int stop_signal();

// While it lives, a stop signal writes what `line` makes of the signal's name to standard
// error and ends the process with `status` at once. Construct and destroy on one thread.
class StopReport {
public:
    StopReport(std::function<std::string(const char* signal_name)> line, int status);
    ~StopReport();
    StopReport(const StopReport&) = delete;
    StopReport& operator=(const StopReport&) = delete;
};

}  // namespace qvdesk::cli
