#include "core/toml_scan.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qvdesk::detail {

namespace {

bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// A key as written, e.g. `a."b.c".d`: its parts, and whether its last part may name a
// credential. A quoted part with escapes might spell one, so it counts as one.
struct Key {
    std::size_t parts = 0;
    std::string credential;
    bool complete = false;  // false: the text here is not a key
};

struct OpenCredential {
    std::string name;
    std::size_t first_line = 0;
};

// One array or inline table being read.
struct Frame {
    bool array = false;
    std::size_t level = 0;  // nesting of the array or table itself
    bool want_item = true;  // a value (array) or a key (inline table) comes next
    std::optional<OpenCredential> credential;  // set when this is a credential's value
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    TomlScan run() {
        while (!at_end() && result_.too_deep_line == 0) {
            if (!frames_.empty()) in_frame();
            else if (rest_of_line_) skip_rest_of_line();
            else statement();
        }
        if (result_.too_deep_line == 0) {
            for (const Frame& frame : frames_)
                if (frame.credential) record(*frame.credential);
        }
        return std::move(result_);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    void step() {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
    }
    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r') ++pos_;
    }
    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') ++pos_;
    }
    void skip_rest_of_line() {
        skip_to_line_end();
        if (!at_end()) step();
        rest_of_line_ = false;
    }

    bool check_level(std::size_t level) {
        if (level <= k_max_toml_nesting) return true;
        result_.too_deep_line = line_;
        return false;
    }

    void record(const OpenCredential& open) {
        result_.credentials.push_back({open.name, open.first_line, line_});
    }

    // At a quote; stops after the closing one, or before the line break that leaves it open.
    bool skip_one_line_string() {
        const char quote = peek();
        ++pos_;
        while (!at_end()) {
            const char c = peek();
            if (c == '\n') return false;
            ++pos_;
            if (c == quote) return true;
            if (c == '\\' && quote == '"' && !at_end() && peek() != '\n') ++pos_;
        }
        return false;
    }

    // At a quote in a value: one-line or multi-line, basic or literal.
    void skip_string() {
        const char quote = peek();
        if (peek(1) != quote || peek(2) != quote) {
            (void)skip_one_line_string();
            return;
        }
        pos_ += 3;
        while (!at_end()) {
            if (peek() == quote && peek(1) == quote && peek(2) == quote) {
                pos_ += 3;
                // Up to two more quotes still belong to the text: """a""""" is a"".
                for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
                return;
            }
            if (peek() == '\\' && quote == '"') {
                ++pos_;
                if (at_end()) return;
            }
            step();
        }
    }

    // Numbers, booleans, dates, times: up to whatever may end a value.
    void skip_scalar() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' ||
                c == '}' || c == '[' || c == '{' || c == '#' || c == '"' || c == '\'')
                return;
            ++pos_;
        }
    }

    Key parse_key() {
        Key key;
        for (;;) {
            skip_blanks();
            const char c = peek();
            std::string_view word;
            std::string_view written;  // with its quotes
            if (c == '"' || c == '\'') {
                const std::size_t start = pos_;
                if (!skip_one_line_string()) return key;
                written = text_.substr(start, pos_ - start);
                word = written.substr(1, written.size() - 2);
            } else if (is_bare_key_char(c)) {
                const std::size_t start = pos_;
                while (is_bare_key_char(peek())) ++pos_;
                word = text_.substr(start, pos_ - start);
            } else {
                return key;
            }
            ++key.parts;
            if (word == "username" || word == "password") key.credential = word;
            else if (written.starts_with('"') && word.find('\\') != std::string_view::npos)
                key.credential = written;
            else key.credential.clear();
            skip_blanks();
            if (peek() != '.') {
                key.complete = true;
                return key;
            }
            ++pos_;
        }
    }

    std::optional<OpenCredential> open_credential(const Key& key, std::size_t first_line) const {
        if (key.credential.empty()) return std::nullopt;
        return OpenCredential{key.credential, first_line};
    }

    // After `key =`; `level` is the nesting of the value itself.
    void begin_value(std::size_t level, std::optional<OpenCredential> credential) {
        skip_blanks();
        const char c = peek();
        if (c == '[' || c == '{') {
            ++pos_;
            if (!check_level(level)) return;
            frames_.push_back({c == '[', level, true, std::move(credential)});
            return;
        }
        if (c == '"' || c == '\'') skip_string();
        else skip_scalar();
        if (credential) record(*credential);
        if (frames_.empty()) rest_of_line_ = true;
    }

    // A line outside any array or inline table: blank, comment, header or key/value.
    void statement() {
        skip_blanks();
        if (at_end()) return;
        const char c = peek();
        if (c == '\n') {
            step();
            return;
        }
        rest_of_line_ = true;  // unless a value follows, the rest of the line is done with
        if (c == '#') return;
        const std::size_t first_line = line_;
        if (c == '[') {
            ++pos_;
            const bool array_of_tables = peek() == '[';
            if (array_of_tables) ++pos_;
            const Key key = parse_key();
            // An array of tables adds the array between the parent and each table.
            table_level_ = key.parts + (array_of_tables ? 1 : 0);
            (void)check_level(table_level_);
            return;
        }
        const Key key = parse_key();
        if (!check_level(table_level_ + key.parts)) return;
        auto credential = open_credential(key, first_line);
        if (!key.complete || peek() != '=') {
            if (credential) record(*credential);
            return;
        }
        ++pos_;
        rest_of_line_ = false;
        begin_value(table_level_ + key.parts, std::move(credential));
    }

    void close_frame() {
        const Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (frame.credential) record(*frame.credential);
        if (frames_.empty()) rest_of_line_ = true;
    }

    // Inside an array or inline table. Line breaks and comments may sit between items here;
    // inline tables do not allow them, which the reader reports.
    void in_frame() {
        const char c = peek();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            step();
            return;
        }
        if (c == '#') {
            skip_to_line_end();
            return;
        }
        Frame& frame = frames_.back();
        if (c == (frame.array ? ']' : '}')) {
            ++pos_;
            close_frame();
            return;
        }
        if (!frame.want_item) {
            if (c == ',') {
                ++pos_;
                frame.want_item = true;
            } else if (c == '"' || c == '\'') {
                skip_string();
            } else {
                step();
            }
            return;
        }
        frame.want_item = false;
        const std::size_t level = frame.level;
        if (frame.array) {
            begin_value(level + 1, std::nullopt);  // may add a frame: `frame` is stale now
            return;
        }
        const std::size_t first_line = line_;
        const std::size_t start = pos_;
        const Key key = parse_key();
        if (!check_level(level + key.parts)) return;
        auto credential = open_credential(key, first_line);
        if (!key.complete || peek() != '=') {
            if (credential) record(*credential);
            if (pos_ == start) step();
            return;
        }
        ++pos_;
        begin_value(level + key.parts, std::move(credential));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t table_level_ = 0;
    bool rest_of_line_ = false;
    std::vector<Frame> frames_;
    TomlScan result_;
};

}  // namespace

const TomlScan::Credential* TomlScan::credential_at(std::size_t line) const {
    for (const Credential& entry : credentials)
        if (entry.first_line <= line && line <= entry.last_line) return &entry;
    return nullptr;
}

TomlScan scan_toml(std::string_view text) { return Scanner(text).run(); }

}  // namespace qvdesk::detail
