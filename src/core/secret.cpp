/*
 * Wipes a secret's bytes before its text is replaced or cleared, and prints asterisks in its
 * place.
 */
#include "qvdesk/core/keyring.hpp"

#include <cstring>
#include <ostream>

namespace qvdesk {

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        // Copied, not moved: a moved-from string may be empty, so wipe() would skip bytes left in
        // its buffer.
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

void Secret::wipe() noexcept {
    if (!text_.empty()) ::explicit_bzero(text_.data(), text_.size());
    text_.clear();
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << "***"; }

}  // namespace qvdesk
