#pragma once
// Machinery behind json_decode.hpp's writer: a record's field table walked in order.
// Included by json_decode.hpp only, after json_decode_impl.hpp.

#include <cmath>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qvdesk/core/types.hpp"

namespace qvdesk::json::detail {

template <class R>
OrderedJson write_object(const R& record);

// A present value of one field.
template <class Class, class T>
OrderedJson write_value(const T& value) {
    if constexpr (std::is_same_v<Class, Record>) {
        return write_object(value);
    } else if constexpr (std::is_same_v<Class, RecordList>) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : value) out.push_back(write_object(item));
        return out;
    } else if constexpr (std::is_floating_point_v<T>) {
        // nlohmann writes non-finite numbers as null already; say so rather than rely on it.
        if (!std::isfinite(value)) return nullptr;
        return OrderedJson(value);
    } else {
        return OrderedJson(value);
    }
}

template <class Class, class M>
OrderedJson write_member(const M& member) {
    if constexpr (is_optional<M>::value) {
        if (!member) return nullptr;
        return write_value<Class>(*member);
    } else {
        return write_value<Class>(member);
    }
}

// A key repeated in a table would appear twice in the written object.
template <class R>
constexpr bool keys_are_unique() {
    const auto& keys = Fields<R>::keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            if (keys[i] == keys[j]) return false;
        }
    }
    return true;
}

template <class R>
constexpr std::size_t written_count() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{std::get<I>(Fields<R>::table).is_written} + ... + 0);
    }(std::make_index_sequence<Fields<R>::size>{});
}

template <class R>
OrderedJson write_object(const R& record) {
    using T = Fields<R>;
    static_assert(keys_are_unique<R>(), "a written record has each key once");
    OrderedJson out = OrderedJson::object();
    // The ordered object is a vector of members underneath. Its keys are unique by the table,
    // so members go straight to the end, space reserved, without a search per key: an order's
    // object is built in half the time that way.
    auto& members = out.get_ref<OrderedJson::object_t&>();
    members.reserve(written_count<R>());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        const auto write_field = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
            constexpr auto entry = std::get<N>(T::table);
            if constexpr (entry.is_written) {
                using Class = typename decltype(entry)::class_type;
                members.emplace_back(std::string(entry.key),
                                     write_member<Class>(record.*(entry.member)));
            }
        };
        (write_field(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<T::size>{});
    return out;
}

}  // namespace qvdesk::json::detail
