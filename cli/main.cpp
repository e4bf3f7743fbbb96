#include "app.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The process holds the password, the session cookie and the CSRF token: no core dump may take
// them (Ctrl-\ included), and no other process of the user may attach to it or read its memory.
// libcurl would also write every TLS session's keys to the file SSLKEYLOGFILE names.
void keep_secrets_in() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::unsetenv("SSLKEYLOGFILE");
}

// A standard descriptor closed by the caller (`>&-`) would be handed to the next socket or
// file we open, and a report would go into the TWS connection. Park each closed one on
// /dev/null: read-only for standard output, so writing a report there still fails loudly.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int flags = fd == 2 ? O_WRONLY : O_RDONLY;
        const int opened = ::open("/dev/null", flags);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_in();
    hold_standard_descriptors();
    const int status = qvdesk::cli::run(argc, argv);
    // A stream thread (watch, probe-history) may still be reading when the run ends, and static
    // destructors would take its libraries' objects from under it: a frame parsed during exit
    // called into a destroyed JSON parser and aborted the process. What the run wrote is
    // flushed here and the process ends without them.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
