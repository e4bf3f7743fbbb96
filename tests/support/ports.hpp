#pragma once
// Loopback ports for tests of failed connections.

#include <cstdint>

namespace qvdesk::test {

// A loopback TCP port that refuses connections: bound once to read a free number, then closed.
// Throws when no socket can be bound.
std::uint16_t refused_loopback_port();

}  // namespace qvdesk::test
