/*
 * Asks the kernel for an unused TCP port on the loopback address and gives up the socket without
 * ever listening on it.
 */
#include "support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qvdesk::test {

std::uint16_t refused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    // The zeroed sin_port makes bind choose a free port, which getsockname then writes back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("could not bind a loopback port");
    return ntohs(addr.sin_port);
}

}  // namespace qvdesk::test
