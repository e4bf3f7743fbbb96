#pragma once
// gmock matchers for the project's error values.

#include <gmock/gmock.h>

#include <ostream>
#include <type_traits>

#include "qvdesk/core/error.hpp"

namespace qvdesk {

inline const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::ConfigError: return "ConfigError";
    case ErrorKind::LoginFailed: return "LoginFailed";
    case ErrorKind::HttpError: return "HttpError";
    case ErrorKind::WebSocketError: return "WebSocketError";
    case ErrorKind::JsonError: return "JsonError";
    case ErrorKind::IoError: return "IoError";
    case ErrorKind::LiveAccountGuard: return "LiveAccountGuard";
    }
    return "?";
}

// gtest prints these in failure messages.
inline void PrintTo(ErrorKind kind, std::ostream* os) { *os << error_kind_name(kind); }
inline void PrintTo(const Error& error, std::ostream* os) { *os << error.to_string(); }

namespace test::detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

}  // namespace test::detail

// Matches an Error of the given kind, or a Result<T>/Status that holds one.
// A successful Result never matches.
MATCHER_P(HasErrorKind, kind,
          std::string(negation ? "is not an error of kind " : "is an error of kind ") +
              error_kind_name(kind)) {
    using Arg = std::remove_cvref_t<decltype(arg)>;
    if constexpr (std::is_same_v<Arg, Error>) {
        *result_listener << "which is " << arg.to_string();
        return arg.kind() == kind;
    } else {
        static_assert(test::detail::IsExpected<Arg>::value, "HasErrorKind needs an Error or Result");
        if (arg.has_value()) {
            *result_listener << "which succeeded";
            return false;
        }
        *result_listener << "which is " << arg.error().to_string();
        return arg.error().kind() == kind;
    }
}

// Matches an Error (or failed Result) whose display text equals `text`.
MATCHER_P(HasErrorText, text, std::string("is an error displayed as \"") + text + "\"") {
    using Arg = std::remove_cvref_t<decltype(arg)>;
    if constexpr (std::is_same_v<Arg, Error>) {
        *result_listener << "which is " << arg.to_string();
        return arg.to_string() == text;
    } else {
        if (arg.has_value()) {
            *result_listener << "which succeeded";
            return false;
        }
        *result_listener << "which is " << arg.error().to_string();
        return arg.error().to_string() == text;
    }
}

}  // namespace qvdesk
