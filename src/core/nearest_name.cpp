/*
 * Suggests the listed name closest to a mistyped word. nearest_name measures the word against the
 * names with edit_distance, keeps the smallest distance within a limit that grows with the word's
 * length, and returns a copy of that name. It returns nothing when the word is itself listed, too
 * long or too far from all of them.
 */
#include "qvdesk/core/nearest_name.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

namespace qvdesk {

namespace {

// The inner cast matters: std::tolower is undefined for a negative char.
char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance: Levenshtein plus the swap of two neighbouring letters.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t columns = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * columns);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
    for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
                folded(a[i - 2]) == folded(b[j - 1]))
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(a.size(), b.size());
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view word,
                                        std::span<const std::string_view> names) {
    // Real typos are short edits; a long word far from every name is something else.
    if (word.size() > 64) return std::nullopt;
    const std::size_t allowed = word.size() <= 3 ? 1 : word.size() <= 6 ? 2 : 3;
    std::optional<std::string_view> best;
    // One past the limit, so the strict comparison below both enforces the limit and keeps the
    // earlier name on a tie. For "stauts" the limit is 2, and "status" is one swap away, so it
    // qualifies with distance 1.
    std::size_t best_distance = allowed + 1;
    for (const std::string_view name : names) {
        // Exact match only: a name that differs just in case has distance 0 and can be suggested.
        if (name == word) return std::nullopt;
        const std::size_t distance = edit_distance(word, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    if (!best) return std::nullopt;
    return std::string(*best);
}

}  // namespace qvdesk
