// libFuzzer target: one frame through parse_atmosphere_frame, then every message through
// into_broker_events. No crash, sanitizer report or hang on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/push/types.hpp"

#if !defined(__clang__)
// GCC's trace-cmp also reports float compares; libFuzzer has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    qvdesk::dxtrade::AtmosphereFrame result = qvdesk::dxtrade::parse_atmosphere_frame(frame);
    if (result.tracking_id && result.tracking_id->size() != 36) __builtin_trap();
    for (auto& message : result.messages) {
        (void)qvdesk::dxtrade::into_broker_events(std::move(message));
    }
    return 0;
}
