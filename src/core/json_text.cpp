// Strict JSON text parsing for the REST replies, and the message helpers of the decoders.

#include "qvdesk/core/json_decode.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace qvdesk::json {

namespace {

// Counts open containers: 128 nested arrays are accepted, the 129th is refused.
constexpr std::size_t k_max_depth = 128;

// Builds the tree like nlohmann's DOM builder, with a nesting limit. Strict, it also refuses
// what the default parser lets through silently: repeated keys and integers that would turn
// into doubles. Lenient, a repeated key keeps its last value (one at the top level may still
// be refused) and an integer past 64 bits becomes a double.
class StrictBuilder {
public:
    using string_t = JsonValue::string_t;

    // The defaults are the strict set, so parse_json_strict passes an empty initializer.
    struct Rules {
        bool unique_keys = true;            // everywhere
        bool unique_top_level_keys = true;  // in the outermost object
        bool exact_integers = true;
    };

    // Keeps a reference to root, which has to outlive the builder; the tree is written straight
    // into it.
    StrictBuilder(JsonValue& root, Rules rules) : root_(root), rules_(rules) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(JsonValue::number_integer_t value) { return put(value); }
    bool number_unsigned(JsonValue::number_unsigned_t value) { return put(value); }
    bool number_float(JsonValue::number_float_t value, const string_t& text) {
        // The parser reports an integer that fits no 64-bit type as a float. Its source text tells
        // the two apart: 18446744073709551616 has no '.', 'e' or 'E' and is refused, while 1e3
        // passes.
        if (rules_.exact_integers && text.find_first_of(".eE") == string_t::npos) {
            return reject(fmt::format("integer out of range: {}", text));
        }
        return put(value);
    }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(JsonValue::binary_t&) { return reject("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(JsonValue::object()); }
    bool key(string_t& key) {
        auto& object = stack_.back()->get_ref<JsonValue::object_t&>();
        // The null holds the place until the value arrives through place(). A repeated key leaves
        // the existing entry alone, and `it` then points at that one.
        auto [it, inserted] = object.try_emplace(std::move(key), nullptr);
        // A stack of one means the key belongs to the outermost object. With only
        // unique_top_level_keys set, {"a":1,"a":2} is refused, but {"x":{"a":1,"a":2}} keeps 2.
        if (!inserted &&
            (rules_.unique_keys || (rules_.unique_top_level_keys && stack_.size() == 1)))
            return reject(fmt::format("duplicate key \"{}\"", it->first));
        // Otherwise the later value replaces the earlier one, as the default reader does.
        member_ = &it->second;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(JsonValue::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // Keeps a message already set by reject, which says more about the cause.
        if (error_.empty()) error_ = error.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Returning false from a handler makes sax_parse stop and return false, so parse_with finds
    // the message in error().
    bool reject(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Puts a value where the parser now stands: the root, the end of the open array, or the member
    // named by the last key(). The returned address lets open() push a new container on the stack.
    JsonValue* place(JsonValue&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        JsonValue& top = *stack_.back();
        if (top.is_array()) {
            auto& array = top.get_ref<JsonValue::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    template <class V>
    bool put(V&& value) {
        place(JsonValue(std::forward<V>(value)));
        return true;
    }

    bool open(JsonValue&& container) {
        // Tested before place(), so a container that is too deep is not added to the tree.
        if (stack_.size() >= k_max_depth) {
            return reject(fmt::format("nesting deeper than {} levels", k_max_depth));
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    JsonValue& root_;
    Rules rules_;
    // The open containers, outermost first. The pointers stay valid because a parent gains no
    // element while a child of it is still open.
    std::vector<JsonValue*> stack_;
    // Set by key() and used for the one value that follows; the next key() replaces it, also after
    // a nested object has moved it.
    JsonValue* member_ = nullptr;
    std::string error_;
};

}  // namespace

namespace {

[[nodiscard]] Result<JsonValue> parse_with(std::string_view text, StrictBuilder::Rules rules) {
    JsonValue root;
    StrictBuilder builder(root, rules);
    bool ok = false;
    try {
        // The final true makes anything but whitespace after the value an error.
        ok = JsonValue::sax_parse(text, &builder, JsonValue::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(Error::json(e.what()));
    }
    if (!ok) {
        return std::unexpected(Error::json(builder.error().empty() ? "invalid JSON" : builder.error()));
    }
    return root;
}

}  // namespace

Result<JsonValue> parse_json_strict(std::string_view text) { return parse_with(text, {}); }

Result<JsonValue> parse_json_tree(std::string_view text, bool unique_top_level_keys) {
    return parse_with(text, {.unique_keys = false,
                             .unique_top_level_keys = unique_top_level_keys,
                             .exact_integers = false});
}

namespace detail {

// Paths grow from the inside out as a failure travels up: "[2]" with key items becomes "items[2]",
// then with key data "data.items[2]".
void Failure::prepend_key(std::string_view key) {
    if (path.empty()) {
        path = key;
    } else if (path.front() == '[') {
        path.insert(0, key);
    } else {
        path.insert(0, ".");
        path.insert(0, key);
    }
}

void Failure::prepend_index(std::size_t index) {
    std::string head = fmt::format("[{}]", index);
    // A dot goes before a name but not before another index: 2 before "price" gives "[2].price", 2
    // before "[0]" gives "[2][0]".
    if (!path.empty() && path.front() != '[') head += '.';
    path.insert(0, head);
}

Error Failure::to_error() const {
    if (path.empty()) return Error::json(message);
    return Error::json(fmt::format("{}: {}", path, message));
}

std::string describe_scalar(Kind kind, std::string_view text) {
    if (kind != Kind::string) return std::string(text);
    constexpr std::size_t k_max_shown = 40;
    // The cut counts bytes and may split a character; compact_text replaces the broken piece
    // instead of throwing.
    std::string shown(text.substr(0, k_max_shown));
    std::string out = compact_text(JsonValue(std::move(shown)));
    // Inserted before the closing quote, so the dots stand inside it. Text of exactly 40 bytes
    // gets none.
    if (text.size() > k_max_shown) out.insert(out.size() - 1, "...");
    return out;
}

std::string number_text(double value) { return JsonValue(value).dump(); }

std::string compact_text(const JsonValue& value) {
    // An indent of -1 keeps the output on one line, and `replace` turns invalid UTF-8 into U+FFFD
    // where the default handler would throw.
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

void missing_key(Failure& f, std::string_view key) {
    // An old path left in f would be printed by to_error in front of the new message.
    f.path.clear();
    f.message = fmt::format("missing required key \"{}\"", key);
}

void too_many_elements(Failure& f, std::size_t fields, std::size_t elements) {
    f.path.clear();
    f.message = fmt::format("expected at most {} elements, got {}", fields, elements);
}

}  // namespace detail

}  // namespace qvdesk::json
