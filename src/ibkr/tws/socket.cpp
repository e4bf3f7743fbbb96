/*
 * Turns an address into a connected TCP socket and then into a session whose start-up messages
 * have arrived. open_socket must succeed first; handshake then works on its descriptor, writing
 * through send_all and reading through read_frame. Every wait is measured against an absolute
 * deadline, so retries and skipped frames do not lengthen it. The FrameReader filled during the
 * handshake goes out with the result, because one read may already hold bytes of later messages.
 * Once the version is known, frames go to the Router, whose state decides when the handshake is
 * done and which error explains a failure.
 */
#include "ibkr/tws/socket.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/router.hpp"

namespace qvdesk::ibkr::tws {

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
    std::string host;
    std::string port;
};

// Splits without checking that the port is a number; that is left to name resolution. Null means
// the shape is wrong.
std::optional<Address> parse_address(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        // For "[::1]:7497" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the port starts at 6.
        return Address{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    // A second colon outside brackets is refused: in "::1:7497" nothing says where the host ends
    // and the port begins.
    if (text.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
    return Address{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". Part milliseconds are cut
// off, so 0.9 ms left polls without waiting.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so a second reset or the destructor cannot close a number the
    // system has since reused.
    fd_ = -1;
}

TwsResult<Fd> open_socket(std::string_view address, Clock::time_point deadline) {
    const auto parsed = parse_address(address);
    if (!parsed) {
        return std::unexpected(ClientError(
            Failure::unreachable,
            fmt::format("No connection to {}: the address is not of the form host:port", address)));
    }
    addrinfo hints{};
    // Both IPv4 and IPv6 results are wanted; the loop below tries them in the order the resolver
    // gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(parsed->host.c_str(), parsed->port.c_str(), &hints, &list);
        rc != 0) {
        return std::unexpected(ClientError(
            Failure::unreachable,
            fmt::format("No connection to {}: cannot resolve host: {}", address, ::gai_strerror(rc))));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    // Remembered across addresses: if one refuses and a later one fails otherwise, the result is
    // still refused, as that shows a host answered.
    bool refused = false;
    bool timed_out = false;
    std::string last_error = "no address";
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // Non-blocking so that connect returns at once and the wait can be bounded by poll. Each
        // failed attempt closes its socket when fd leaves scope.
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       ai->ai_protocol));
        if (fd.get() < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd.get(), POLLOUT, 0};
            // A stop and continue (Ctrl-Z, fg) interrupts the wait; the connect is still going.
            do {
                rc = ::poll(&p, 1, remaining_ms(deadline));
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) {
                last_error = "timed out";
                timed_out = true;
                // The deadline covers all addresses together, so once it has passed there is no
                // time left for the next one.
                break;
            }
            // Writable only means the connect has finished, well or badly; SO_ERROR holds the
            // outcome.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
            // Puts a late failure where an immediate one would be, so the check below handles both
            // alike.
            errno = so_error;
            rc = so_error == 0 ? 0 : -1;
        }
        if (rc != 0) {
            if (errno == ECONNREFUSED) refused = true;
            last_error = std::strerror(errno);
            continue;
        }
        // Back to blocking: send_all and a read_frame without a deadline treat EAGAIN as a
        // failure, not as a reason to wait.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        // Small messages go out at once instead of waiting for earlier data to be acknowledged.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (refused) {
        return std::unexpected(
            ClientError(Failure::refused, fmt::format("{}: Connection refused", address)));
    }
    return std::unexpected(ClientError(timed_out ? Failure::timed_out : Failure::unreachable,
                                   fmt::format("No connection to {}: {}", address, last_error)));
}

std::expected<void, std::size_t> send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sent);
        }
        // The kernel may take less than offered: if 60 of 100 bytes go, the next round sends the
        // 40 from offset 60.
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

ReadResult read_frame(int fd, FrameReader& frames, std::string& payload, std::string& detail,
                      std::optional<Clock::time_point> deadline) {
    char buf[65536];
    for (;;) {
        // Buffered frames come first, since one recv may bring several. Such a frame is returned
        // even when the deadline has passed.
        auto next = frames.next();
        if (!next) {
            detail = next.error();
            return ReadResult::oversized;
        }
        if (*next) {
            payload = std::move(**next);
            return ReadResult::frame;
        }
        if (deadline) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, remaining_ms(*deadline));
            if (rc == 0) return ReadResult::timeout;
            if (rc < 0 && errno != EINTR) {
                detail = std::strerror(errno);
                return ReadResult::error;
            }
            // An interrupted poll says nothing about readiness, so going on to recv could block
            // past the deadline.
            if (rc < 0) continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return ReadResult::eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            detail = std::strerror(errno);
            // A reset counts as the stream's end, like an orderly close, but leaves its reason in
            // `detail`.
            return errno == ECONNRESET ? ReadResult::eof : ReadResult::error;
        }
        frames.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

TwsResult<Handshake> handshake(int fd, std::string_view address, std::int32_t client_id,
                               Router& router, Clock::time_point deadline,
                               std::chrono::milliseconds timeout) {
    auto no_answer = [&] {
        return ClientError(Failure::timed_out,
                       fmt::format("No connection to {}: no handshake answer within {} ms (is the "
                                   "API enabled, or is TWS waiting for the user to accept the "
                                   "connection?)",
                                   address, timeout.count()));
    };
    // TWS often says why before it closes (326): then the failure is TWS's, with its code.
    auto reset = [&](const std::string& detail) {
        std::string text = fmt::format("connection reset by TWS/Gateway at {} during the handshake",
                                       address);
        if (!detail.empty()) text += fmt::format(" ({})", detail);
        const auto notice = router.connection_notice();
        if (!notice) return ClientError(Failure::reset, std::move(text));
        text += fmt::format(": error {}: {}", notice->code, notice->message);
        return ClientError(Failure::server, std::move(text), notice->code);
    };

    if (!send_all(fd, encode_handshake())) return std::unexpected(reset(std::strerror(errno)));

    Handshake result;
    std::string payload;
    std::string detail;
    // The server version and connection time; frames of another shape are skipped.
    for (;;) {
        const auto r = read_frame(fd, result.frames, payload, detail, deadline);
        if (r == ReadResult::timeout) return std::unexpected(no_answer());
        if (r != ReadResult::frame) return std::unexpected(reset(detail));
        const auto fields = split_fields(payload);
        if (!fields || fields->size() != 2) continue;
        const auto sv = parse_int((*fields)[0]);
        if (!sv) {
            return std::unexpected(ClientError(
                Failure::protocol, fmt::format("unsupported server version \"{}\"", (*fields)[0])));
        }
        // Checked before the range, which would otherwise report a redirect as an unsupported
        // version. The second field is then the target.
        if (*sv == -1) {
            return std::unexpected(ClientError(
                Failure::unreachable,
                fmt::format("No connection to {}: the server redirected to {}", address, (*fields)[1])));
        }
        if (*sv < k_min_server_version || *sv > k_max_server_version) {
            return std::unexpected(ClientError(
                Failure::protocol,
                fmt::format("unsupported server version {} (this client speaks {}..{})", *sv,
                            k_min_server_version, k_max_server_version)));
        }
        result.server_version = static_cast<int>(*sv);
        break;
    }
    // Must come before the first dispatch, because where a message's id stands depends on the
    // server version.
    router.set_server_version(result.server_version);

    if (!send_all(fd, encode_start_api(client_id))) {
        return std::unexpected(reset(std::strerror(errno)));
    }
    // Next valid id and managed accounts; a rejection notice (326) is kept for the failure.
    while (!router.ready()) {
        const auto r = read_frame(fd, result.frames, payload, detail, deadline);
        if (r == ReadResult::timeout) {
            // A notice followed by silence is reported as the server's error with its code, which
            // says more than a timeout.
            if (router.connection_notice()) {
                return std::unexpected(reset("no answer after the notice"));
            }
            return std::unexpected(no_answer());
        }
        if (r != ReadResult::frame) return std::unexpected(reset(detail));
        // This is what moves the loop on: dispatch records the next valid id and the accounts that
        // ready() waits for.
        router.dispatch(payload);
    }
    return result;
}

}  // namespace qvdesk::ibkr::tws
