#pragma once
// The socket side of a TWS connection: the TCP connect with its deadline, whole writes, frame
// reads, and the handshake up to the start-up messages. Nothing here knows message layouts
// beyond the handshake's own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/framing.hpp"

namespace qvdesk::ibkr::tws {

class Router;

// Owns one file descriptor; closes it when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

// TCP connect to host:port (or [v6]:port) by `deadline`, blocking, TCP_NODELAY set. Fails
// unreachable (malformed address, unresolvable host, no route), refused or timed_out.
[[nodiscard]] TwsResult<Fd> open_socket(std::string_view address,
                                        std::chrono::steady_clock::time_point deadline);

// Writes all of `bytes`; on failure the count that went out before it (errno set).
[[nodiscard]] std::expected<void, std::size_t> send_all(int fd, std::string_view bytes);

enum class ReadResult { frame, eof, timeout, error, oversized };

// Reads until one whole frame is buffered (its payload into `payload`), the deadline passes,
// or the stream ends; `detail` says why a read failed. Without a deadline it blocks.
ReadResult read_frame(int fd, FrameReader& frames, std::string& payload, std::string& detail,
                      std::optional<std::chrono::steady_clock::time_point> deadline);

// What the handshake leaves: the negotiated version and the bytes already read past it.
struct Handshake {
    int server_version = 0;
    FrameReader frames;
};

// The handshake on a connected socket, by `deadline` (`timeout` is that bound as configured,
// for the text): "API\0" with v100..176, the server's version (frames of another shape are
// skipped), START_API, then every frame routed through `router` until it has the next valid id
// and the managed accounts. Fails timed_out, reset, protocol (the version), unreachable (a
// redirect), or server with the code of the notice TWS sent about the connection before it
// closed (326: the client id is in use).
[[nodiscard]] TwsResult<Handshake> handshake(int fd, std::string_view address,
                                             std::int32_t client_id, Router& router,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds timeout);

}  // namespace qvdesk::ibkr::tws
