#pragma once
// The push channel's WebSocket, plain or TLS, behind one small interface: the channel itself
// (push.cpp) is then compiled once, and only these few operations once per kind of stream.
// An upgrade that is declined never gets here: its answer is plain HTTP (push_refusal).

#include <memory>
#include <string_view>

#include "sim/dxtrade/routes.hpp"
#include "sim/dxtrade/streams.hpp"

namespace qvdesk::sim::dxtrade {

enum class PushRead { message, closed_by_client, dropped };

// One connection's WebSocket; one read and one write may be pending at a time.
class PushSocket {
public:
    virtual ~PushSocket() = default;
    // The upgrade's answer (with "Server: qvdesk-sim"); false when it failed.
    virtual Task<bool> accept(const Request& request) = 0;
    // Reads one message and drops it.
    virtual Task<PushRead> read() = 0;
    // Sends one text message; false when it failed.
    virtual Task<bool> write(std::string_view text) = 0;
    // A close frame with "going away".
    virtual Task<> close() = 0;
};

std::shared_ptr<PushSocket> make_push_socket(PlainStream stream);
std::shared_ptr<PushSocket> make_push_socket(TlsStream stream);

}  // namespace qvdesk::sim::dxtrade
