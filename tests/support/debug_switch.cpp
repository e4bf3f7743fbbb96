/*
 * Leaves the environment alone in a debug child, else overwrites QVDESK_DEBUG.
 */
#include "support/debug_switch.hpp"

#include <stdlib.h>

namespace qvdesk::test {

bool debug_switch_on() {
    if (std::getenv(k_debug_child) != nullptr) return true;
    return ::setenv("QVDESK_DEBUG", "1", 1) == 0;
}

}  // namespace qvdesk::test
