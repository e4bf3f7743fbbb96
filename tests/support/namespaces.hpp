#pragma once
// Tests and programs run in private Linux namespaces made by `unshare --user --map-root-user`:
// such a user namespace has its own user keyring, which starts empty, so the real user's
// entries are never read or changed. Extra flags (--mount --net) give a private network too.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace qvdesk::test {

// The unshare flags of a private user keyring.
extern const std::vector<std::string> k_private_keyring;

// Empty when `unshare <flags>` works here, else the reason (its status and message). Asked of
// the system once per set of flags.
const std::string& namespace_problem(const std::vector<std::string>& flags = k_private_keyring);

// `program args` run under `unshare --user --map-root-user`, in a private keyring of its own.
ProcessResult run_in_private_keyring(const std::string& program, std::vector<std::string> args,
                                     const ProcessOptions& options = {});

// The program and arguments that put a command line into a private keyring.
std::vector<std::string> private_keyring_command();

// This test binary, for running it again.
std::string self_path();
// "--gtest_filter=Suite.Name" of the running test.
std::string current_test_filter();

// Runs the current test again under `unshare <flags>` with `marker` set in its environment,
// and checks that it passed there.
void rerun_current_test(const std::vector<std::string>& flags, const char* marker);

// Runs the current test again in a child process with `env` added to its environment and
// `unset` taken from it (no namespace), and checks that it passed there: for settings a library
// reads once per process.
void rerun_current_test_with_env(const std::map<std::string, std::string>& env,
                                 const std::vector<std::string>& unset = {});

}  // namespace qvdesk::test

// Skips the test when user namespaces do not work here.
#define QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING()                                               \
    do {                                                                                    \
        if (const std::string& problem = ::qvdesk::test::namespace_problem(); !problem.empty()) \
            GTEST_SKIP() << problem << "; these runs need a private user keyring";          \
    } while (false)

// At the top of a test body: outside the namespace, runs the test again inside one (or skips
// when that cannot be made) and returns; inside (`marker` set), goes on with the body.
#define QVDESK_TEST_IN_NAMESPACE(flags, marker)                                             \
    do {                                                                                    \
        if (std::getenv(marker) == nullptr) {                                               \
            if (const std::string& problem = ::qvdesk::test::namespace_problem(flags);      \
                !problem.empty())                                                           \
                GTEST_SKIP() << problem;                                                    \
            ::qvdesk::test::rerun_current_test(flags, marker);                              \
            return;                                                                         \
        }                                                                                   \
    } while (false)

#define QVDESK_IN_PRIVATE_KEYRING() \
    QVDESK_TEST_IN_NAMESPACE(::qvdesk::test::k_private_keyring, "QVDESK_TEST_PRIVATE_KEYRING")
