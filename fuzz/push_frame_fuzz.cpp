// libFuzzer target: one frame through parse_atmosphere_frame, then every message through
// into_broker_events; and the input cut at every NUL byte into frames that go through one
// MessageJoiner, as the push channel reads them. No crash, sanitizer report or hang on any
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dxtrade/push/decode.hpp"

namespace {

void parse(std::string_view frame) {
    qvdesk::dxtrade::AtmosphereFrame result = qvdesk::dxtrade::parse_atmosphere_frame(frame);
    if (result.tracking_id && result.tracking_id->size() != 36) __builtin_trap();
    for (auto& message : result.messages) {
        (void)qvdesk::dxtrade::into_broker_events(std::move(message));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The debug lines quote broker text: build them too (scripts/fuzz discards standard error).
    ::setenv("QVDESK_DEBUG", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse(input);

    qvdesk::dxtrade::MessageJoiner joiner;
    std::string_view rest = input;
    for (;;) {
        const std::size_t cut = rest.find('\0');
        const std::string_view frame = rest.substr(0, cut);
        const qvdesk::dxtrade::MessageJoiner::Parts parts = joiner.feed(frame);
        // A joined message keeps its "<len>|" prefix; what passes whole is part of the frame.
        if (!parts.joined.empty() && (parts.joined.front() < '0' || parts.joined.front() > '9'))
            __builtin_trap();
        if (parts.whole.size() > frame.size()) __builtin_trap();
        if (!parts.joined.empty()) parse(parts.joined);
        if (!parts.whole.empty()) parse(parts.whole);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    joiner.abandon();
    return 0;
}
