#include "app.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace {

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
    hold_standard_descriptors();
    return qvdesk::cli::run(argc, argv);
}
