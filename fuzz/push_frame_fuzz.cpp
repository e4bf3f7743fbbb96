// libFuzzer target: one frame through parse_atmosphere_frame, then every message through
// into_broker_events. No crash, sanitizer report or hang on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dxtrade/push/types.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The debug lines quote broker text: build them too (scripts/fuzz discards standard error).
    ::setenv("QVDESK_DEBUG", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    qvdesk::dxtrade::AtmosphereFrame result = qvdesk::dxtrade::parse_atmosphere_frame(frame);
    if (result.tracking_id && result.tracking_id->size() != 36) __builtin_trap();
    for (auto& message : result.messages) {
        (void)qvdesk::dxtrade::into_broker_events(std::move(message));
    }
    return 0;
}
