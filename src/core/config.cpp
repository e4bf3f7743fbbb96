#include "qvdesk/core/config.hpp"

#include "core/config_internal.hpp"
#include "core/config_keys.hpp"
#include "core/toml_scan.hpp"
#include "core/utf8.hpp"
#include "qvdesk/core/file_trust.hpp"
#include "qvdesk/core/keyring.hpp"
#include "qvdesk/core/terminal.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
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

std::string os_error_text(int code) {
    char buffer[256];
    return ::strerror_r(code, buffer, sizeof buffer);
}

// ---- reading ------------------------------------------------------------------------------

// A schema problem, worded like the TOML reader's own messages: what, then where.
struct SchemaError {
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

Field get_string(const toml::table& table, std::string_view key, std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) return std::unexpected(wrong_type(name, *node, "a string"));
    return node->as_string()->get();
}

std::expected<std::optional<std::int64_t>, SchemaError> get_integer(const toml::table& table,
                                                                    std::string_view key,
                                                                    std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer()) return std::unexpected(wrong_type(name, *node, "an integer"));
    return node->as_integer()->get();
}

// Floats accept integer literals too: `quantity = 1` means 1.0.
std::expected<std::optional<double>, SchemaError> get_float(const toml::table& table,
                                                            std::string_view key,
                                                            std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (node->is_floating_point()) return node->as_floating_point()->get();
    if (node->is_integer()) return static_cast<double>(node->as_integer()->get());
    return std::unexpected(wrong_type(name, *node, "a float"));
}

std::expected<std::optional<bool>, SchemaError> get_bool(const toml::table& table,
                                                         std::string_view key,
                                                         std::string_view name) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) return std::unexpected(wrong_type(name, *node, "a boolean"));
    return node->as_boolean()->get();
}

// Section tables: absent → nullptr; present but not a table → SchemaError.
std::expected<const toml::table*, SchemaError> get_table(const toml::table& root,
                                                         std::string_view key) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) return std::unexpected(wrong_type(key, *node, "a table"));
    return node->as_table();
}

SchemaError missing(std::string_view key, std::string_view section, const toml::node& at) {
    return {fmt::format("missing key '{}' in {} at {}", key, section, where(at))};
}

// Credentials taken out of [broker]; wiped when dropped.
struct Credentials {
    std::optional<Secret> username;
    std::optional<Secret> password;
};

#define QVDESK_FIELD(target, expr)                               \
    do {                                                         \
        auto field_ = (expr);                                    \
        if (!field_) return std::unexpected(field_.error());     \
        if (*field_) target = std::move(**field_);               \
    } while (false)

std::expected<void, SchemaError> read_broker(const toml::table& root, BrokerConfig& broker,
                                             Credentials& credentials) {
    auto table = get_table(root, "broker");
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) return std::unexpected(SchemaError{"missing table [broker]"});
    const toml::table& t = **table;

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

    std::optional<std::string> base_url;
    QVDESK_FIELD(base_url, get_string(t, "base_url", "broker.base_url"));
    if (!base_url) return std::unexpected(missing("base_url", "[broker]", t));
    broker.base_url = std::move(*base_url);
    QVDESK_FIELD(broker.gateway_address, get_string(t, "gateway_address", "broker.gateway_address"));

    std::optional<std::int64_t> client_id;
    QVDESK_FIELD(client_id, get_integer(t, "client_id", "broker.client_id"));
    if (client_id) {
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
    text.reset();
    QVDESK_FIELD(text, get_string(t, "password", "broker.password"));
    if (text) credentials.password.emplace(std::move(*text));
    return {};
}

std::expected<void, SchemaError> read_account(const toml::table& root, AccountConfig& account) {
    auto table = get_table(root, "account");
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) return {};
    QVDESK_FIELD(account.id, get_string(**table, "id", "account.id"));
    QVDESK_FIELD(account.allow_live, get_bool(**table, "allow_live", "account.allow_live"));
    return {};
}

std::expected<void, SchemaError> read_tui(const toml::table& root, TuiConfig& tui) {
    auto table = get_table(root, "tui");
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) return {};
    std::optional<std::int64_t> refresh;
    QVDESK_FIELD(refresh, get_integer(**table, "refresh_ms", "tui.refresh_ms"));
    if (refresh) {
        if (*refresh < 0)
            return std::unexpected(SchemaError{fmt::format(
                "invalid value for 'tui.refresh_ms' at {}: {} is negative",
                where(*(*table)->get("refresh_ms")), *refresh)});
        tui.refresh_ms = static_cast<std::uint64_t>(*refresh);
    }
    QVDESK_FIELD(tui.debug_log, get_string(**table, "debug_log", "tui.debug_log"));
    return {};
}

std::expected<void, SchemaError> read_hotkeys(const toml::table& root,
                                              std::vector<HotkeyBinding>& hotkeys) {
    const toml::node* node = root.get("hotkeys");
    if (node == nullptr) {
        hotkeys = default_hotkeys();
        return {};
    }
    if (!node->is_array()) return std::unexpected(wrong_type("hotkeys", *node, "an array of tables"));
    hotkeys.clear();
    std::size_t index = 0;
    for (const toml::node& entry : *node->as_array()) {
        const std::string name = fmt::format("hotkeys[{}]", index++);
        if (!entry.is_table()) return std::unexpected(wrong_type(name, entry, "a table"));
        const toml::table& t = *entry.as_table();
        HotkeyBinding binding;
        std::optional<std::string> text;
        QVDESK_FIELD(text, get_string(t, "key", name + ".key"));
        if (!text) return std::unexpected(missing("key", name, t));
        binding.key = std::move(*text);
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

std::expected<Config, SchemaError> read_config(const toml::table& root, Credentials& credentials) {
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
    toml::table* broker = root["broker"].as_table();
    if (broker == nullptr) return;
    for (std::string_view key : {"username", "password"}) {
        if (toml::value<std::string>* value = broker->get_as<std::string>(key)) {
            std::string& text = value->get();
            ::explicit_bzero(text.data(), text.size());
        }
    }
}

// A config is a few kilobytes; anything past this is not one (or is /dev/zero).
constexpr std::size_t k_max_config_bytes = 1024 * 1024;

// Why a file of this kind and size is not read, or nothing when it may be.
std::optional<std::string> refusal(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
    if (!S_ISREG(info.st_mode)) {
        const char* kind = S_ISFIFO(info.st_mode)  ? "named pipe"
                           : S_ISCHR(info.st_mode) ? "character device"
                           : S_ISBLK(info.st_mode) ? "block device"
                           : S_ISSOCK(info.st_mode) ? "socket"
                                                    : "special file";
        return fmt::format("not a regular file ({})", kind);
    }
    if (static_cast<std::uintmax_t>(info.st_size) > k_max_config_bytes)
        return fmt::format("file too large ({} bytes; the limit is 1 MiB)", info.st_size);
    return std::nullopt;
}

// The config file as it was read: the folder it is in (symlinks resolved), its name there and
// its identity, so that the rewrite replaces this file and no other; and whether another user
// could have changed it.
class ConfigFile {
public:
    ConfigFile() = default;
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;
    ConfigFile(ConfigFile&& other) noexcept { *this = std::move(other); }
    ConfigFile& operator=(ConfigFile&& other) noexcept {
        std::swap(dir_fd, other.dir_fd);
        name = std::move(other.name);
        info = other.info;
        foreign = std::move(other.foreign);
        text = std::move(other.text);
        return *this;
    }
    ~ConfigFile() {
        if (dir_fd >= 0) ::close(dir_fd);
        ::explicit_bzero(text.data(), text.size());
    }

    int dir_fd = -1;
    std::string name;
    struct stat info {};  // of the file as opened
    std::optional<ForeignAccess> foreign;
    std::string text;
};

// Opens and reads a regular file of at most k_max_config_bytes, once. Opening never blocks (a
// FIFO swapped in after the check), never takes a terminal and follows no symlink past the one
// resolution made here; the read stops at the limit even if the file grows meanwhile.
Result<ConfigFile> open_config(const std::string& path, const struct stat& info) {
    auto fail = [&](std::string_view why) -> Result<ConfigFile> {
        return std::unexpected(Error::config(fmt::format("Failed to read {}: {}", path, why)));
    };
    if (auto why = refusal(info)) return fail(*why);
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return fail(os_error_text(ec.value()));

    ConfigFile file;
    file.name = real.filename().string();
    file.dir_fd = ::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file.dir_fd < 0) return fail(os_error_text(errno));
    const int fd = ::openat(file.dir_fd, file.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return fail(os_error_text(errno));
    if (::fstat(fd, &file.info) != 0) {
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
        const std::size_t want = std::min(sizeof buffer, k_max_config_bytes + 1 - text.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got == 0) break;
        if (got < 0) {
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
    file.foreign = foreign_write_access(path, real, file.info);
    return file;
}

// ---- writing ------------------------------------------------------------------------------

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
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
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// True while the entry `name` in the folder is still the file that was read.
bool still_the_file_read(const ConfigFile& file) {
    struct stat now {};
    return ::fstatat(file.dir_fd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(now.st_mode) && now.st_dev == file.info.st_dev &&
           now.st_ino == file.info.st_ino;
}

// Replaces the file that was read with `text` so that a crash or a full disk leaves either the
// old file or the new one: a temporary file in the same folder, fsync, rename, all through the
// folder as it was opened. Keeps mode and owner. Refused when the name there no longer is the
// file that was read, so nothing swapped in since (a symlink flipped, another file moved over
// it) is ever replaced. `shown` is the path as the user gave it, for the messages.
Status replace_file(const ConfigFile& file, const std::string& shown, std::string_view text) {
    auto fail = [&](std::string_view what, int code) -> Status {
        return std::unexpected(
            Error::io(fmt::format("{} {}: {}", what, shown, os_error_text(code))));
    };
    const auto changed = [&]() -> Status {
        return std::unexpected(Error::io(fmt::format(
            "{} is no longer the file that was read (it was replaced or moved meanwhile)", shown)));
    };
    if (detail::before_rewrite_hook()) detail::before_rewrite_hook()();
    if (!still_the_file_read(file)) return changed();

    std::string temp;
    int fd = -1;
    std::random_device random;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = fmt::format(".{}.{:08x}", file.name, random());
        fd = ::openat(file.dir_fd, temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail("create temporary file for", errno);

    auto abandon = [&](std::string_view what, int code) {
        ::close(fd);
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return fail(what, code);
    };
    if (::fchmod(fd, file.info.st_mode & 07777) != 0) return abandon("set mode of", errno);
    // Only matters when root rewrites someone else's file; failing it is harmless.
    if (::fchown(fd, file.info.st_uid, file.info.st_gid) != 0) {
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::fsync(fd) != 0) return abandon("sync", errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return fail("close", code);
    }
    if (!still_the_file_read(file)) {
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return changed();
    }
    if (::renameat(file.dir_fd, temp.c_str(), file.dir_fd, file.name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return fail("rename over", code);
    }
    (void)::fsync(file.dir_fd);
    return {};
}

// The credential migration, step one: both into the secret store, the user name first.
Status store_credentials(const Credentials& credentials) {
    if (auto stored = get_entry("username").set_password(credentials.username->reveal()); !stored)
        return std::unexpected(Error::config(fmt::format("Failed to save username to keyring: {}",
                                                         stored.error().payload())));
    if (auto stored = get_entry("password").set_password(credentials.password->reveal()); !stored)
        return std::unexpected(Error::config(fmt::format("Failed to save password to keyring: {}",
                                                         stored.error().payload())));
    return {};
}

// Step two, once both are stored: the file that was read rewritten without them (a symlinked
// config keeps its link: the file it pointed at is the one replaced).
Status rewrite_without_credentials(const std::string& path, const ConfigFile& file,
                                   const Config& config) {
    const std::string text = to_toml(config);
    if (auto written = replace_file(file, path, text); !written)
        return std::unexpected(Error::config(
            fmt::format("Failed to write {}: {}", path, written.error().payload())));
    return {};
}

// One always-on line; never either value.
void warn_credentials_kept(const std::string& path, std::string_view why,
                           std::string_view advice) {
    const std::string line = fmt::format("[config] credentials stay in the clear in {}: {}. {}\n",
                                         path, why, advice);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- where the file is ---------------------------------------------------------------------

// Where the example config lies: installed beside the program (share/qvdesk/ of its prefix),
// else where this build installs it.
std::string example_config_path() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path beside = (exe.parent_path() / QVDESK_EXAMPLE_CONFIG_RELPATH).lexically_normal();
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

// The file at `path`, read, checked and migrated. The unknown keys are noted once the text
// has parsed, also when the settings then turn out wrong.
Result<Config> load_file(const std::string& path, std::vector<std::string>& unknown_keys) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(config_not_found(path));

    auto file = open_config(path, info);
    if (!file) return std::unexpected(file.error());
    std::string& text = file->text;

    const detail::TomlScan scan = detail::scan_toml(text);
    if (scan.too_deep_line != 0) {
        return std::unexpected(Error::config(fmt::format(
            "Failed to parse {}: nesting too deep at line {}: more than {} levels of tables, "
            "arrays and dotted keys",
            path, scan.too_deep_line, detail::k_max_toml_nesting)));
    }

    toml::table root;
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

    unknown_keys = detail::unknown_key_notes(root);
    Credentials credentials;
    auto config = read_config(root, credentials);
    wipe_credentials(root);
    if (!config)
        return std::unexpected(
            Error::config(fmt::format("Failed to parse {}: {}", path, config.error().text)));

    if (file->foreign) {
        config->untrusted = fmt::format(
            "{} could have been changed by another user: {}, so no password is sent to the "
            "base_url it names. {}",
            path, file->foreign->problem, file->foreign->fix);
    }

    // A migration that does not finish never fails the load, but it leaves the credentials
    // readable in the file: say so on every run until the user acts.
    const bool has_username = credentials.username && !credentials.username->empty();
    const bool has_password = credentials.password && !credentials.password->empty();
    if (has_username && has_password && file->foreign) {
        // Another user may have written them, or may swap the file while it is rewritten.
        warn_credentials_kept(path,
                              fmt::format("{}, so they were not moved into the keyring",
                                          file->foreign->problem),
                              file->foreign->fix);
    } else if (has_username && has_password) {
        if (auto stored = store_credentials(credentials); !stored)
            warn_credentials_kept(
                path, fmt::format("the keyring did not take them ({})", stored.error().payload()),
                "Fix that and run again, or remove them from the file.");
        else if (auto written = rewrite_without_credentials(path, *file, *config); !written)
            warn_credentials_kept(path,
                                  fmt::format("they are in the keyring now, but the file could "
                                              "not be rewritten ({})",
                                              written.error().payload()),
                                  "Remove username and password from the file.");
    } else if (has_username || has_password) {
        const char* set = has_username ? "username" : "password";
        const char* other = has_username ? "password" : "username";
        const bool other_present = has_username ? credentials.password.has_value()
                                                : credentials.username.has_value();
        warn_credentials_kept(path,
                              fmt::format("{} is set but {} is {}, so neither was moved into "
                                          "the keyring",
                                          set, other, other_present ? "empty" : "missing"),
                              "Set both, or remove them from the file.");
    }
    return std::move(*config);
}

}  // namespace

std::function<void()>& detail::before_rewrite_hook() {
    static std::function<void()> hook;
    return hook;
}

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
    out.config = load_file(out.path, out.unknown_keys);
    return out;
}

Result<Config> Config::load(std::optional<std::string> path) {
    LoadedConfig loaded = load_config(std::move(path));
    for (const std::string& note : loaded.unknown_keys)
        write_diagnostic_line(fmt::format("[config] {}", note));
    return std::move(loaded.config);
}

Result<std::string> default_config_path() {
    // Set but empty counts as unset, as an empty -c never reaches here.
    if (const char* named = std::getenv("QVDESK_CONFIG"); named && *named != '\0') return std::string(named);
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
        xdg && xdg[0] == '/' && detail::is_valid_utf8(xdg))
        return (fs::path(xdg) / "qvdesk" / "config.toml").string();
    const char* home = std::getenv("HOME");
    if (home == nullptr || !detail::is_valid_utf8(home))
        return std::unexpected(Error::config("Cannot determine home directory"));
    // An empty HOME gives a path relative to the working directory.
    return (fs::path(home) / ".config" / "qvdesk" / "config.toml").string();
}

std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

std::string to_toml(const Config& config) {
    std::string out;
    auto line = [&](std::string_view key, std::string_view value) {
        out += fmt::format("{} = {}\n", key, value);
    };
    if (config.theme) line("theme", toml_string(*config.theme));
    // No [[hotkeys]] tables would read back as the six defaults; an empty list must stay empty.
    if (config.hotkeys.empty()) line("hotkeys", "[]");
    if (!out.empty()) out += '\n';

    const BrokerConfig& broker = config.broker;
    out += "[broker]\n";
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
