// Atmosphere framing: a frame is cut at every "|" into length prefixes, the tracking id and
// JSON envelopes.
#include "dxtrade/push/detail.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <variant>

#include <fmt/format.h>

#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::dxtrade {

namespace {

// Nesting deeper than this fails the piece; value trees and their dumps recurse.
constexpr std::size_t k_max_depth = 128;
constexpr std::size_t k_tracking_id_length = 36;

simdjson::dom::parser& thread_parser() {
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser p;
        // Later growth keeps this depth limit; a failure here surfaces on the first parse.
        [[maybe_unused]] const auto error =
            p.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, k_max_depth);
        return p;
    }();
    return parser;
}

bool all_digits(std::string_view piece) {
    return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool tracking_id_shape(std::string_view piece) {
    if (piece.size() != k_tracking_id_length) return false;
    return std::all_of(piece.begin(), piece.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
               (c >= 'A' && c <= 'F');
    });
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view kind_name(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::ARRAY: return "an array";
    case element_type::OBJECT: return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "a number";
    case element_type::STRING: return "a string";
    case element_type::BOOL: return "a boolean";
    case element_type::NULL_VALUE: return "null";
    }
    return "a value";
}

struct EnvelopeView {
    std::string_view type;
    simdjson::dom::element account_id;
    simdjson::dom::element body;
};

// The same from the general tree reader, for the pieces that simdjson cannot hold.
struct EnvelopeTree {
    std::string type;
    JsonValue account_id;
    JsonValue body;
};

using Envelope = std::variant<EnvelopeView, EnvelopeTree>;

std::expected<Envelope, std::string> decode_envelope_tree(std::string_view piece) {
    auto root = json::parse_json_tree(piece, /*unique_top_level_keys=*/true);
    if (!root) return std::unexpected(root.error().payload());
    if (!root->is_object()) {
        return std::unexpected(
            fmt::format("expected an envelope object, got {}", std::string_view(root->type_name())));
    }
    EnvelopeTree envelope;
    const auto type = root->find("type");
    if (type == root->end()) return std::unexpected(std::string("missing key `type`"));
    if (!type->is_string()) return std::unexpected(std::string("`type`: expected a string"));
    envelope.type = type->get<std::string>();
    if (const auto it = root->find("accountId"); it != root->end()) envelope.account_id = std::move(*it);
    if (const auto it = root->find("body"); it != root->end()) envelope.body = std::move(*it);
    return envelope;
}

// Decodes one piece as an envelope: an object with a string `type`, optional `accountId` and
// `body`, no key twice, nothing but white space around it. A view lives until the parser's
// next use.
std::expected<Envelope, std::string> decode_envelope(std::string_view piece) {
    simdjson::dom::element root;
    if (auto error = thread_parser().parse(piece.data(), piece.size()).get(root)) {
        // simdjson refuses an integer past 64 bits (or a number past double range) anywhere in
        // the piece, even under a key nobody reads. The tree reader takes such a piece, so the
        // decoding classes decide: an unknown key is ignored, a field of the integer class fails.
        if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE)
            return decode_envelope_tree(piece);
        return std::unexpected(std::string(simdjson::error_message(error)));
    }
    simdjson::dom::object object;
    if (root.get(object)) {
        return std::unexpected(fmt::format("expected an envelope object, got {}", kind_name(root)));
    }
    EnvelopeView view{{}, detail::null_element(), detail::null_element()};
    bool has_type = false;
    // Envelopes have three keys: the first few are checked on the stack, no allocation per
    // message.
    std::array<std::string_view, 8> first_keys;
    std::size_t key_count = 0;
    std::vector<std::string_view> more_keys;
    for (auto field : object) {
        const auto first_end = first_keys.begin() + std::min(key_count, first_keys.size());
        if (std::find(first_keys.begin(), first_end, field.key) != first_end ||
            std::find(more_keys.begin(), more_keys.end(), field.key) != more_keys.end()) {
            return std::unexpected(fmt::format("repeated key `{}`", field.key));
        }
        if (key_count < first_keys.size()) {
            first_keys[key_count] = field.key;
        } else {
            more_keys.push_back(field.key);
        }
        ++key_count;
        if (field.key == "type") {
            if (field.value.get(view.type)) {
                return std::unexpected(std::string("`type`: expected a string"));
            }
            has_type = true;
        } else if (field.key == "accountId") {
            view.account_id = field.value;
        } else if (field.key == "body") {
            view.body = field.value;
        }
    }
    if (!has_type) return std::unexpected(std::string("missing key `type`"));
    return view;
}

}  // namespace

std::size_t detail::object_end(std::string_view frame, std::size_t start, std::size_t& budget) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = start; i < frame.size(); ++i) {
        if (budget == 0) return std::string_view::npos;
        --budget;
        const char c = frame[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

namespace {

void emit(AtmosphereFrame& out, const Envelope& envelope) {
    std::visit(
        [&](const auto& e) {
            if (detail::push_debug_enabled()) {
                JsonValue account_id;
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, EnvelopeView>) {
                    account_id = detail::to_json_value(e.account_id);
                } else {
                    account_id = e.account_id;
                }
                detail::write_line(fmt::format("[ws] Got message type={} accountId={}\n", e.type,
                                               detail::compact(account_id)));
            }
            out.messages.push_back(detail::classify(e.type, e.account_id, e.body));
        },
        envelope);
}

void report_failure(std::string_view piece, const std::string& error) {
    if (!detail::push_debug_enabled()) return;
    if (piece.front() == '{') {
        detail::write_line(fmt::format("[ws] Failed to parse envelope: {} | raw: {}\n", error,
                                       utf8_prefix(piece, 300)));
    } else {
        detail::write_line(fmt::format("[ws] Non-JSON frame part ({} chars): {}\n",
                                       utf8_length(piece),
                                       utf8_prefix(piece, 200)));
    }
}

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
    AtmosphereFrame out;
    // Bounds the rejoining of "|"-cut messages to linear work in the frame size.
    std::size_t join_budget = 2 * frame.size() + 65536;
    std::size_t pos = 0;
    while (true) {
        const std::size_t bar = frame.find('|', pos);
        const std::size_t end = bar == std::string_view::npos ? frame.size() : bar;
        const std::string_view piece = frame.substr(pos, end - pos);
        std::size_t next = bar == std::string_view::npos ? std::string_view::npos : bar + 1;

        if (piece.empty() || all_digits(piece)) {
            // length prefixes and padding
        } else if (!out.tracking_id && tracking_id_shape(piece)) {
            out.tracking_id = std::string(piece);
        } else if (auto envelope = decode_envelope(piece)) {
            emit(out, *envelope);
        } else {
            // A "|" inside a string value cuts a message apart: try the text up to the end of
            // the object that starts here, if that end lies in a later piece.
            bool joined = false;
            if (piece.front() == '{' && bar != std::string_view::npos) {
                const std::size_t close = detail::object_end(frame, pos, join_budget);
                if (close != std::string_view::npos && close > end) {
                    std::size_t join_end = frame.find('|', close);
                    if (join_end == std::string_view::npos) join_end = frame.size();
                    const std::string_view tail = frame.substr(close, join_end - close);
                    if (std::all_of(tail.begin(), tail.end(), json_space)) {
                        if (auto whole = decode_envelope(frame.substr(pos, join_end - pos))) {
                            emit(out, *whole);
                            joined = true;
                            next = join_end == frame.size() ? std::string_view::npos
                                                            : join_end + 1;
                        }
                    }
                }
            }
            if (!joined) report_failure(piece, envelope.error());
        }
        if (next == std::string_view::npos) break;
        pos = next;
    }
    return out;
}

}  // namespace qvdesk::dxtrade
