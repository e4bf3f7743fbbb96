// Atmosphere messages cut across WebSocket messages, joined again by their announced length.
#include "dxtrade/push/detail.hpp"

#include <fmt/format.h>

namespace qvdesk::dxtrade {

namespace {

// The most a join holds: the largest message the channel takes.
constexpr std::size_t k_max_held_bytes = 64u * 1024 * 1024;
// A length prefix has at most this many digits (64 MiB has 8).
constexpr std::size_t k_max_prefix_digits = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of `text` that hold its first `units` UTF-16 code units (a character past the BMP
// counts two), and how many units they are: fewer when the text ends first.
std::size_t bytes_for_units(std::string_view text, std::uint64_t units, std::uint64_t& counted) {
    counted = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // inside a character
        if (counted >= units) break;
        counted += byte >= 0xF0 ? 2 : 1;
    }
    if (counted > units) counted = units;  // a pair cut in two: the platform's own doing
    return i;
}

struct Tail {
    std::size_t start = std::string_view::npos;  // of its "<len>|"
    std::uint64_t announced = 0;
    std::uint64_t missing = 0;
};

// Walks the frame from message to message by the announced lengths and finds a JSON message
// that runs past its end. Pieces without a prefix (the tracking id's closing bar, padding) are
// passed at the next "|".
Tail incomplete_tail(std::string_view frame) {
    std::size_t pos = 0;
    while (pos < frame.size()) {
        std::size_t digits = pos;
        while (digits < frame.size() && is_digit(frame[digits]) &&
               digits - pos < k_max_prefix_digits)
            ++digits;
        if (digits > pos && digits < frame.size() && frame[digits] == '|') {
            std::uint64_t announced = 0;
            for (std::size_t i = pos; i < digits; ++i)
                announced = announced * 10 + static_cast<std::uint64_t>(frame[i] - '0');
            const std::size_t body = digits + 1;
            std::uint64_t counted = 0;
            const std::size_t bytes = bytes_for_units(frame.substr(body), announced, counted);
            if (counted < announced) {
                if (body < frame.size() && frame[body] != '{') return {};
                // A message whose object closes within the frame is whole, whatever its
                // prefix says: joined, it would swallow the next frame.
                std::size_t budget = frame.size();
                if (body < frame.size() &&
                    detail::object_end(frame, body, budget) != std::string_view::npos)
                    return {};
                return {pos, announced, announced - counted};
            }
            pos = body + bytes;
            continue;
        }
        const std::size_t bar = frame.find('|', pos);
        if (bar == std::string_view::npos) return {};
        pos = bar + 1;
    }
    return {};
}

void report_too_large(std::uint64_t announced) {
    if (!detail::push_debug_enabled()) return;
    detail::write_line(fmt::format(
        "[ws] Dropped a push message of {} characters cut across frames: it runs past the 64 MiB "
        "limit\n",
        announced));
}

}  // namespace

MessageJoiner::Parts MessageJoiner::feed(std::string_view frame) {
    Parts out;
    if (missing_ > 0) {
        std::uint64_t counted = 0;
        const std::size_t bytes = bytes_for_units(frame, missing_, counted);
        if (held_.size() + bytes > k_max_held_bytes) {
            // What is left of this frame is parsed as it stands, as without a join.
            report_too_large(announced_);
            held_.clear();
            held_.shrink_to_fit();
            missing_ = 0;
        } else {
            held_.append(frame.substr(0, bytes));
            missing_ -= counted;
            frame.remove_prefix(bytes);
            if (missing_ > 0) return out;
            out.joined = std::move(held_);
            held_.clear();
        }
    }
    const Tail tail = incomplete_tail(frame);
    if (tail.start == std::string_view::npos) {
        out.whole = frame;
        return out;
    }
    if (tail.announced > k_max_held_bytes) {
        report_too_large(tail.announced);
        out.whole = frame;
        return out;
    }
    out.whole = frame.substr(0, tail.start);
    held_.assign(frame.substr(tail.start));
    announced_ = tail.announced;
    missing_ = tail.missing;
    return out;
}

void MessageJoiner::abandon() {
    if (missing_ == 0) return;
    if (detail::push_debug_enabled())
        detail::write_line(fmt::format(
            "[ws] Dropped a push message cut across frames: {} of its {} characters never came\n",
            missing_, announced_));
    held_.clear();
    missing_ = 0;
}

}  // namespace qvdesk::dxtrade
