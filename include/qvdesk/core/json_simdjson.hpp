#pragma once
// Lets the record decoders of json_decode.hpp read simdjson DOM elements (the push path).
// A repeated key is seen twice in document order, so assigning gives "last wins".

#include <simdjson.h>

#include "qvdesk/core/json_decode.hpp"

namespace qvdesk::json::detail {

template <>
struct Adapter<simdjson::dom::element> {
    using E = simdjson::dom::element;
    [[gnu::always_inline]] static Kind kind(const E& e) {
        switch (e.type()) {
            case simdjson::dom::element_type::NULL_VALUE: return Kind::null;
            case simdjson::dom::element_type::BOOL: return Kind::boolean;
            case simdjson::dom::element_type::INT64: return Kind::int64;
            case simdjson::dom::element_type::UINT64: return Kind::uint64;
            case simdjson::dom::element_type::DOUBLE: return Kind::float64;
            case simdjson::dom::element_type::STRING: return Kind::string;
            case simdjson::dom::element_type::ARRAY: return Kind::array;
            case simdjson::dom::element_type::OBJECT: return Kind::object;
        }
        return Kind::other;
    }
    static bool get_bool(const E& e) { return e.get_bool().value_unsafe(); }
    static std::int64_t get_int64(const E& e) { return e.get_int64().value_unsafe(); }
    static std::uint64_t get_uint64(const E& e) { return e.get_uint64().value_unsafe(); }
    static double get_double(const E& e) { return e.get_double().value_unsafe(); }
    static std::string_view get_string(const E& e) { return e.get_string().value_unsafe(); }
    static std::size_t array_size(const E& e) { return e.get_array().value_unsafe().size(); }
    template <class F>
    static bool each_element(const E& e, F&& f) {
        std::size_t index = 0;
        // Named, not a range-for over value_unsafe() of a temporary result: that binds to a
        // member of the temporary, which dies before the loop runs.
        const simdjson::dom::array array = e.get_array().value_unsafe();
        for (E child : array) {
            if (!f(index++, child)) return false;
        }
        return true;
    }
    template <class F>
    static bool each_member(const E& e, F&& f) {
        const simdjson::dom::object object = e.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair member : object) {
            if (!f(member.key, member.value)) return false;
        }
        return true;
    }
    // Builds straight into the containers: operator[] would look each key up, default-construct
    // a null and then assign, and a string would be copied twice.
    static JsonValue to_tree(const E& e) {
        switch (e.type()) {
            case simdjson::dom::element_type::NULL_VALUE: return nullptr;
            case simdjson::dom::element_type::BOOL: return get_bool(e);
            case simdjson::dom::element_type::INT64: return get_int64(e);
            case simdjson::dom::element_type::UINT64: return get_uint64(e);
            case simdjson::dom::element_type::DOUBLE: return get_double(e);
            case simdjson::dom::element_type::STRING: return JsonValue(get_string(e));
            case simdjson::dom::element_type::ARRAY: {
                JsonValue out(JsonValue::value_t::array);
                auto& items = *out.get_ptr<JsonValue::array_t*>();
                const simdjson::dom::array array = e.get_array().value_unsafe();
                items.reserve(array.size());
                for (E child : array) items.push_back(to_tree(child));
                return out;
            }
            case simdjson::dom::element_type::OBJECT: {
                JsonValue out(JsonValue::value_t::object);
                auto& members = *out.get_ptr<JsonValue::object_t*>();
                const simdjson::dom::object object = e.get_object().value_unsafe();
                for (simdjson::dom::key_value_pair member : object) {
                    // Assigning keeps the last of a repeated key.
                    members.insert_or_assign(std::string(member.key), to_tree(member.value));
                }
                return out;
            }
        }
        return nullptr;
    }
};

}  // namespace qvdesk::json::detail
