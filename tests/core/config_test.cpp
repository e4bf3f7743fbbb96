/*
 * Pins how TOML text becomes a Config and back again, which path is used when none is given, and
 * who else may write to a given file. Most tests walk a table of rows: a row's text goes into a
 * file in a temporary folder, is loaded from there, and the result or the error message is
 * compared. SCOPED_TRACE adds the row's name to a failure. Error texts are matched with their line
 * and column numbers, so rewording a message or moving text within a row means changing both
 * sides. The default path tests change process-wide environment variables and rely on a guard to
 * put them back.
 */
#include "qvdesk/core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/toml_scan.hpp"
#include "qvdesk/core/file_trust.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using test::TempDir;

// The least that loads: base_url is the one key given, and a row below shows that leaving it out
// is an error. The file permission test also uses it as the body of its file.
constexpr const char* k_minimal = "[broker]\nbase_url = \"https://dx.example\"\n";

TEST(ConfigLoad, MapsFixturesOntoConfig) {
    const struct {
        const char* name;
        const char* toml;
        // A row brings its own check because the rows look at different fields. It runs only after
        // the load succeeded, so it can read the Config without testing for an error.
        std::function<void(const Config&)> check;
    } cases[] = {
        {"only broker and base_url gives every default", k_minimal,
         [](const Config& c) {
             EXPECT_EQ(c.broker.broker_type, BrokerType::dxtrade);
             EXPECT_EQ(c.broker.base_url, "https://dx.example");
             EXPECT_FALSE(c.broker.gateway_address);
             EXPECT_FALSE(c.broker.client_id);
             EXPECT_FALSE(c.account.id);
             EXPECT_FALSE(c.account.allow_live);
             EXPECT_EQ(c.tui.refresh_ms, 100u);
             EXPECT_FALSE(c.tui.debug_log);
             // Comparing with default_hotkeys() alone would pass for whatever list that function
             // returns. The count of 6 below also pins the list itself, so adding or removing a
             // default binding has to be repeated here.
             EXPECT_EQ(c.hotkeys, default_hotkeys());
             EXPECT_EQ(c.hotkeys.size(), 6u);
             EXPECT_FALSE(c.theme);
         }},
        {"every key set",
         "theme = \"dark\"\n"
         "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\ngateway_address = \"10.0.0.1:7497\"\n"
         "client_id = -7\n"
         "[account]\nid = \"DU123\"\nallow_live = true\n"
         "[tui]\nrefresh_ms = 250\ndebug_log = \"/tmp/x.log\"\n"
         "[[hotkeys]]\nkey = \"F1\"\naction = \"limit_buy\"\nquantity = 3\nprice_offset = -0.5\n",
         [](const Config& c) {
             EXPECT_EQ(c.theme, "dark");
             EXPECT_EQ(c.broker.broker_type, BrokerType::ibkr);
             EXPECT_EQ(c.broker.gateway_address, "10.0.0.1:7497");
             // A negative client_id is valid, as long as it fits 32 bits. This differs from
             // refresh_ms, where the next test expects -1 to be refused.
             EXPECT_EQ(c.broker.client_id, -7);
             EXPECT_EQ(c.account.id, "DU123");
             EXPECT_TRUE(c.account.allow_live);
             EXPECT_EQ(c.tui.refresh_ms, 250u);
             EXPECT_EQ(c.tui.debug_log, "/tmp/x.log");
             // An integer literal is a valid float.
             EXPECT_EQ(c.hotkeys, (std::vector<HotkeyBinding>{{"F1", "limit_buy", 3.0, -0.5}}));
         }},
        {"explicit empty hotkeys stay empty", "hotkeys = []\n[broker]\nbase_url = \"u\"\n",
         [](const Config& c) { EXPECT_TRUE(c.hotkeys.empty()); }},
        {"unknown keys are ignored",
         "[broker]\nbase_url = \"u\"\nallow_live = true\n[account]\nallow_lvie = true\n"
         "[extra]\nx = 1\n",
         [](const Config& c) { EXPECT_FALSE(c.account.allow_live); }},
        {"credentials never reach Config",
         "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"\"\n",
         [](const Config& c) {
             // The load succeeds with both keys in the file, yet both fields stay unset. Code that
             // needs the credentials therefore cannot take them from a loaded Config.
             EXPECT_FALSE(c.broker.username);
             EXPECT_FALSE(c.broker.password);
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto config = Config::load(dir.write("config.toml", row.toml));
        // ASSERT leaves the whole test at the first row that fails to load, which keeps the check
        // below from reading a Config that is not there. The streamed error is evaluated only on
        // failure, so error() is not called on a good result.
        ASSERT_TRUE(config) << config.error().to_string();
        row.check(*config);
    }
}

TEST(ConfigLoad, RejectsBadFilesWithParseError) {
    const struct {
        const char* name;
        const char* toml;
        // Matched as a substring, so a row may quote just the telling part. Lines and columns
        // count from 1 and point at the value, not the key: in the first row "broker_type = "
        // takes 14 characters, so the value starts at column 15. In the 32-bit row, 2147483648 is
        // one more than the largest signed 32-bit number.
        const char* detail;  // part of the message after "Failed to parse <path>: "
    } cases[] = {
        {"upper-case broker_type", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n",
         "unknown value \"IBKR\" for 'broker.broker_type' at line 2, column 15"},
        {"missing base_url for ibkr", "[broker]\nbroker_type = \"ibkr\"\n",
         "missing key 'base_url' in [broker]"},
        {"missing broker", "theme = \"x\"\n", "missing table [broker]"},
        {"broker not a table", "broker = 5\n", "invalid type for 'broker'"},
        {"boolean as text", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
         "invalid type for 'account.allow_live' at line 4, column 14: expected a boolean, got a "
         "string"},
        {"float client_id", "[broker]\nbase_url = \"u\"\nclient_id = 1.0\n",
         "'broker.client_id' at line 3, column 13: expected an integer, got a float"},
        {"client_id beyond 32 bits", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",
         "2147483648 does not fit a 32-bit integer"},
        {"liveness below a second", "[broker]\nbase_url = \"u\"\nliveness_timeout_s = 0\n",
         "'broker.liveness_timeout_s' at line 3, column 22: 0 is not between 1 and 86400 seconds"},
        {"negative refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n",
         "-1 is negative"},
        {"float refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 100.0\n",
         "expected an integer, got a float"},
        {"number as base_url", "[broker]\nbase_url = 5\n", "expected a string, got an integer"},
        {"text quantity",
         "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = \"1\"\n",
         "'hotkeys[0].quantity' at line 6, column 12: expected a float, got a string"},
        {"hotkey without action", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\n",
         "missing key 'action' in hotkeys[0]"},
        {"hotkeys not an array", "hotkeys = 1\n[broker]\nbase_url = \"u\"\n",
         "expected an array of tables"},
        {"password as a number", "[broker]\nbase_url = \"u\"\npassword = 1234\n",
         "'broker.password' at line 3"},
        {"syntax error", "[broker\nbase_url = \"u\"\n", "at line 1, column"},
        {"repeated key", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", "redefine"},
        // Where whitespace may stand, non-ASCII text other than Unicode whitespace.
        {"accented key", "[broker]\n\u00e9 = 1\n", "saw '\u00e9' at line 2, column 1"},
        {"presentation form after a value", "[broker]\nbase_url = \"u\"\ufe3f\n",
         "saw '\ufe3f' at line 2, column 15"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.write("config.toml", row.toml);
        auto config = Config::load(path);
        // This must be an ASSERT, because the lines below call error(), which is valid only when
        // the load really failed.
        ASSERT_THAT(config, HasErrorKind(ErrorKind::ConfigError));
        EXPECT_THAT(config.error().to_string(),
                    StartsWith("config error: Failed to parse " + path + ": "));
        EXPECT_THAT(config.error().to_string(), HasSubstr(row.detail));
    }
}

// Gives an empty string for zero times. A dotted name of n parts is built as n - 1 repeats of "a."
// and a closing "a", which is why the rows below subtract one from the limit.
std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Dots and brackets that do not nest (in strings, comments, quoted keys, arrays of inline
// tables) are never taken for nesting; real nesting is refused just past the limit.
TEST(ConfigLoad, RefusesDeepNestingOnly) {
    // Rows at and past the limit are built from the reader's own constant and move with it. The
    // expected message further down spells out 128, so a change of the constant has to be checked
    // against that text too.
    const std::size_t limit = detail::k_max_toml_nesting;
    // Holds 2000 dots, and the next string 2000 opening brackets, both far beyond the limit. If
    // the scan took even one of these runs for nesting, a row that should load would be refused.
    const std::string dots = repeat("a.", 2000);
    const std::string brackets = repeat("[[{{", 500);
    const std::string base = "[broker]\nbase_url = \"u\"\n";
    // The levels add up across constructs. With a limit of 128, a header of 128 parts loads and
    // one of 129 does not. Under [t], which is one level, a key of 127 parts reaches 128 and
    // loads, while 128 parts make 129. An array of tables counts one level more than a plain
    // table, so a [[...]] header of 128 parts is already too deep.
    const struct {
        const char* name;
        std::string toml;
        int too_deep_line;  // 0: loads
    } cases[] = {
        {"basic and literal strings",
         "theme = \"" + dots + brackets + "\\\" " + dots + "\"\n[broker]\nbase_url = '" + dots +
             brackets + "'\n",
         0},
        {"multi-line strings holding header lines",
         "theme = \"\"\"\n[" + dots + "a]\n\\\"\"\"\n[[" + dots + "a]]\"\"\"\"\"\n" +
             "[broker]\nbase_url = '''\n" + brackets + "\n" + dots + "a = 1\n'''''\n",
         0},
        {"comments",
         "# [" + dots + "a]\n[broker] # " + brackets + "\n#" + dots + "a = 1\nbase_url = \"u\"\n",
         0},
        {"quoted keys", base + "\"" + dots + "\" = 1\n'" + dots + brackets + "' = 2\n", 0},
        {"array of inline tables",
         "hotkeys = [\n  {key = \"" + dots + "\", action = '" + brackets + "'}, # " + brackets +
             "\n  {key = \"]}\", action = \"x\", quantity = 1.5},\n]\n" + base,
         0},
        {"dates, floats and CRLF line ends",
         "\xEF\xBB\xBF[broker]\r\nbase_url = \"u\"\r\n[x]\r\n"
         "t = 1979-05-27 07:32:00.999Z\r\nf = [1.5, -0.25e3, inf]\r\n",
         0},
        {"header at the limit", base + "[" + repeat("a.", limit - 1) + "a]\n", 0},
        {"header past the limit", base + "[" + repeat("a.", limit) + "a]\n", 3},
        {"table and dotted key at the limit", base + "[t]\n" + repeat("k.", limit - 2) + "k = 1\n",
         0},
        {"table and dotted key past the limit",
         base + "[t]\n" + repeat("k.", limit - 1) + "k = 1\n", 4},
        {"array of tables past the limit", base + "[[" + repeat("a.", limit - 1) + "a]]\n", 3},
        {"arrays in an inline table past the limit",
         base + "x = {y = " + repeat("[", limit) + repeat("]", limit) + "}\n", 3},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.write("config.toml", row.toml);
        auto config = Config::load(path);
        if (row.too_deep_line == 0) {
            EXPECT_TRUE(config) << config.error().to_string();
        } else {
            EXPECT_THAT(config, HasErrorText("config error: Failed to parse " + path +
                                             ": nesting too deep at line " +
                                             std::to_string(row.too_deep_line) +
                                             ": more than 128 levels of tables, arrays and "
                                             "dotted keys"));
        }
    }
}

// The reader quotes what it choked on; on a credential's lines that would be the secret.
TEST(ConfigLoad, ParseErrorsNeverShowCredentials) {
    const struct {
        const char* name;
        const char* toml;
        const char* key;
        int line;
    } cases[] = {
        {"bare word", "[broker]\nbase_url = \"u\"\npassword = s3cr3t\n", "password", 3},
        {"digits then letters", "[broker]\nbase_url = \"u\"\nusername = 12s3cr3t\n", "username", 3},
        {"text after the string", "[broker]\nbase_url = \"u\"\npassword = \"a\" s3cr3t\n",
         "password", 3},
        {"no equals sign", "[broker]\nbase_url = \"u\"\npassword s3cr3t\n", "password", 3},
        {"unclosed multi-line string",
         "[broker]\nbase_url = \"u\"\npassword = \"\"\"s3\ncr3t\x01\n", "password", 4},
        {"array", "[broker]\nbase_url = \"u\"\npassword = [\n  1,\n  s3cr3t,\n]\n", "password", 5},
        {"dotted key", "broker.base_url = \"u\"\nbroker.password = 0xs3cr3t\n", "password", 2},
        {"escaped key", "[broker]\nbase_url = \"u\"\n\"passw\\u006Frd\" = s3cr3t\n",
         "\"passw\\u006Frd\"", 3},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.write("config.toml", row.toml);
        auto config = Config::load(path);
        ASSERT_THAT(config, HasErrorKind(ErrorKind::ConfigError));
        const std::string text = config.error().to_string();
        EXPECT_THAT(text, StartsWith("config error: Failed to parse " + path +
                                     ": invalid value for '" + row.key + "' at line " +
                                     std::to_string(row.line) + ", column "));
        // The pattern has to match the whole text, so nothing may follow the note in brackets. The
        // column is left open, since it depends on where in the value the reader gave up.
        EXPECT_THAT(text, MatchesRegex(".*, column [0-9]+ \\(the value is not shown\\)"));
        // The temporary folder's random name may hold "s3" too.
        EXPECT_THAT(text.substr(text.find(path) + path.size()), Not(HasSubstr("s3")));
    }

    // Other lines keep the reader's own message.
    TempDir dir;
    // The password line is well formed here and the fault is on the line after it. Hiding must go
    // by where the error lies, not by whether the file holds a credential, or ordinary mistakes
    // would lose their explanation.
    const std::string path =
        dir.write("config.toml", "[broker]\nbase_url = \"u\"\npassword = \"pw\"\nx = tru\n");
    EXPECT_THAT(Config::load(path).error().to_string(),
                HasSubstr(": Error while parsing boolean: expected 'true'"));
}

TEST(ConfigLoad, TellsMissingFromUnreadable) {
    TempDir dir;
    const std::string missing = dir.file("nope.toml");
    // Where to start from, and the safe way to the credentials.
    const std::string text = Config::load(missing).error().to_string();
    // The folder the example is installed in depends on the build, so only its leading slash is
    // fixed here, and the pattern below picks up again at the end of that path.
    EXPECT_THAT(text, StartsWith("config error: Config file not found: " + missing +
                                 ". Copy config.example.toml to " + missing +
                                 " (the example is installed as /"));
    EXPECT_THAT(text, MatchesRegex(".*/qvdesk/config\\.example\\.toml\\); for DXtrade, then "
                                   "store the user name and password with `qvdesk-cli login`"));

    // The link exists but its target was never created. Opening follows the link, so this has to
    // count as a missing file although the folder has an entry of that name.
    std::filesystem::create_symlink(dir.file("gone.toml"), dir.file("dangling.toml"));
    EXPECT_THAT(Config::load(dir.file("dangling.toml")).error().to_string(),
                HasSubstr("Config file not found"));

    // A directory exists, so it is a read failure, not a missing file.
    EXPECT_THAT(Config::load(dir.path().string()),
                HasErrorText("config error: Failed to read " + dir.path().string() +
                             ": Is a directory"));

    // Byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and the quote
    // after it cannot continue one, so the text is malformed. This is reported as a failure to
    // read, before any TOML parsing error.
    const std::string latin1 = dir.write("latin1.toml", "[broker]\nbase_url = \"caf\xE9\"\n");
    EXPECT_THAT(Config::load(latin1),
                HasErrorText("config error: Failed to read " + latin1 +
                             ": stream did not contain valid UTF-8"));
}

// Who else could change a file: the file, and every folder above it on the way the path is
// written and on the way it really leads, must belong to the user or root and be writable by
// nobody else (a sticky folder, or the user's own private group, aside).
TEST(FileTrust, OnlyTheUserAndRootMayChangeTheFileOrAFolderAboveIt) {
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    // Null when the system has no entry for group 0, so the test for null has to come before the
    // name and the member list are read.
    const group* root_group = ::getgrgid(0);
    // gr_mem is a list ended by a null pointer, so a null first element means that no further
    // members are listed. Only then can the row with mode 0660 count on root's group being
    // private.
    const bool root_group_is_private =
        root && root_group != nullptr && std::string(root_group->gr_name) == "root" &&
        root_group->gr_mem[0] == nullptr;
    constexpr gid_t k_other_group = 4242;
    const struct {
        const char* name;
        bool runs;  // some rows need root (chown), or a system whose root group is root's own
        // Runs after cfg/config.toml was written, changes owners, modes or links around it, and
        // returns the path to be checked, which may be a symlink elsewhere in the folder.
        std::function<std::string(const TempDir&)> arrange;  // the path as given
        const char* culprit;  // relative to the temp dir; nullptr: nobody else can write
    } cases[] = {
        {"private to the user", true, [](const TempDir& d) { return d.file("cfg/config.toml"); },
         nullptr},
        {"file writable by others", true,
         [](const TempDir& d) {
             ::chmod(d.file("cfg/config.toml").c_str(), 0602);
             // Mode 0602 gives write access to others but not to the group, so the row passes only
             // if the bits for others are looked at in their own right.
             return d.file("cfg/config.toml");
         },
         "cfg/config.toml"},
        {"file writable by another group", root,
         [](const TempDir& d) {
             // An owner of -1 tells chown to leave the owner alone, so the group is the only thing
             // foreign about the file. The number needs no entry in the group database. Mode 0620
             // then grants that group write access.
             EXPECT_EQ(::chown(d.file("cfg/config.toml").c_str(), static_cast<uid_t>(-1),
                               k_other_group),
                       0);
             ::chmod(d.file("cfg/config.toml").c_str(), 0620);
             return d.file("cfg/config.toml");
         },
         "cfg/config.toml"},
        {"folder writable by another group", root,
         [](const TempDir& d) {
             EXPECT_EQ(::chown(d.file("cfg").c_str(), static_cast<uid_t>(-1), k_other_group),
                       0);
             ::chmod(d.file("cfg").c_str(), 0770);
             // The file itself is untouched. Write access to its folder is enough to rename it
             // away and put another in its place, so the folder is named as the culprit.
             return d.file("cfg/config.toml");
         },
         "cfg"},
        {"file writable by the user's private group", root_group_is_private,
         [](const TempDir& d) {
             ::chmod(d.file("cfg/config.toml").c_str(), 0660);
             return d.file("cfg/config.toml");
         },
         nullptr},
        {"sticky folder writable by all", true,
         [](const TempDir& d) {
             ::chmod(d.file("cfg").c_str(), 01777);
             // The leading 1 in 01777 is the sticky bit: in such a folder, only the owner of an
             // entry, the owner of the folder or root may remove or rename it. Others can add
             // files but not swap this one.
             return d.file("cfg/config.toml");
         },
         nullptr},
        {"a symlink in a folder others can write", true,
         [](const TempDir& d) {
             fs::create_directory(d.file("open"));
             ::chmod(d.file("open").c_str(), 0777);
             fs::create_symlink(d.file("cfg/config.toml"), d.file("open/link.toml"));
             // The real file lies in the private cfg folder, so only the path as written passes
             // through "open". A check of the resolved path alone would miss it.
             return d.file("open/link.toml");
         },
         "open"},
        {"a symlink to a file in a folder others can write", true,
         [](const TempDir& d) {
             d.write("open/config.toml", "");
             ::chmod(d.file("open").c_str(), 0777);
             fs::create_symlink(d.file("open/config.toml"), d.file("cfg/link.toml"));
             // The reverse of the row before: the link sits in the private folder and only the
             // resolved path leads through "open". The two rows together force both ways to be
             // walked.
             return d.file("cfg/link.toml");
         },
         "open"},
        {"file of another user", root,
         [](const TempDir& d) {
             EXPECT_EQ(::chown(d.file("cfg/config.toml").c_str(), 4242, static_cast<gid_t>(-1)),
                       0);
             return d.file("cfg/config.toml");
         },
         "cfg/config.toml"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A row that cannot run here is passed over without a failure or a notice, so the rows
        // that need chown are exercised only when the tests run as root.
        if (!row.runs) continue;
        TempDir dir;
        dir.write("cfg/config.toml", k_minimal);
        const std::string written = row.arrange(dir);
        struct stat info {};
        // stat follows symlinks, so info describes the real file, the same one that the canonical
        // path below names.
        ASSERT_EQ(::stat(written.c_str(), &info), 0);
        const auto found = foreign_write_access(written, fs::canonical(written), info);
        if (row.culprit == nullptr) {
            EXPECT_FALSE(found) << found->problem;
            continue;
        }
        ASSERT_TRUE(found);
        // Messages name resolved paths. The temporary folder may itself be reached through a
        // symlink, so the expected path has to be resolved in the same way before comparing.
        const std::string culprit = fs::canonical(dir.file(row.culprit)).string();
        // Wrapped in a string_view because == on two plain character pointers compares addresses,
        // not text. This row stands apart since removing write bits does not change who owns a
        // file, so the advice is a different one.
        if (std::string_view(row.name) == "file of another user") {
            EXPECT_EQ(found->problem, culprit + " belongs to another user (uid 4242)");
            EXPECT_EQ(found->fix, "Use a file of your own in a folder of your own.");
        } else {
            EXPECT_EQ(found->problem, culprit + " is writable by group or others");
            EXPECT_EQ(found->fix, "Run `chmod go-w " + culprit + "` and try again.");
        }
    }
}

TEST(ConfigLoad, ShippedExampleLoads) {
    auto config = Config::load(std::string(QVDESK_SOURCE_DIR) + "/config.example.toml");
    ASSERT_TRUE(config) << config.error().to_string();
    // Ties the example to the built-in bindings: a change to default_hotkeys() has to be made in
    // config.example.toml as well.
    EXPECT_EQ(config->hotkeys, default_hotkeys());
}

// Restores the variables that choose the default path when the test ends.
class EnvGuard {
public:
    // Values are copied into strings because the pointer from getenv may stop being valid once the
    // variable is changed. A variable that is not set gets no entry, which lets the destructor
    // tell it from one that is set but empty.
    EnvGuard() {
        for (const char* name : k_names)
            if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    // A variable without a saved value is removed, not set to an empty text, since the two can
    // lead to different paths.
    ~EnvGuard() {
        for (const char* name : k_names) {
            if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
            else ::unsetenv(name);
        }
    }

private:
    // Both the saving and the restoring go through this list, so a variable that a test changes
    // has to be named here or its new value leaks into later tests.
    static constexpr const char* k_names[] = {"HOME", "XDG_CONFIG_HOME", "QVDESK_CONFIG"};
    std::map<std::string, std::string> saved_;
};

TEST(DefaultConfigPath, NamedFileThenXdgThenHome) {
    // Created before the first change, so the environment is restored on whichever way the test
    // ends. The variables belong to the whole process, so no other thread should be reading them
    // meanwhile.
    EnvGuard guard;
    using Var = std::optional<std::string>;
    const struct {
        const char* name;
        // Absent means the variable is not set at all, which is not the same as set but empty: the
        // rows for HOME expect an error for the first and a relative path for the second.
        Var home;
        Var xdg;
        Var named;  // QVDESK_CONFIG
        Var path;   // absent: "Cannot determine home directory"
    } cases[] = {
        {"plain", "/home/ann", {}, {}, "/home/ann/.config/qvdesk/config.toml"},
        {"trailing slash", "/home/ann/", {}, {}, "/home/ann/.config/qvdesk/config.toml"},
        {"empty is relative", "", {}, {}, ".config/qvdesk/config.toml"},
        {"unset", {}, {}, {}, {}},
        {"not UTF-8", "/home/\xFF", {}, {}, {}},
        {"XDG_CONFIG_HOME", "/home/ann", "/xdg", {}, "/xdg/qvdesk/config.toml"},
        {"XDG_CONFIG_HOME without HOME", {}, "/xdg/", {}, "/xdg/qvdesk/config.toml"},
        {"a relative XDG_CONFIG_HOME is ignored", "/home/ann", "xdg", {}, "/home/ann/.config/qvdesk/config.toml"},
        {"an empty XDG_CONFIG_HOME is ignored", "/home/ann", "", {}, "/home/ann/.config/qvdesk/config.toml"},
        {"QVDESK_CONFIG names the file", "/home/ann", "/xdg", "my.toml", "my.toml"},
        {"an empty QVDESK_CONFIG is unset", "/home/ann", {}, "", "/home/ann/.config/qvdesk/config.toml"},
    };
    // Has to remove the variable when the row gives none, because the value of the previous row
    // would otherwise still be in force.
    const auto set = [](const char* name, const Var& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        set("HOME", row.home);
        set("XDG_CONFIG_HOME", row.xdg);
        set("QVDESK_CONFIG", row.named);
        auto path = default_config_path();
        if (row.path) {
            EXPECT_EQ(path, *row.path);
        } else {
            EXPECT_THAT(path, HasErrorText("config error: Cannot determine home directory"));
            // Loading without a path has to report the same error as the path lookup itself, and
            // not go on to some other location.
            EXPECT_THAT(Config::load(), HasErrorText("config error: Cannot determine home directory"));
        }
    }
}

// A misspelt setting would otherwise just keep its default: each unknown name is noted with
// its line and the nearest known one, and the rest loads as usual.
TEST(ConfigLoad, NotesUnknownKeysWithTheNearestName) {
    const struct {
        const char* name;
        const char* toml;
        // The notes are compared as a whole list in the order of their lines. Names are sought in
        // other sections too, and the note then says where the name belongs. An unknown table
        // gives one note for itself: in the row with [acount], the id below it is not noted
        // separately.
        std::vector<std::string> notes;
    } cases[] = {
        {"known keys only", "[broker]\nbase_url = \"u\"\n", {}},
        {"every key a config may hold",
         "theme = \"t\"\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\n"
         "gateway_address = \"h:1\"\nclient_id = 1\nliveness_timeout_s = 60\n"
         "[account]\nid = \"a\"\nallow_live = false\n[tui]\nrefresh_ms = 100\n"
         "debug_log = \"d\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = 1.0\n"
         "price_offset = 0.5\n",
         {}},
        {"key in [broker]",
         "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\ngateway_adress = \"h:1\"\n",
         {"unknown key 'gateway_adress' at line 4; did you mean 'gateway_address'?"}},
        {"tables and keys, in line order",
         "[broker]\nbase_url = \"u\"\n[acount]\nid = \"x\"\n[tui]\nrefresh = 5\n"
         "[[hotkey]]\nkey = \"a\"\n",
         {"unknown table [acount] at line 3; did you mean [account]?",
          "unknown key 'refresh' at line 6; did you mean 'refresh_ms'?",
          "unknown table [[hotkey]] at line 7; did you mean [[hotkeys]]?"}},
        {"a key of another section",
         "base_url = \"u\"\n[broker]\nbase_url = \"u\"\nallow_live = true\n",
         {"unknown key 'base_url' at line 1; did you mean 'base_url' under [broker]?",
          "unknown key 'allow_live' at line 4; did you mean 'allow_live' under [account]?"}},
        {"nothing near, letter case ignored, a nested table",
         "[broker]\nbase_url = \"u\"\nzzz = 1\nBASE_URL = \"v\"\n[broker.extra]\n",
         {"unknown key 'zzz' at line 3",
          "unknown key 'BASE_URL' at line 4; did you mean 'base_url'?",
          "unknown table [broker.extra] at line 5"}},
    };
    TempDir dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Gives the notes next to the result of the load, where Config::load in the tests above
        // gives only the result. Unknown names do not make the load fail.
        const LoadedConfig loaded = load_config(dir.write("config.toml", row.toml));
        ASSERT_TRUE(loaded.config) << loaded.config.error().to_string();
        EXPECT_EQ(loaded.unknown_keys, row.notes);
        // A suggestion is only a note and is not applied: in the last row BASE_URL is set to "v"
        // and is said to be near base_url, yet the value stays "u".
        EXPECT_EQ(loaded.config->broker.base_url, "u");
    }

    // Also when the settings then fail, the note says why.
    const LoadedConfig broken = load_config(
        dir.write("broken.toml", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\nacton = \"b\"\n"));
    // With "acton" in place of "action", the binding lacks a required key and the load fails. The
    // notes must be filled in even so, as they point at the real cause.
    EXPECT_THAT(broken.config, HasErrorKind(ErrorKind::ConfigError));
    EXPECT_EQ(broken.unknown_keys,
              std::vector<std::string>{"unknown key 'acton' at line 5; did you mean 'action'?"});
    EXPECT_TRUE(load_config(std::string(QVDESK_SOURCE_DIR) + "/config.example.toml").unknown_keys.empty());
}

TEST(ConfigToToml, WritesCanonicalLayout) {
    Config config;
    config.broker.base_url = "https://dx.example";
    // Shows what is left out. The second binding has neither quantity nor price offset, so neither
    // line is written, and the unset theme, account id and debug log are missing as well. Broker
    // type, allow_live and refresh_ms appear although nobody set them, and a whole quantity is
    // written as 1.0.
    config.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+C", "close_half", {}, {}}};
    EXPECT_EQ(to_toml(config),
              "[broker]\n"
              "broker_type = \"dxtrade\"\n"
              "base_url = \"https://dx.example\"\n"
              "\n[account]\n"
              "allow_live = false\n"
              "\n[tui]\n"
              "refresh_ms = 100\n"
              "\n[[hotkeys]]\n"
              "key = \"Alt+1\"\n"
              "action = \"limit_sell\"\n"
              "quantity = 1.0\n"
              "price_offset = 0.05\n"
              "\n[[hotkeys]]\n"
              "key = \"Shift+C\"\n"
              "action = \"close_half\"\n");
}

TEST(ConfigToToml, ReadsBackUnchanged) {
    Config full;
    // One of each kind that needs care: a quote, a backslash, a tab, a line break, the control
    // characters 01 and 7F, which TOML does not allow unescaped in a string, and a two-byte UTF-8
    // letter.
    full.theme = "say \"hi\"\\ \t\n\x01\x7F caf\xC3\xA9";
    // The smallest 32-bit number is written as a subtraction because 2147483648 does not fit a
    // 32-bit int before the minus is applied. It is the lower end of what client_id may hold.
    full.broker = {BrokerType::ibkr, "https://x/?a=b#c", "[::1]:4002", -2147483647 - 1, {}, {}, 90};
    full.account = {"U'1", true};
    // This number is 2 to the power of 53 plus 1, the first whole number a double cannot hold. If
    // refresh_ms went through a double on its way out or in, it would come back as
    // 9007199254740992.
    full.tui = {9007199254740993ull, "C:\\logs\\tui.log"};
    // 0.1 has no exact binary form, so enough digits must be written to read the same double back.
    // The very small and very large values also cover numbers that may be written with an
    // exponent.
    full.hotkeys = {{"Shift+!", "limit_buy", 0.1, 1e-7}, {"k", "a", 1e300, -0.0}};

    Config empty_hotkeys;
    empty_hotkeys.broker.base_url = "u";
    // An empty list has to be written out explicitly. A file that does not mention hotkeys loads
    // with the default bindings, so leaving the key out would bring back six of them.
    empty_hotkeys.hotkeys = {};

    for (const Config* original : {&full, &empty_hotkeys}) {
        TempDir dir;
        const std::string text = to_toml(*original);
        // Puts the generated TOML into a failure message, where the row names stand in the other
        // tests.
        SCOPED_TRACE(text);
        auto loaded = Config::load(dir.write("config.toml", text));
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->theme, original->theme);
        EXPECT_EQ(loaded->broker.broker_type, original->broker.broker_type);
        EXPECT_EQ(loaded->broker.base_url, original->broker.base_url);
        EXPECT_EQ(loaded->broker.gateway_address, original->broker.gateway_address);
        EXPECT_EQ(loaded->broker.client_id, original->broker.client_id);
        EXPECT_EQ(loaded->broker.liveness_timeout_s, original->broker.liveness_timeout_s);
        EXPECT_EQ(loaded->account.id, original->account.id);
        EXPECT_EQ(loaded->account.allow_live, original->account.allow_live);
        EXPECT_EQ(loaded->tui.refresh_ms, original->tui.refresh_ms);
        EXPECT_EQ(loaded->tui.debug_log, original->tui.debug_log);
        EXPECT_EQ(loaded->hotkeys, original->hotkeys);
    }
}

}  // namespace
}  // namespace qvdesk
