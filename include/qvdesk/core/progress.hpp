#pragma once
// The status line of a long wait ("collecting account state… 2 s") on standard error. Off
// unless the front end turns it on for a terminal, so scripts and logs never see it.

#include <cstdint>
#include <string>
#include <string_view>

namespace qvdesk {

// Turns the status line on for the rest of the process. The front end calls it once, before
// connecting, when standard error is a terminal. Thread-safe.
void enable_progress_line();

// Whether enable_progress_line was called.
bool progress_line_enabled();

// Writes text to standard error. While a status line is shown it is erased first and drawn
// again afterwards, so a diagnostic line never lands inside it. With the status line off this is
// a plain write. Thread-safe.
void write_to_stderr(std::string_view text);

// One wait that may take a while. While it lives and the status line is on, standard error shows
// "<what>… N s" from its first second on, updated every second by a helper thread, and erased
// when the wait ends. Nested waits show the innermost. Not copyable; create and destroy it on
// the same thread.
class ProgressWait {
public:
    explicit ProgressWait(std::string what);
    ~ProgressWait();
    ProgressWait(const ProgressWait&) = delete;
    ProgressWait& operator=(const ProgressWait&) = delete;

private:
    std::uint64_t id_ = 0;  // 0: the status line is off, nothing to undo
};

}  // namespace qvdesk
