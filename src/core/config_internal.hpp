#pragma once
// Internal to qvdesk_core: a seam of the credential migration for tests.

#include <functional>

namespace qvdesk::detail {

// Called once the credentials are in the keyring, right before the config file is rewritten:
// a test swaps the file there to show that only the file that was read is ever replaced.
// Empty in the product; not thread-safe.
std::function<void()>& before_rewrite_hook();

}  // namespace qvdesk::detail
