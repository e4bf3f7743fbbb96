// libFuzzer target: REST answer bodies, the first byte picking the reader:
//   0  the instrument answer (strict JSON text parser, then the Instrument record)
//   1  the suggest answer (strict parser, the suggest records, ids as text)
//   2  the login answer (the tree reader, /loginInfoTO/successful, the pretty failure text)
//   3  an answer shown in a diagnostic line (cut to 500 characters, escaped for the terminal)
// Checked beyond "no crash": only the documented error kinds; a tree that parses writes out
// and parses back as the same tree; escaped text is valid UTF-8 without control characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/utf8.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/requests.hpp"
#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/terminal.hpp"

namespace {

using qvdesk::ErrorKind;

template <class T>
void expect_kinds(const qvdesk::Result<T>& result, ErrorKind a, ErrorKind b = ErrorKind::IoError) {
    if (!result && result.error().kind() != a && result.error().kind() != b) __builtin_trap();
}

// Parse, write compactly, parse again: the same tree.
template <class Parse>
void round_trip(std::string_view text, Parse parse) {
    const auto tree = parse(text);
    if (!tree) return;
    const auto again = parse(tree->dump());
    if (!again || *again != *tree) __builtin_trap();
}

void check_shown(std::string_view body) {
    const std::string shown =
        qvdesk::escape_for_terminal(qvdesk::utf8_prefix(body, 500));
    if (!qvdesk::detail::is_valid_utf8(shown)) __builtin_trap();
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) __builtin_trap();
    }
    // U+0080..U+009F (C1 controls) as UTF-8: C2 80..C2 9F.
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
        const auto lead = static_cast<unsigned char>(shown[i]);
        const auto next = static_cast<unsigned char>(shown[i + 1]);
        if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        expect_kinds(qvdesk::dxtrade::read_instrument_answer(text), ErrorKind::IoError);
        round_trip(text, [](std::string_view t) { return qvdesk::json::parse_json_strict(t); });
        break;
    case 1:
        expect_kinds(qvdesk::dxtrade::read_suggest_answer(text), ErrorKind::IoError);
        round_trip(text, [](std::string_view t) { return qvdesk::json::parse_json_strict(t); });
        break;
    case 2:
        expect_kinds(qvdesk::dxtrade::read_login_answer(text), ErrorKind::LoginFailed);
        round_trip(text, [](std::string_view t) { return qvdesk::json::parse_json_tree(t); });
        break;
    default: check_shown(text); break;
    }
    return 0;
}
