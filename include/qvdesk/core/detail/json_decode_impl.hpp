/*
 * Fills C++ records from JSON elements, driven by a compile-time field table for each record type.
 * decode_record_into matches object keys or array positions to table indexes and calls through
 * Fields<R>::decoders into decode_field, decode_member and the Decoder of the field's class;
 * nested records lead back to decode_record_into. Elements are read only through Adapter<E>, so
 * the same decoders serve every element type that has one. A false return comes with a filled
 * Failure, and each level on the way out puts its own key or index in front of the path.
 */
#pragma once
// Machinery behind json_decode.hpp: element adapters, the class decoders and the table walk.
// Included by json_decode.hpp only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qvdesk/core/error.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::json::detail {

enum class Kind { null, boolean, int64, uint64, float64, string, array, object, other };

// Adapter<E> tells the decoders how to read one element type. Specialisations provide:
//   static Kind kind(const E&);
//   static bool get_bool(const E&); static std::int64_t get_int64(const E&);
//   static std::uint64_t get_uint64(const E&); static double get_double(const E&);
//   static std::string_view get_string(const E&);
//   static std::size_t array_size(const E&);
//   template <class F> static bool each_element(const E&, F&& f);  // f(index, child) -> bool
//   template <class F> static bool each_member(const E&, F&& f);   // f(key, child) -> bool
//   static JsonValue to_tree(const E&);
template <class E>
struct Adapter;

template <>
struct Adapter<JsonValue> {
    using E = JsonValue;
    static Kind kind(const E& e) {
        switch (e.type()) {
            case nlohmann::json::value_t::null: return Kind::null;
            case nlohmann::json::value_t::boolean: return Kind::boolean;
            case nlohmann::json::value_t::number_integer: return Kind::int64;
            case nlohmann::json::value_t::number_unsigned: return Kind::uint64;
            case nlohmann::json::value_t::number_float: return Kind::float64;
            case nlohmann::json::value_t::string: return Kind::string;
            case nlohmann::json::value_t::array: return Kind::array;
            case nlohmann::json::value_t::object: return Kind::object;
            // Binary and discarded values end up here.
            default: return Kind::other;
        }
    }
    // get_ptr yields null when the element holds another type, so this getter and the ones below
    // may be called only after kind() has named the matching kind.
    static bool get_bool(const E& e) { return *e.get_ptr<const E::boolean_t*>(); }
    static std::int64_t get_int64(const E& e) { return *e.get_ptr<const E::number_integer_t*>(); }
    static std::uint64_t get_uint64(const E& e) { return *e.get_ptr<const E::number_unsigned_t*>(); }
    static double get_double(const E& e) { return *e.get_ptr<const E::number_float_t*>(); }
    // The view points into the element's own string and is valid only while that element lives
    // unchanged; decoders copy it into a std::string.
    static std::string_view get_string(const E& e) { return *e.get_ptr<const E::string_t*>(); }
    static std::size_t array_size(const E& e) { return e.size(); }
    template <class F>
    static bool each_element(const E& e, F&& f) {
        std::size_t index = 0;
        for (const auto& child : *e.get_ptr<const E::array_t*>()) {
            // A false from the callback ends the walk and becomes the result, which is how a list
            // decoder stops at its first bad element.
            if (!f(index++, child)) return false;
        }
        return true;
    }
    template <class F>
    static bool each_member(const E& e, F&& f) {
        for (const auto& [key, child] : *e.get_ptr<const E::object_t*>()) {
            if (!f(std::string_view(key), child)) return false;
        }
        return true;
    }
    static JsonValue to_tree(const E& e) { return e; }
};

// Where a decoding failed and why. The path is built on the way out, so the happy path pays
// nothing for it.
struct Failure {
    std::string path;
    std::string message;

    void prepend_key(std::string_view key);
    void prepend_index(std::size_t index);
    Error to_error() const;
};

// Short text of a scalar for messages: numbers and literals as written, strings quoted and
// cut, containers by their kind.
std::string describe_scalar(Kind kind, std::string_view text);
std::string number_text(double value);  // shortest round-trip, whole numbers keep ".0"
std::string compact_text(const JsonValue& value);  // never throws (bad UTF-8 replaced)

template <class E>
std::string describe(const E& e) {
    using A = Adapter<E>;
    switch (A::kind(e)) {
        case Kind::null: return "null";
        case Kind::boolean: return A::get_bool(e) ? "true" : "false";
        case Kind::int64: return std::to_string(A::get_int64(e));
        case Kind::uint64: return std::to_string(A::get_uint64(e));
        case Kind::float64: return number_text(A::get_double(e));
        case Kind::string: return describe_scalar(Kind::string, A::get_string(e));
        case Kind::array: return "an array";
        case Kind::object: return "an object";
        default: return "an unsupported value";
    }
}

// Starts a new failure at the element itself: the path is cleared here and grows only as the
// callers prepend their keys and indexes. It returns false so that a decoder can write `return
// fail(...)`.
template <class E>
bool fail(Failure& f, std::string_view expected, const E& e) {
    f.path.clear();
    f.message = "expected ";
    f.message += expected;
    f.message += ", got ";
    f.message += describe(e);
    return false;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- class decoders: element (not null) -> std::optional<T> ----

template <class Class>
struct Decoder;

template <>
struct Decoder<Text> {
    static constexpr std::string_view expected = "a string";
    template <class E>
    static bool decode(const E& e, std::optional<std::string>& out, Failure& f) {
        using A = Adapter<E>;
        if (A::kind(e) != Kind::string) return fail(f, expected, e);
        out.emplace(A::get_string(e));
        return true;
    }
};

// Accepts every kind and never fails. Scalars become their plain text, so the number 7 gives "7"
// and true gives "true"; arrays and objects are kept as compact JSON text.
template <>
struct Decoder<TextOrNumber> {
    static constexpr std::string_view expected = "any value";
    template <class E>
    static bool decode(const E& e, std::optional<std::string>& out, Failure&) {
        using A = Adapter<E>;
        switch (A::kind(e)) {
            case Kind::string: out.emplace(A::get_string(e)); break;
            case Kind::int64: out.emplace(std::to_string(A::get_int64(e))); break;
            case Kind::uint64: out.emplace(std::to_string(A::get_uint64(e))); break;
            case Kind::float64: out.emplace(number_text(A::get_double(e))); break;
            case Kind::boolean: out.emplace(A::get_bool(e) ? "true" : "false"); break;
            default: out.emplace(compact_text(A::to_tree(e))); break;
        }
        return true;
    }
};

// Reads any of the three number kinds as a double and leaves value alone for the rest. Integers
// beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
template <class E>
bool number_of(const E& e, double& value) {
    using A = Adapter<E>;
    switch (A::kind(e)) {
        case Kind::int64: value = static_cast<double>(A::get_int64(e)); return true;
        case Kind::uint64: value = static_cast<double>(A::get_uint64(e)); return true;
        case Kind::float64: value = A::get_double(e); return true;
        default: return false;
    }
}

// A value that is not a number counts as absent instead of failing, so the string "12" gives an
// empty optional and true. Only a member that is not optional turns this into an error, in
// decode_member.
template <>
struct Decoder<LenientNumber> {
    static constexpr std::string_view expected = "a number";
    template <class E>
    static bool decode(const E& e, std::optional<double>& out, Failure&) {
        double value = 0;
        if (number_of(e, value)) {
            out = value;
        } else {
            out.reset();
        }
        return true;
    }
};

// Unlike LenientNumber, any kind but a number is an error here, and out keeps what it held.
template <>
struct Decoder<StrictNumber> {
    static constexpr std::string_view expected = "a number";
    template <class E>
    static bool decode(const E& e, std::optional<double>& out, Failure& f) {
        double value = 0;
        if (!number_of(e, value)) return fail(f, expected, e);
        out = value;
        return true;
    }
};

// Succeeds only if the integer fits Int; value is written only then. Floats are refused even when
// whole, so 5.0 is not an integer here. With Int as std::int32_t, 3000000000 is refused because it
// exceeds 2147483647.
template <class Int>
bool integer_of(const auto& e, Int& value) {
    using A = Adapter<std::remove_cvref_t<decltype(e)>>;
    switch (A::kind(e)) {
        case Kind::int64: {
            const std::int64_t v = A::get_int64(e);
            if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return false;
            value = static_cast<Int>(v);
            return true;
        }
        case Kind::uint64: {
            const std::uint64_t v = A::get_uint64(e);
            // Only the upper bound matters for an unsigned value. The limit is cast so that both
            // sides compare as unsigned; for std::int64_t the first value refused is
            // 9223372036854775808.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
            value = static_cast<Int>(v);
            return true;
        }
        default: return false;
    }
}

// Integers of one width; Self names the class for its expected text.
template <class Int, class Self>
struct IntegerDecoder {
    template <class E>
    static bool decode(const E& e, std::optional<Int>& out, Failure& f) {
        Int value = 0;
        // Self is the derived Decoder. Its expected text can be used although the class is still
        // incomplete where it names this base, because the body is instantiated only when decode
        // is called.
        if (!integer_of(e, value)) return fail(f, Self::expected, e);
        out = value;
        return true;
    }
};

template <>
struct Decoder<Integer> : IntegerDecoder<std::int64_t, Decoder<Integer>> {
    static constexpr std::string_view expected = "an integer";
};

template <>
struct Decoder<SmallInteger> : IntegerDecoder<std::int32_t, Decoder<SmallInteger>> {
    static constexpr std::string_view expected = "a 32-bit integer";
};

template <>
struct Decoder<Flag> {
    static constexpr std::string_view expected = "true or false";
    template <class E>
    static bool decode(const E& e, std::optional<bool>& out, Failure& f) {
        using A = Adapter<E>;
        // Only a real JSON boolean passes; 0, 1 and the string "true" are errors.
        if (A::kind(e) != Kind::boolean) return fail(f, expected, e);
        out = A::get_bool(e);
        return true;
    }
};

template <>
struct Decoder<AnyValue> {
    static constexpr std::string_view expected = "any value";
    template <class E>
    static bool decode(const E& e, std::optional<JsonValue>& out, Failure&) {
        out = Adapter<E>::to_tree(e);
        return true;
    }
};

// Declared ahead because the Record and RecordList decoders below call it, while its own field
// decoders can lead back to them.
template <class E, class R>
bool decode_record_into(const E& e, R& out, Failure& f);

template <>
struct Decoder<Record> {
    static constexpr std::string_view expected = "an object or an array";
    template <class E, class R>
    static bool decode(const E& e, std::optional<R>& out, Failure& f) {
        // Value-initialised so that fields missing from the input have defined contents. The
        // record reaches out only after a full success, so a failure leaves out as it was.
        R record{};
        if (!decode_record_into(e, record, f)) return false;
        out = std::move(record);
        return true;
    }
};

template <>
struct Decoder<RecordList> {
    static constexpr std::string_view expected = "an array";
    template <class E, class R>
    static bool decode(const E& e, std::optional<std::vector<R>>& out, Failure& f) {
        using A = Adapter<E>;
        if (A::kind(e) != Kind::array) return fail(f, expected, e);
        std::vector<R> list;
        list.reserve(A::array_size(e));
        const bool ok = A::each_element(e, [&](std::size_t index, const E& child) {
            R& record = list.emplace_back();
            // Elements do not pass through decode_optional, so a null in the list is a failure,
            // not an absent record.
            if (decode_record_into(child, record, f)) return true;
            // If the third element fails at some key, the path already starts with that key and
            // index 2 now goes in front of it.
            f.prepend_index(index);
            return false;
        });
        if (!ok) return false;
        out = std::move(list);
        return true;
    }
};

template <>
struct Decoder<TextList> {
    static constexpr std::string_view expected = "an array of strings";
    template <class E>
    static bool decode(const E& e, std::optional<std::vector<std::string>>& out, Failure& f) {
        using A = Adapter<E>;
        if (A::kind(e) != Kind::array) return fail(f, expected, e);
        std::vector<std::string> list;
        list.reserve(A::array_size(e));
        const bool ok = A::each_element(e, [&](std::size_t index, const E& child) {
            if (A::kind(child) == Kind::string) {
                list.emplace_back(A::get_string(child));
                return true;
            }
            // A null element fails here too, because the list has no way to hold an absent string.
            fail(f, "a string", child);
            f.prepend_index(index);
            return false;
        });
        if (!ok) return false;
        out = std::move(list);
        return true;
    }
};

// Collects failures while walking the whole object and judges them at the end. If the adapter
// reports repeated keys, {"a":1,"a":"x"} succeeds with "x", while {"a":"x","a":1} fails.
template <>
struct Decoder<TextMap> {
    static constexpr std::string_view expected = "an object of strings";
    template <class E, class Map>
    static bool decode(const E& e, std::optional<Map>& out, Failure& f) {
        using A = Adapter<E>;
        if (A::kind(e) != Kind::object) return fail(f, expected, e);
        Map map;
        // A repeated key counts with its last value, so a value that is not a string fails the
        // map only if no later occurrence of its key replaces it (as in a record).
        std::vector<std::pair<std::string, Failure>> failures;
        A::each_member(e, [&](std::string_view key, const E& child) {
            if (!failures.empty()) {
                // Any new occurrence cancels the earlier failure of its key, whatever its own
                // outcome; if it is bad as well, it adds a fresh failure below.
                std::erase_if(failures, [key](const auto& entry) { return entry.first == key; });
            }
            if (A::kind(child) == Kind::string) {
                map.insert_or_assign(std::string(key), std::string(A::get_string(child)));
                return true;
            }
            Failure inner;
            fail(inner, "a string", child);
            inner.prepend_key(key);
            failures.emplace_back(std::string(key), std::move(inner));
            // A bad value must not stop the walk, since a later occurrence of the key may still
            // replace it.
            return true;
        });
        if (!failures.empty()) {
            // Of the failures left standing, the one met first is reported.
            f = std::move(failures.front().second);
            return false;
        }
        out = std::move(map);
        return true;
    }
};

// Null gives absent in every class; everything else goes to the class decoder.
template <class Class, class E, class T>
bool decode_optional(const E& e, std::optional<T>& out, Failure& f) {
    // Nulls are settled before the class decoder is asked. Without this, TextOrNumber would turn a
    // null into text instead of leaving the field absent.
    if (Adapter<E>::kind(e) == Kind::null) {
        out.reset();
        return true;
    }
    return Decoder<Class>::decode(e, out, f);
}

// The member's type decides what null means. An optional becomes empty, a JsonValue stores the
// null itself, and any other type must end up with a value or the decode fails.
template <class Class, class E, class M>
bool decode_member(const E& e, M& member, Failure& f) {
    if constexpr (is_optional<M>::value) {
        return decode_optional<Class>(e, member, f);
    } else if constexpr (std::is_same_v<M, JsonValue>) {
        member = Adapter<E>::to_tree(e);
        return true;
    } else {
        std::optional<M> value;
        if (!decode_optional<Class>(e, value, f)) return false;
        // Reached when the decode went through but left nothing: the element was null, or
        // LenientNumber met something that is not a number. A plain double given "abc" by
        // LenientNumber therefore fails with "expected a number".
        if (!value) return fail(f, Decoder<Class>::expected, e);
        member = std::move(*value);
        return true;
    }
}

template <class R>
struct Fields {
    // json_fields is found by argument-dependent lookup through type_identity<R>, so it can be
    // declared in the namespace of R. A field's position in this table is its index in keys,
    // decoders and the bit masks, and also its position when the record arrives as an array.
    static constexpr auto table = json_fields(std::type_identity<R>{});
    static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(table)>>;
    // required_mask and the seen mask in decode_record_into keep one bit per field in a
    // std::uint64_t.
    static_assert(size <= 64, "a record table has at most 64 fields");

    static constexpr std::array<std::string_view, size> keys =
        []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<std::string_view, size>{std::get<I>(table).key...};
        }(std::make_index_sequence<size>{});

    static constexpr std::uint64_t required_mask =
        []<std::size_t... I>(std::index_sequence<I...>) {
            return ((std::get<I>(table).is_required ? std::uint64_t{1} << I : 0) | ... | 0);
        }(std::make_index_sequence<size>{});

    template <class E>
    using Fn = bool (*)(const E&, R&, Failure&);

    // Fixes the field index at compile time, so that fields of different types all get the one
    // signature Fn<E>.
    template <class E, std::size_t I>
    static bool decode_field(const E& e, R& record, Failure& f) {
        constexpr auto entry = std::get<I>(table);
        using Class = typename decltype(entry)::class_type;
        return decode_member<Class>(e, record.*(entry.member), f);
    }

    // Turns an index known only at run time into a call of the decode_field instance for that
    // field.
    template <class E>
    static constexpr std::array<Fn<E>, size> decoders =
        []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Fn<E>, size>{&decode_field<E, I>...};
        }(std::make_index_sequence<size>{});

    // Index of key, or size. Members usually come in table or sorted order, so the search
    // starts after the previous hit.
    static std::size_t find(std::string_view key, std::size_t hint) {
        // Tries each key once, wrapping at the end: with size 5 and hint 3 the order is 3, 4, 0,
        // 1, 2. The hint may equal size, as it does after a hit on the last field, and then the
        // search starts at 0. A larger hint could index past the table, as size is subtracted only
        // once.
        for (std::size_t n = 0; n < size; ++n) {
            std::size_t i = hint + n;
            if (i >= size) i -= size;
            if (same_key(keys[i], key)) return i;
        }
        return size;
    }

    // Keys are a few bytes long: a loop beats a call to memcmp.
    static bool same_key(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
};

void missing_key(Failure& f, std::string_view key);
void too_many_elements(Failure& f, std::size_t fields, std::size_t elements);

// Writes straight into out, so after a failure some fields may already be changed; the Record and
// RecordList decoders pass in a fresh record for that reason. In an object the order of keys is
// free, while in an array the position selects the field and trailing fields may be left off if
// they are not required.
template <class E, class R>
bool decode_record_into(const E& e, R& out, Failure& f) {
    using A = Adapter<E>;
    using T = Fields<R>;
    std::uint64_t seen = 0;
    switch (A::kind(e)) {
        case Kind::object: {
            // A failed occurrence is forgotten when a later one of the same key decodes.
            std::vector<std::pair<std::size_t, Failure>> failures;
            // Decoders write to it only when they fail, so one serves every member.
            Failure inner;
            std::size_t hint = 0;
            A::each_member(e, [&](std::string_view key, const E& child) {
                const std::size_t i = T::find(key, hint);
                // Unknown keys are skipped without an error, and the hint stays where it was.
                if (i == T::size) return true;
                hint = i + 1;
                // Set whether or not the value decodes, and for null as well: the mask records
                // that the key occurred. A field that failed cannot pass as present, because
                // leftover failures return before the mask is used.
                seen |= std::uint64_t{1} << i;
                const bool ok = T::template decoders<E>[i](child, out, inner);
                // The usual case, with no failure so far and this member decoded, skips the scan.
                // Otherwise an older failure of the same field is dropped, since the newest
                // occurrence alone decides.
                if (!failures.empty() || !ok) {
                    std::erase_if(failures, [i](const auto& entry) { return entry.first == i; });
                }
                if (!ok) {
                    inner.prepend_key(key);
                    // The exchange leaves inner empty again, ready for the next member that fails.
                    failures.emplace_back(i, std::exchange(inner, Failure{}));
                }
                return true;
            });
            if (!failures.empty()) {
                f = std::move(failures.front().second);
                return false;
            }
            break;
        }
        case Kind::array: {
            const std::size_t n = A::array_size(e);
            // Checked before the walk, because each element's position is used unchecked as an
            // index into decoders and as a shift count.
            if (n > T::size) {
                too_many_elements(f, T::size, n);
                return false;
            }
            // Positions cannot repeat, so unlike the object case the first failure is final and
            // stops the walk.
            const bool ok = A::each_element(e, [&](std::size_t i, const E& child) {
                seen |= std::uint64_t{1} << i;
                if (T::template decoders<E>[i](child, out, f)) return true;
                f.prepend_index(i);
                return false;
            });
            if (!ok) return false;
            break;
        }
        default: return fail(f, Decoder<Record>::expected, e);
    }
    // Required fields whose bit was never set. With a required mask of 5 (fields 0 and 2) and an
    // array of one element, seen is 1 and missing is 4, so the loop reports keys[2]. If several
    // are missing, the one earliest in the table is named.
    const std::uint64_t missing = T::required_mask & ~seen;
    if (missing) {
        for (std::size_t i = 0; i < T::size; ++i) {
            if (missing & (std::uint64_t{1} << i)) {
                missing_key(f, T::keys[i]);
                return false;
            }
        }
    }
    return true;
}

}  // namespace qvdesk::json::detail
