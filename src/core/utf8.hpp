#pragma once
// Internal to qvdesk_core: UTF-8 validation shared by the debug switch and config loading.

#include <string_view>

namespace qvdesk::detail {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qvdesk::detail
