// libFuzzer target: one frame through parse_atmosphere_frame, then every message through
// into_broker_events. No crash, sanitizer report or hang on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/push/types.hpp"

#if !defined(__clang__)
// GCC instruments with -fsanitize-coverage=trace-pc, which this libFuzzer no longer reads: map
// each call site onto 8-bit counters that it does read. Linked ahead of the runtime's own
// __sanitizer_cov_trace_pc (--allow-multiple-definition).
extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {
constexpr std::size_t k_counters = std::size_t{1} << 16;
alignas(64) std::uint8_t g_counters[k_counters];
const bool g_registered = [] {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + k_counters);
    return true;
}();
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++g_counters[(pc ^ (pc >> 16)) & (k_counters - 1)];
}

// trace-cmp also reports float compares; libFuzzer has no hooks for them.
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
