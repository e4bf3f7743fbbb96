/*
 * Checks the keys of a parsed config against fixed lists of names and words a note for each
 * unknown one. unknown_key_notes walks the top level: an unlisted name gets its note there, while
 * a listed table goes to check_section for its own keys. A suggestion is sought among the names
 * valid at that spot first, then, through elsewhere, in the other sections. Notes carry their line
 * number until the end, when they are sorted and reduced to text. Values stay out of the text.
 */
#include "core/config_keys.hpp"

#include "qvdesk/core/nearest_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qvdesk::detail {

namespace {

enum class Kind { key, table, table_array };

struct Known {
    std::string_view name;
    Kind kind;
};

// A new table needs an entry here and in k_sections: without the first it is reported as unknown,
// without the second its keys go unchecked.
constexpr std::array<Known, 5> k_top_level{{{"broker", Kind::table},
                                            {"account", Kind::table},
                                            {"tui", Kind::table},
                                            {"hotkeys", Kind::table_array},
                                            {"theme", Kind::key}}};
constexpr std::array<std::string_view, 7> k_broker_keys{
    "broker_type", "base_url", "gateway_address", "client_id", "liveness_timeout_s",
    "username", "password"};
constexpr std::array<std::string_view, 2> k_account_keys{"id", "allow_live"};
constexpr std::array<std::string_view, 2> k_tui_keys{"refresh_ms", "debug_log"};
constexpr std::array<std::string_view, 4> k_hotkey_keys{"key", "action", "quantity",
                                                        "price_offset"};

// The tables and their keys; also where to look for a key written in the wrong place.
struct Section {
    std::string_view name;
    // Printed in suggestions, and compared by elsewhere to leave out the section being checked.
    std::string_view header;
    // Views one of the arrays above, which last as long as the program, so the span cannot dangle.
    std::span<const std::string_view> keys;
};
constexpr std::array<Section, 4> k_sections{{{"broker", "[broker]", k_broker_keys},
                                             {"account", "[account]", k_account_keys},
                                             {"tui", "[tui]", k_tui_keys},
                                             {"hotkeys", "[[hotkeys]]", k_hotkey_keys}}};

// An empty array, or one with an element that is no table, counts as a key: an unknown `x = []` is
// reported as key 'x', not as table [[x]].
Kind kind_of(const toml::node& node) {
    if (node.is_table()) return Kind::table;
    if (const toml::array* array = node.as_array();
        array && !array->empty() && array->is_array_of_tables())
        return Kind::table_array;
    return Kind::key;
}

// A name as a note shows it: a key of a thousand characters is cut, on a character boundary.
std::string clipped(std::string_view name) {
    constexpr std::size_t k_longest = 60;
    if (name.size() <= k_longest) return std::string(name);
    // Example: a two-byte character at bytes 59 and 60 puts a continuation byte at name[60], so
    // end drops to 59 and the whole character goes.
    std::size_t end = k_longest;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end)) + "...";
}

std::string spelled(std::string_view name, Kind kind) {
    switch (kind) {
    case Kind::table: return fmt::format("[{}]", name);
    case Kind::table_array: return fmt::format("[[{}]]", name);
    case Kind::key: break;
    }
    return fmt::format("'{}'", name);
}

// The line is kept beside the text because the notes are sorted by it after the walk.
struct Note {
    std::size_t line;
    std::string text;
};

// `path` is the dotted name of the enclosing table ("" at the top level, "broker", ...).
Note note(std::string_view path, std::string_view key, const toml::node& node,
          std::optional<std::string> suggestion) {
    const Kind kind = kind_of(node);
    // The dotted name is used for tables only, as in [broker.extra]; a plain key is shown bare.
    // Clipping comes before spelled adds quotes or brackets, so a long name still gets its closing
    // mark.
    const std::string name =
        clipped(path.empty() ? std::string(key) : fmt::format("{}.{}", path, key));
    const std::size_t line = node.source().begin.line;
    std::string text = fmt::format("unknown {} {} at line {}", kind == Kind::key ? "key" : "table",
                                   kind == Kind::key ? spelled(clipped(key), kind)
                                                     : spelled(name, kind),
                                   line);
    if (suggestion) text += fmt::format("; did you mean {}?", *suggestion);
    return {line, std::move(text)};
}

// A key that belongs to another section: "'base_url' under [broker]".
std::optional<std::string> elsewhere(std::string_view key, std::string_view here) {
    for (const Section& section : k_sections) {
        // An empty `here` equals no header, so a key from the top level is looked up in all the
        // sections. The first section with a match wins, in k_sections order.
        if (section.header == here) continue;
        if (auto near = nearest_name(key, section.keys))
            return fmt::format("'{}' under {}", *near, section.header);
        if (std::find(section.keys.begin(), section.keys.end(), key) != section.keys.end())
            return fmt::format("'{}' under {}", key, section.header);
    }
    return std::nullopt;
}

void check_section(const toml::table& table, const Section& section, std::vector<Note>& notes) {
    for (const auto& [key, node] : table) {
        const std::string_view name = key.str();
        if (std::find(section.keys.begin(), section.keys.end(), name) != section.keys.end())
            continue;
        auto suggestion = nearest_name(name, section.keys);
        std::optional<std::string> shown;
        // A near name in the same section goes before a match elsewhere, since a typing slip there
        // needs no move to another table.
        if (suggestion) shown = spelled(*suggestion, Kind::key);
        else shown = elsewhere(name, section.header);
        notes.push_back(note(section.name, name, node, std::move(shown)));
    }
}

}  // namespace

std::vector<std::string> unknown_key_notes(const toml::table& root) {
    std::vector<Note> notes;
    // Copied from k_top_level, so the names offered as suggestions cannot drift from the names
    // accepted.
    std::array<std::string_view, k_top_level.size()> top_names{};
    for (std::size_t i = 0; i < k_top_level.size(); ++i) top_names[i] = k_top_level[i].name;

    for (const auto& [key, node] : root) {
        const std::string_view name = key.str();
        const auto known = std::find_if(k_top_level.begin(), k_top_level.end(),
                                        [&](const Known& k) { return k.name == name; });
        if (known == k_top_level.end()) {
            std::optional<std::string> shown;
            if (auto near = nearest_name(name, top_names)) {
                const auto target = std::find_if(k_top_level.begin(), k_top_level.end(),
                                                 [&](const Known& k) { return k.name == *near; });
                // Spelled with the known entry's kind, not the kind the user wrote: a plain key
                // `acount = 1` close to account is answered with [account].
                shown = spelled(target->name, target->kind);
            } else if (kind_of(node) == Kind::key) {
                // Only plain keys are looked up in the sections, because those list keys; an
                // unknown table without a near name gets a note with no suggestion.
                shown = elsewhere(name, "");
            }
            notes.push_back(note("", name, node, std::move(shown)));
            continue;
        }
        // Wrong types are the reader's to report; only tables are looked into.
        const auto section = std::find_if(k_sections.begin(), k_sections.end(),
                                          [&](const Section& s) { return s.name == name; });
        // A known name without a section, such as theme, has no keys of its own to check.
        if (section == k_sections.end()) continue;
        if (const toml::table* table = node.as_table()) {
            check_section(*table, *section, notes);
        } else if (const toml::array* entries = node.as_array()) {
            // Each [[hotkeys]] entry is checked by itself, so the same misspelling in two entries
            // gives two notes.
            for (const toml::node& entry : *entries)
                if (const toml::table* binding = entry.as_table())
                    check_section(*binding, *section, notes);
        }
    }
    // toml++ iterates a table by key name, not by position in the file, so line order has to be
    // made here. Being stable, the sort keeps the walk's order for notes on one line, as in an
    // inline table.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const Note& a, const Note& b) { return a.line < b.line; });
    std::vector<std::string> out;
    out.reserve(notes.size());
    for (Note& n : notes) out.push_back(std::move(n.text));
    return out;
}

}  // namespace qvdesk::detail
