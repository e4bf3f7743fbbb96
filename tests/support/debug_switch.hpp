#pragma once
// The debug switch (QVDESK_DEBUG) is read once per process, at its first use, and the tests of
// an area share one binary. Files whose tests check debug lines turn it on as the binary starts
// (`debug_switch_on`, from a static initialiser); a test of what happens without the switch, or
// of how it is read, runs again in a child process of its own (QVDESK_TEST_IN_DEBUG_CHILD),
// which keeps the environment it is given.

#include <cstdlib>

#include "support/namespaces.hpp"

namespace qvdesk::test {

// Set in the environment of such a child.
inline constexpr const char* k_debug_child = "QVDESK_TEST_DEBUG_CHILD";

// Sets QVDESK_DEBUG=1, except in such a child; false when that failed.
bool debug_switch_on();

}  // namespace qvdesk::test

// At the top of a test body: outside a debug child, runs the test again in one with
// QVDESK_DEBUG unset, checks that it passed there, and returns; inside, goes on with the body.
#define QVDESK_TEST_IN_DEBUG_CHILD()                                                        \
    do {                                                                                    \
        if (std::getenv(::qvdesk::test::k_debug_child) == nullptr) {                        \
            ::qvdesk::test::rerun_current_test_with_env({{::qvdesk::test::k_debug_child, "1"}}, \
                                                        {"QVDESK_DEBUG"});                  \
            return;                                                                         \
        }                                                                                   \
    } while (false)
