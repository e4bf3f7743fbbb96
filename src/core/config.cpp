/*
 * Finds, reads and checks the TOML config, and turns a Config back into TOML text. load_config
 * picks the path and load_file does the rest: open_config reads the bytes, a scan bounds the
 * nesting before toml::parse, and read_config fills a Config section by section. Schema problems
 * travel up as SchemaError until load_file adds the path. Credentials never enter Config: they go
 * to a separate object, and once parsing has succeeded the text and the tree's copies are zeroed.
 * to_toml is the way back and therefore writes no credentials.
 */
#include "qvdesk/core/config.hpp"

#include "core/config_internal.hpp"
#include "core/config_keys.hpp"
#include "core/toml_scan.hpp"
#include "core/utf8.hpp"
#include "qvdesk/core/file_trust.hpp"
#include "qvdesk/core/terminal.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Set by the build (src/core/CMakeLists.txt); builds of this file alone use the usual place.
#ifndef QVDESK_EXAMPLE_CONFIG_RELPATH
#define QVDESK_EXAMPLE_CONFIG_RELPATH "../share/qvdesk/config.example.toml"
#endif
#ifndef QVDESK_EXAMPLE_CONFIG_PATH
#define QVDESK_EXAMPLE_CONFIG_PATH "/usr/local/share/qvdesk/config.example.toml"
#endif

namespace qvdesk {

namespace {

namespace fs = std::filesystem;

using detail::ConfigFile;
using detail::Credentials;
using detail::os_error_text;

// ---- reading ------------------------------------------------------------------------------

// A schema problem, worded like the TOML reader's own messages: what, then where.
struct SchemaError {
    // Names no file; load_file puts the path in front.
    std::string text;
};

std::string where(const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("line {}, column {}", begin.line, begin.column);
}

const char* type_text(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    // There is no default label, so the compiler can warn about an enumerator without a case; none
    // goes on to the return after the switch.
    case toml::node_type::none: break;
    }
    return "nothing";
}

SchemaError wrong_type(std::string_view key, const toml::node& node, std::string_view expected) {
    return {fmt::format("invalid type for '{}' at {}: expected {}, got {}", key, where(node),
                        expected, type_text(node))};
}

// Each getter: absent → nullopt; present with the wrong type → SchemaError.
using Field = std::expected<std::optional<std::string>, SchemaError>;

// `key` is looked up in the table, `name` is the full name for the message: "id" and "account.id",
// for example.
[[nodiscard]] Field get_string(const toml::table& table, std::string_view key,
                               std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) return std::unexpected(wrong_type(name, *node, "a string"));
    return node->as_string()->get();
}

[[nodiscard]] std::expected<std::optional<std::int64_t>, SchemaError>
get_integer(const toml::table& table, std::string_view key, std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer()) return std::unexpected(wrong_type(name, *node, "an integer"));
    return node->as_integer()->get();
}

// Floats accept integer literals too: `quantity = 1` means 1.0.
[[nodiscard]] std::expected<std::optional<double>, SchemaError>
get_float(const toml::table& table, std::string_view key, std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (node->is_floating_point()) return node->as_floating_point()->get();
    // A double holds 53 bits of precision, so integers beyond 2^53 may be rounded here.
    if (node->is_integer()) return static_cast<double>(node->as_integer()->get());
    return std::unexpected(wrong_type(name, *node, "a float"));
}

[[nodiscard]] std::expected<std::optional<bool>, SchemaError>
get_bool(const toml::table& table, std::string_view key, std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) return std::unexpected(wrong_type(name, *node, "a boolean"));
    return node->as_boolean()->get();
}

// Section tables: absent → nullptr; present but not a table → SchemaError.
[[nodiscard]] std::expected<const toml::table*, SchemaError>
get_table(const toml::table& root, std::string_view key) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) return std::unexpected(wrong_type(key, *node, "a table"));
    return node->as_table();
}

// An absent key has no position of its own, so `at` is the table that lacks it and the message
// points to where that table begins.
SchemaError missing(std::string_view key, std::string_view section, const toml::node& at) {
    return {fmt::format("missing key '{}' in {} at {}", key, section, where(at))};
}

// Returns the getter's error from the enclosing function, which must itself return a std::expected
// with SchemaError. *field_ is the optional and **field_ the value in it; for an absent key the
// target stays untouched, so a default set in the config struct survives. The do/while makes the
// whole a single statement.
#define QVDESK_FIELD(target, expr)                               \
    do {                                                         \
        auto field_ = (expr);                                    \
        if (!field_) return std::unexpected(field_.error());     \
        if (*field_) target = std::move(**field_);               \
    } while (false)

// The table and its base_url are required for either broker type; the other keys may be absent.
// Values are stored as they are read, so after an error `broker` and `credentials` may be half
// filled and the caller must not use them as settings.
[[nodiscard]] std::expected<void, SchemaError>
read_broker(const toml::table& root, BrokerConfig& broker, Credentials& credentials) {
    auto table = get_table(root, "broker");
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) return std::unexpected(SchemaError{"missing table [broker]"});
    const toml::table& t = **table;

    // An absent key keeps the default of BrokerConfig. The match is exact, so "IBKR" in capitals
    // is an error.
    if (const toml::node* node = t.get("broker_type")) {
        if (!node->is_string())
            return std::unexpected(wrong_type("broker.broker_type", *node, "a string"));
        const std::string& value = node->as_string()->get();
        if (value == "dxtrade") broker.broker_type = BrokerType::dxtrade;
        else if (value == "ibkr") broker.broker_type = BrokerType::ibkr;
        else
            return std::unexpected(SchemaError{fmt::format(
                "unknown value \"{}\" for 'broker.broker_type' at {}: expected \"dxtrade\" or "
                "\"ibkr\"",
                value, where(*node))});
    }

    // Read through an optional because QVDESK_FIELD leaves its target alone for an absent key, and
    // here the absence has to be noticed.
    std::optional<std::string> base_url;
    QVDESK_FIELD(base_url, get_string(t, "base_url", "broker.base_url"));
    if (!base_url) return std::unexpected(missing("base_url", "[broker]", t));
    broker.base_url = std::move(*base_url);
    QVDESK_FIELD(broker.gateway_address, get_string(t, "gateway_address", "broker.gateway_address"));

    std::optional<std::int64_t> client_id;
    QVDESK_FIELD(client_id, get_integer(t, "client_id", "broker.client_id"));
    if (client_id) {
        // TOML integers have 64 bits, so the range is tested before the cast: 4294967297 would
        // otherwise silently become client id 1.
        if (*client_id < std::numeric_limits<std::int32_t>::min() ||
            *client_id > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(SchemaError{fmt::format(
                "invalid value for 'broker.client_id' at {}: {} does not fit a 32-bit integer",
                where(*t.get("client_id")), *client_id)});
        broker.client_id = static_cast<std::int32_t>(*client_id);
    }

    std::optional<std::int64_t> liveness;
    QVDESK_FIELD(liveness, get_integer(t, "liveness_timeout_s", "broker.liveness_timeout_s"));
    if (liveness) {
        // Both ends are allowed: 1 and 86400 (one day) pass, 0 and 86401 do not. The cast below
        // then cannot lose anything.
        if (*liveness < 1 || *liveness > 86'400)
            return std::unexpected(SchemaError{fmt::format(
                "invalid value for 'broker.liveness_timeout_s' at {}: {} is not between 1 and "
                "86400 seconds",
                where(*t.get("liveness_timeout_s")), *liveness)});
        broker.liveness_timeout_s = static_cast<std::int32_t>(*liveness);
    }

    std::optional<std::string> text;
    QVDESK_FIELD(text, get_string(t, "username", "broker.username"));
    if (text) credentials.username.emplace(std::move(*text));
    // Moving the string out leaves the optional engaged. Without the reset, a config with a user
    // name but no password would store the moved-from string as its password.
    text.reset();
    QVDESK_FIELD(text, get_string(t, "password", "broker.password"));
    if (text) credentials.password.emplace(std::move(*text));
    return {};
}

[[nodiscard]] std::expected<void, SchemaError>
read_account(const toml::table& root, AccountConfig& account) {
    auto table = get_table(root, "account");
    if (!table) return std::unexpected(table.error());
    // [account] may be left out, unlike [broker]; AccountConfig then keeps its defaults.
    if (*table == nullptr) return {};
    QVDESK_FIELD(account.id, get_string(**table, "id", "account.id"));
    QVDESK_FIELD(account.allow_live, get_bool(**table, "allow_live", "account.allow_live"));
    return {};
}

[[nodiscard]] std::expected<void, SchemaError> read_tui(const toml::table& root, TuiConfig& tui) {
    auto table = get_table(root, "tui");
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) return {};
    std::optional<std::int64_t> refresh;
    QVDESK_FIELD(refresh, get_integer(**table, "refresh_ms", "tui.refresh_ms"));
    if (refresh) {
        // The target is unsigned: -1 would turn into 18446744073709551615. Zero is let through.
        if (*refresh < 0)
            return std::unexpected(SchemaError{fmt::format(
                "invalid value for 'tui.refresh_ms' at {}: {} is negative",
                where(*(*table)->get("refresh_ms")), *refresh)});
        tui.refresh_ms = static_cast<std::uint64_t>(*refresh);
    }
    QVDESK_FIELD(tui.debug_log, get_string(**table, "debug_log", "tui.debug_log"));
    return {};
}

// No hotkeys key gives the defaults, an empty array gives no bindings, and a filled array replaces
// the defaults instead of adding to them.
[[nodiscard]] std::expected<void, SchemaError>
read_hotkeys(const toml::table& root, std::vector<HotkeyBinding>& hotkeys) {
    const toml::node* node = root.get("hotkeys");
    if (node == nullptr) {
        hotkeys = default_hotkeys();
        return {};
    }
    if (!node->is_array()) return std::unexpected(wrong_type("hotkeys", *node, "an array of tables"));
    hotkeys.clear();
    std::size_t index = 0;
    for (const toml::node& entry : *node->as_array()) {
        // Counts from 0, so a fault in the second [[hotkeys]] table is reported under
        // "hotkeys[1]".
        const std::string name = fmt::format("hotkeys[{}]", index++);
        if (!entry.is_table()) return std::unexpected(wrong_type(name, entry, "a table"));
        const toml::table& t = *entry.as_table();
        HotkeyBinding binding;
        std::optional<std::string> text;
        QVDESK_FIELD(text, get_string(t, "key", name + ".key"));
        if (!text) return std::unexpected(missing("key", name, t));
        // Key and action are taken as written; only their presence and type are checked here.
        binding.key = std::move(*text);
        // Needed for the check below: the moved-from optional still counts as filled, and a
        // missing action would go unnoticed.
        text.reset();
        QVDESK_FIELD(text, get_string(t, "action", name + ".action"));
        if (!text) return std::unexpected(missing("action", name, t));
        binding.action = std::move(*text);
        QVDESK_FIELD(binding.quantity, get_float(t, "quantity", name + ".quantity"));
        QVDESK_FIELD(binding.price_offset, get_float(t, "price_offset", name + ".price_offset"));
        hotkeys.push_back(std::move(binding));
    }
    return {};
}

// Starts from a default Config and lays the file's values over it. The first problem ends the
// reading, so one error is reported at a time. `credentials` may already be filled when a later
// section fails.
[[nodiscard]] std::expected<Config, SchemaError>
read_config(const toml::table& root, Credentials& credentials) {
    Config config;
    QVDESK_FIELD(config.theme, get_string(root, "theme", "theme"));
    if (auto ok = read_broker(root, config.broker, credentials); !ok)
        return std::unexpected(ok.error());
    if (auto ok = read_account(root, config.account); !ok) return std::unexpected(ok.error());
    if (auto ok = read_tui(root, config.tui); !ok) return std::unexpected(ok.error());
    if (auto ok = read_hotkeys(root, config.hotkeys); !ok) return std::unexpected(ok.error());
    return config;
}

#undef QVDESK_FIELD

// The parsed tree holds the credentials as plain strings; zero them before it is freed.
void wipe_credentials(toml::table& root) {
    // Also runs for trees that read_config refused, where broker may be absent or not a table;
    // both give null here.
    toml::table* broker = root["broker"].as_table();
    if (broker == nullptr) return;
    for (std::string_view key : {"username", "password"}) {
        // Null for an absent key and for a value of another type, which holds no string to zero.
        if (toml::value<std::string>* value = broker->get_as<std::string>(key)) {
            // A reference into the tree, so that the node's own buffer is zeroed. explicit_bzero
            // is used because a compiler may drop a memset on memory that is about to be freed.
            std::string& text = value->get();
            ::explicit_bzero(text.data(), text.size());
        }
    }
}

// A config is a few kilobytes; anything past this is not one (or is /dev/zero).
constexpr std::size_t k_max_config_bytes = 1024 * 1024;

// Why a file of this kind and size is not read, or nothing when it may be.
std::optional<std::string> refusal(const struct stat& info) {
    // open_config asks twice: with the stat result of the path before opening, and with the fstat
    // result of the descriptor it then reads from. The second answer is the one about the file
    // actually read, since the path may lead elsewhere by then.
    if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
    if (!S_ISREG(info.st_mode)) {
        const char* kind = S_ISFIFO(info.st_mode)  ? "named pipe"
                           : S_ISCHR(info.st_mode) ? "character device"
                           : S_ISBLK(info.st_mode) ? "block device"
                           : S_ISSOCK(info.st_mode) ? "socket"
                                                    : "special file";
        return fmt::format("not a regular file ({})", kind);
    }
    // Tested after the kind, because st_size says nothing useful about a device or a pipe. A file
    // of exactly 1048576 bytes is accepted, one byte more is refused.
    if (static_cast<std::uintmax_t>(info.st_size) > k_max_config_bytes)
        return fmt::format("file too large ({} bytes; the limit is 1 MiB)", info.st_size);
    return std::nullopt;
}

// Opens and reads a regular file of at most k_max_config_bytes, once. Opening never blocks (a
// FIFO swapped in after the check), never takes a terminal and follows no symlink past the one
// resolution made here; the read stops at the limit even if the file grows meanwhile.
[[nodiscard]] Result<ConfigFile> open_config(const std::string& path, const struct stat& info) {
    auto fail = [&](std::string_view why) -> Result<ConfigFile> {
        return std::unexpected(Error::config(fmt::format("Failed to read {}: {}", path, why)));
    };
    // Refused before opening, as merely opening a device can have side effects.
    if (auto why = refusal(info)) return fail(*why);
    std::error_code ec;
    // Resolves every symlink in the path, so the name and the directory taken from it below are
    // the real ones.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return fail(os_error_text(ec.value()));

    ConfigFile file;
    file.name = real.filename().string();
    // The file is opened relative to this descriptor, so renaming or replacing the directory in
    // the meantime does not lead to another one. The descriptor stays in `file` and is returned
    // with it, whereas `fd` is closed before this function returns.
    file.dir_fd = ::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file.dir_fd < 0) return fail(os_error_text(errno));
    // With O_NOFOLLOW the open fails if the last component has become a symlink since canonical
    // resolved it.
    const int fd = ::openat(file.dir_fd, file.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return fail(os_error_text(errno));
    if (::fstat(fd, &file.info) != 0) {
        // Saved first, as close may overwrite errno.
        const int code = errno;
        ::close(fd);
        return fail(os_error_text(code));
    }
    if (auto why = refusal(file.info)) {
        ::close(fd);
        return fail(*why);
    }
    std::string& text = file.text;
    // One allocation for the usual case: no stale copies of the credentials in freed memory.
    text.reserve(static_cast<std::size_t>(file.info.st_size) + 1);
    char buffer[16384];
    for (;;) {
        // Asks for at most one byte past the limit, which is enough to notice a file that is too
        // long. After 64 full reads of 16384 bytes the text holds exactly 1 MiB and `want` is 1: a
        // byte read means too large, 0 means the end. `want` is never 0, which would look like the
        // end of the file, because a text over the limit has already left the loop.
        const std::size_t want = std::min(sizeof buffer, k_max_config_bytes + 1 - text.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return fail(os_error_text(code));
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > k_max_config_bytes) {
            ::close(fd);
            ::explicit_bzero(buffer, sizeof buffer);
            return fail("file too large (it grew past the limit of 1 MiB while being read)");
        }
    }
    ::close(fd);
    ::explicit_bzero(buffer, sizeof buffer);
    if (!detail::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    // Judged from the path as given, the resolved path and the status of the descriptor that was
    // read. A finding does not fail the read; load_file turns it into Config::untrusted.
    file.foreign = foreign_write_access(path, real, file.info);
    return file;
}

// ---- writing ------------------------------------------------------------------------------

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // char may be signed: the UTF-8 byte 0xC3 would then be -61, pass the `< 0x20` test below
        // and be escaped as if it were a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{:04X}", byte);
            else out += c;
        }
    }
    out += '"';
    return out;
}

// Shortest text that reads back as the same double, always recognisable as a TOML float.
std::string float_text(double value) {
    // These are TOML's own spellings; nan and inf must also leave before the test for a decimal
    // point, which would make them "nan.0" and "inf.0".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    // fmt writes 1.0 as "1", which TOML reads as an integer, so it becomes "1.0". 0.05 and 1e+20
    // already look like floats and stay as they are.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// ---- where the file is ---------------------------------------------------------------------

// Where the example config lies: installed beside the program (share/qvdesk/ of its prefix),
// else where this build installs it.
std::string example_config_path() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        // With the default relative path, a program in /opt/qvdesk/bin gives
        // /opt/qvdesk/share/qvdesk/config.example.toml. lexically_normal folds the ".." by text
        // alone, without looking at the disk.
        const fs::path beside = (exe.parent_path() / QVDESK_EXAMPLE_CONFIG_RELPATH).lexically_normal();
        // The overload with an error code does not throw; a failed lookup counts as not there and
        // the built-in path is used.
        if (fs::exists(beside, error)) return beside.string();
    }
    return QVDESK_EXAMPLE_CONFIG_PATH;
}

// A first run usually lands here: say where to start from, and how the credentials go in.
Error config_not_found(const std::string& path) {
    return Error::config(fmt::format(
        "Config file not found: {}. Copy config.example.toml to {} (the example is installed as "
        "{}); for DXtrade, then store the user name and password with `qvdesk-cli login`",
        path, path, example_config_path()));
}

// The file at `path`, read and checked; its credentials go to `found`. The unknown keys are
// noted once the text has parsed, also when the settings then turn out wrong.
[[nodiscard]] Result<Config> load_file(const std::string& path,
                                       std::vector<std::string>& unknown_keys,
                                       FoundCredentials& found) {
    // stat follows symlinks, so a config may be a link and it is the target's kind and size that
    // get judged.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(config_not_found(path));

    auto file = open_config(path, info);
    if (!file) return std::unexpected(file.error());
    // A reference, so that the wipe after parsing zeroes the buffer inside `file` and not a copy.
    std::string& text = file->text;

    // Has to come before toml::parse: the parser then only sees text within the nesting limit, and
    // the scan's record of the lines that hold credentials is ready if parsing fails. A
    // too_deep_line of 0 means the limit was kept.
    const detail::TomlScan scan = detail::scan_toml(text);
    if (scan.too_deep_line != 0) {
        return std::unexpected(Error::config(fmt::format(
            "Failed to parse {}: nesting too deep at line {}: more than {} levels of tables, "
            "arrays and dotted keys",
            path, scan.too_deep_line, detail::k_max_toml_nesting)));
    }

    toml::table root;
    // The parser reports bad syntax by throwing; it is caught here so that the caller gets a
    // Result, as for the other errors.
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& error) {
        const auto& begin = error.source().begin;
        // The reader's message may quote what it choked on; on a credential's lines that is
        // part of the secret.
        if (const auto* credential = scan.credential_at(begin.line))
            return std::unexpected(Error::config(fmt::format(
                "Failed to parse {}: invalid value for '{}' at line {}, column {} (the value is "
                "not shown)",
                path, credential->name, begin.line, begin.column)));
        return std::unexpected(Error::config(fmt::format("Failed to parse {}: {} at line {}, column {}",
                                                         path, error.description(), begin.line,
                                                         begin.column)));
    }
    ::explicit_bzero(text.data(), text.size());

    // Taken before read_config can fail: when base_url is misspelled, the note on the unknown key
    // helps to explain the error about the missing one.
    unknown_keys = detail::unknown_key_notes(root);
    Credentials credentials;
    auto config = read_config(root, credentials);
    // Comes before the check of `config`, so that the tree is wiped on the failure path as well.
    wipe_credentials(root);
    if (!config)
        return std::unexpected(
            Error::config(fmt::format("Failed to parse {}: {}", path, config.error().text)));

    // Not an error at this point: the settings load and carry the reason along, and the DXtrade
    // connect refuses such a config without sending anything.
    if (file->foreign) {
        config->untrusted = fmt::format(
            "{} could have been changed by another user: {}, so no password is sent to the "
            "base_url it names. {}",
            path, file->foreign->problem, file->foreign->fix);
    }

    // Either one alone is enough. `file` is moved away as a whole here, directory descriptor
    // included, so the check of `file->foreign` above has to come first.
    if (credentials.username || credentials.password) {
        std::string().swap(file->text);  // wiped above; nothing to keep
        found = FoundCredentials(std::make_unique<FoundCredentials::State>(
            path, std::move(*file), std::move(credentials)));
    }
    // Unwrapped because the error types differ: read_config fails with SchemaError, this function
    // with Error.
    return std::move(*config);
}

}  // namespace

// A given path wins and the default is not even looked up. `path` is set before loading, so the
// caller can name the file when `config` holds an error; it stays unset when no default could be
// determined. Nothing is printed here: the unknown keys are returned as notes.
LoadedConfig load_config(std::optional<std::string> path) {
    LoadedConfig out;
    if (path) {
        out.path = std::move(*path);
    } else if (auto fallback = default_config_path()) {
        out.path = std::move(*fallback);
    } else {
        out.config = std::unexpected(fallback.error());
        return out;
    }
    out.config = load_file(out.path, out.unknown_keys, out.credentials);
    return out;
}

Result<Config> Config::load(std::optional<std::string> path) {
    // The credentials, if any, are wiped with `loaded`.
    LoadedConfig loaded = load_config(std::move(path));
    // Written before the result is looked at, so the notes appear even when loading failed.
    for (const std::string& note : loaded.unknown_keys)
        write_diagnostic_line(fmt::format("[config] {}", note));
    // A member of a local is not moved implicitly on return, hence the std::move.
    return std::move(loaded.config);
}

// Tries QVDESK_CONFIG, then XDG_CONFIG_HOME, then HOME, and does not check that the file exists: a
// config missing under XDG_CONFIG_HOME is not searched for under HOME.
Result<std::string> default_config_path() {
    // Set but empty counts as unset, as an empty -c never reaches here.
    if (const char* named = std::getenv("QVDESK_CONFIG"); named && *named != '\0') return std::string(named);
    // A relative value is skipped, as the XDG specification asks. /x gives /x/qvdesk/config.toml;
    // with "x" the path is built from HOME instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
        xdg && xdg[0] == '/' && detail::is_valid_utf8(xdg))
        return (fs::path(xdg) / "qvdesk" / "config.toml").string();
    const char* home = std::getenv("HOME");
    // HOME is the last resort, so an unusable value is an error here, where an unusable
    // XDG_CONFIG_HOME is merely passed over.
    if (home == nullptr || !detail::is_valid_utf8(home))
        return std::unexpected(Error::config("Cannot determine home directory"));
    // An empty HOME gives a path relative to the working directory.
    return (fs::path(home) / ".config" / "qvdesk" / "config.toml").string();
}

std::vector<HotkeyBinding> default_hotkeys() {
    // The values stand for key, action, quantity and price_offset, in the order of HotkeyBinding's
    // members, so reordering those breaks this table. nullopt equals a key left out of the file;
    // Alt+1 is a limit_sell with quantity 1.0 and offset 0.05.
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

// Writes what read_config reads, so a new setting has to be added to both. Optional values that
// are not set are left out and read back as absent. The `untrusted` note is not written: it is
// about the file that was read, not a setting.
std::string to_toml(const Config& config) {
    std::string out;
    // `value` must already be TOML text: strings go through toml_string and floats through
    // float_text first.
    auto line = [&](std::string_view key, std::string_view value) {
        out += fmt::format("{} = {}\n", key, value);
    };
    // Root keys must precede the first table header, as TOML assigns a key to the table opened
    // last; below [broker], theme would become broker.theme.
    if (config.theme) line("theme", toml_string(*config.theme));
    // No [[hotkeys]] tables would read back as the six defaults; an empty list must stay empty.
    if (config.hotkeys.empty()) line("hotkeys", "[]");
    if (!out.empty()) out += '\n';

    const BrokerConfig& broker = config.broker;
    out += "[broker]\n";
    // Everything but ibkr is written as dxtrade, so a further BrokerType needs a case here as well
    // as in read_broker.
    line("broker_type", broker.broker_type == BrokerType::ibkr ? "\"ibkr\"" : "\"dxtrade\"");
    line("base_url", toml_string(broker.base_url));
    if (broker.gateway_address) line("gateway_address", toml_string(*broker.gateway_address));
    if (broker.client_id) line("client_id", fmt::format("{}", *broker.client_id));
    if (broker.liveness_timeout_s)
        line("liveness_timeout_s", fmt::format("{}", *broker.liveness_timeout_s));

    out += "\n[account]\n";
    if (config.account.id) line("id", toml_string(*config.account.id));
    line("allow_live", config.account.allow_live ? "true" : "false");

    out += "\n[tui]\n";
    line("refresh_ms", fmt::format("{}", config.tui.refresh_ms));
    if (config.tui.debug_log) line("debug_log", toml_string(*config.tui.debug_log));

    // Writes nothing for an empty list, so these tables never meet the `hotkeys = []` line above;
    // TOML does not allow both in one file.
    for (const HotkeyBinding& binding : config.hotkeys) {
        out += "\n[[hotkeys]]\n";
        line("key", toml_string(binding.key));
        line("action", toml_string(binding.action));
        if (binding.quantity) line("quantity", float_text(*binding.quantity));
        if (binding.price_offset) line("price_offset", float_text(*binding.price_offset));
    }
    return out;
}

}  // namespace qvdesk
