#pragma once
// How the simulated platform fails a request on purpose (`answers.<endpoint>.fault`), and the
// check of the scenario's fault and answer keys, made once at start so that a bad scenario
// fails loudly instead of inside the server.

#include <expected>
#include <string>

#include "sim/dxtrade/routes.hpp"
#include "sim/dxtrade/state.hpp"
#include "sim/dxtrade/streams.hpp"

namespace qvdesk::sim::dxtrade {

enum class AnswerFault {
    none,
    close,        // the connection closes instead of answering
    drop_reused,  // the same, on a connection that already carried an answer
    stall,        // no answer; what comes is read and dropped until the client closes
    cut,          // the answer's head and half of its body, then the end
};

// The fault the scenario sets for the request's endpoint.
AnswerFault answer_fault(const PlatformState& state, const Request& request);

// Reads and drops whatever comes until the client closes the connection.
Task<> wait_for_close(PlainStream& stream);
Task<> wait_for_close(TlsStream& stream);

// The response's head as it would go out, then half of its body; the caller then closes.
Task<> write_cut(PlainStream& stream, const Response& response);
Task<> write_cut(TlsStream& stream, const Response& response);

// `faults`, `answers` and `history` as the server reads them; the text names the key and the
// rule.
[[nodiscard]] std::expected<void, std::string> check_platform_keys(const json& config);

}  // namespace qvdesk::sim::dxtrade
