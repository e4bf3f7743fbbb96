// The real qvdesk-cli binary, run as a user would: arguments, streams and exit statuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using qvdesk::test::ProcessOptions;
using qvdesk::test::ProcessResult;
using qvdesk::test::run_process;
using qvdesk::test::TempDir;

// Runs the CLI in `dir` with HOME pointing there (unless the options set or unset it), so no
// real config is ever read.
ProcessResult run_cli(const TempDir& dir, std::vector<std::string> args,
                      ProcessOptions options = {}) {
    // The options arrive by value, so these changes stay out of a caller's table row. With the
    // temporary folder as working directory, relative names such as "missing.toml" resolve inside
    // it.
    options.cwd = dir.path().string();
    // A caller that lists HOME in unset_env tests the case of no HOME at all, so the default below
    // must not put it back.
    const bool keep_unset = std::find(options.unset_env.begin(), options.unset_env.end(),
                                      "HOME") != options.unset_env.end();
    // emplace leaves an existing entry alone: a row that sets HOME to "" keeps the empty value,
    // while a row that says nothing gets the temporary folder.
    if (!keep_unset) options.env.emplace("HOME", dir.path().string());
    // The caller's own choice of config never leaks in.
    for (const char* name : {"XDG_CONFIG_HOME", "QVDESK_CONFIG"})
        if (!options.env.contains(name)) options.unset_env.push_back(name);
    // Replaces whatever timeout the caller passed, so a program that hangs ends as a failed
    // expectation and does not stall the whole run.
    options.timeout = std::chrono::seconds(30);
    return run_process(QVDESK_CLI_PATH, args, options);
}

// Each row is one command line that the parser settles by itself. Status 2 marks a refusal and 0 a
// help or version text; failures after parsing, such as a config that cannot be loaded, end with 1
// in the tests further down.
TEST(CommandLine, ParserOutcomes) {
    enum Stream { none, out, err };
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        Stream text_on;        // where the parser writes; the other stream stays empty
        const char* contains;  // in that stream
    } cases[] = {
        {"no arguments: help on stderr", {}, 2, err, "Quorvel Trader CLI"},
        {"unknown subcommand", {"frobnicate"}, 2, err, "frobnicate"},
        {"prefix of a subcommand", {"stat"}, 2, err,
         "unknown subcommand 'stat'; did you mean 'status'?"},
        {"mistyped subcommand after -c", {"-c", "a.toml", "ordres"}, 2, err,
         "unknown subcommand 'ordres'; did you mean 'orders'?"},
        {"unknown option", {"--verbose", "status"}, 2, err, "--verbose"},
        {"config without a value", {"--config"}, 2, err, "config"},
        {"config after the subcommand", {"status", "--config", "x.toml"}, 2, err,
         "error: --config goes before the subcommand: qvdesk-cli --config x.toml status\n"},
        {"-c after the subcommand's options", {"orders", "--wide", "-c", "my file.toml"}, 2, err,
         "error: -c goes before the subcommand: qvdesk-cli -c 'my file.toml' orders --wide\n"},
        {"config twice", {"-c", "a.toml", "-c", "b.toml", "status"}, 2, err, "config"},
        {"only an option, no subcommand", {"-c", "a.toml"}, 2, err, "A subcommand is required"},
        {"argument to a subcommand", {"status", "extra"}, 2, err, "extra"},
        // A refusal within a subcommand shows what that subcommand takes; else the program's.
        {"a subcommand's own usage", {"-c", "a.toml", "buy", "AAPL"}, 2, err,
         "error: QTY is required\nUsage: qvdesk-cli buy [OPTIONS] SYMBOL QTY\n"},
        {"the program's usage before a subcommand", {"--verbose", "buy"}, 2, err,
         "\nUsage: qvdesk-cli [OPTIONS] [SUBCOMMAND]\n"},
        {"--help", {"--help"}, 0, out, "Path to config file"},
        {"-h", {"-h"}, 0, out, "probe-history"},
        {"subcommand help", {"orders", "--help"}, 0, out, "Connect and show pending orders"},
        {"help subcommand", {"help"}, 0, out, "Show accounts"},
        {"help of a subcommand", {"help", "positions"}, 0, out, "Connect and show open positions"},
        {"help of an unknown subcommand", {"help", "nope"}, 2, err, "nope"},
        {"--version", {"--version"}, 0, out, "qvdesk-cli 0.5.40 ("},
        {"-V", {"-V"}, 0, out, "qvdesk-cli 0.5.40 ("},
    };
    // No config file is written here, though rows name a.toml, b.toml and x.toml. "-c a.toml
    // ordres" must still end with 2 and the suggestion: had the program tried to load a.toml
    // first, it would have ended with 1 and "Config file not found".
    TempDir dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ProcessResult result = run_cli(dir, row.args);
        EXPECT_EQ(result.status, row.status) << result.out << result.err;
        // For a row with err, such as "unknown option", text is stderr and other is stdout; for
        // "--help" it is the reverse.
        const std::string& text = row.text_on == out ? result.out : result.err;
        const std::string& other = row.text_on == out ? result.err : result.out;
        // A substring is enough for most rows, since usage lines may surround the message. Rows
        // that need a line to end at an exact place carry the "\n" in their text.
        EXPECT_THAT(text, HasSubstr(row.contains));
        EXPECT_THAT(other, IsEmpty());
        // The program writes "Connecting to ..." on stderr before it tries the broker, so its
        // absence shows that parsing ended the run.
        EXPECT_THAT(result.err, Not(HasSubstr("Connecting")));
    }
}

// Compares the descriptions as substrings, which leaves order, column widths and added subcommands
// free. Rewording a subcommand's description in the program needs the same change here.
TEST(CommandLine, HelpListsEverySubcommandWithItsText) {
    TempDir dir;
    const ProcessResult result = run_cli(dir, {"--help"});
    EXPECT_THAT(result.out,
                AllOf(HasSubstr("Quorvel Trader CLI"), HasSubstr("-c,--config CONFIG"),
                      HasSubstr("-V,--version"),
                      HasSubstr("Connect and show account status"),
                      HasSubstr("Connect and show open positions"),
                      HasSubstr("Connect and show pending orders"), HasSubstr("Show accounts"),
                      HasSubstr("Probe trade journal and trade history endpoints (dumps raw JSON)")));
    // The statuses a script must tell apart after sending, in the help of what sends.
    for (const char* sub : {"buy", "cancel"}) {
        SCOPED_TRACE(sub);
        // No config exists in the folder, so this also relies on a subcommand's --help being
        // answered without loading one.
        const ProcessResult help = run_cli(dir, {sub, "--help"});
        EXPECT_THAT(help.out,
                    AllOf(HasSubstr("1 failed (an order, cancel or close: refused or not sent)"),
                          HasSubstr("3 an order, cancel or close was sent, outcome unknown")));
    }
}

// The version number is written out here and in the rows of ParserOutcomes, so a release that
// changes it must change both places. "qvdesk-cli 0.5.40 (1a2b3c4-dirty)" would match,
// "(unknown-dirty)" would not, and MatchesRegex covers the whole output, so nothing may follow the
// newline.
TEST(CommandLine, VersionNamesTheBuild) {
    TempDir dir;
    const ProcessResult result = run_cli(dir, {"--version"});
    // A short commit id, "-dirty" only for a tree with changes, or "unknown" outside git.
    EXPECT_THAT(result.out,
                MatchesRegex("qvdesk-cli 0\\.5\\.40 \\(([0-9a-f]+(-dirty)?|unknown)\\)\n"));
}

TEST(CommandLine, ConfigFailuresEndBeforeConnecting) {
    TempDir dir;
    // Written for its parent folder: the "directory" row passes subdir itself as the config file.
    dir.write("subdir/placeholder", "");
    // Well-formed TOML with a refused value: the broker type is matched by case, and "ibkr" is the
    // spelling the connecting tests use.
    dir.write("bad.toml", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n");
    // The default location under the HOME that run_cli sets. The file is never created, and the
    // message must show this full path in both of its places.
    const std::string home_config = dir.file(".config/qvdesk/config.toml");
    const struct {
        const char* name;
        std::vector<std::string> args;
        ProcessOptions options;
        std::string line;  // the one line on stderr
    } cases[] = {
        {"missing file",
         {"-c", "missing.toml", "status"},
         {},
         "Error loading config: config error: Config file not found: missing.toml. Copy "
         "config.example.toml to missing.toml"},
        {"missing default file under HOME",
         {"accounts"},
         {},
         "Error loading config: config error: Config file not found: " + home_config +
             ". Copy config.example.toml to " + home_config},
        {"empty HOME resolves against the working directory",
         {"orders"},
         {.env = {{"HOME", ""}}},
         "Error loading config: config error: Config file not found: .config/qvdesk/config.toml. "
         "Copy config.example.toml to .config/qvdesk/config.toml"},
        {"QVDESK_CONFIG names the file",
         {"status"},
         {.env = {{"QVDESK_CONFIG", "named.toml"}}},
         "Error loading config: config error: Config file not found: named.toml. Copy "
         "config.example.toml to named.toml"},
        {"no HOME at all",
         {"positions"},
         {.unset_env = {"HOME"}},
         "Error loading config: config error: Cannot determine home directory"},
        {"directory",
         {"-c", "subdir", "status"},
         {},
         "Error loading config: config error: Failed to read subdir: Is a directory"},
    };
    // Status 1 with an empty stdout holds for every row; only the form of the stderr line differs.
    // Four rows report a file that was not found and get a hint appended, while the missing HOME
    // and the directory must match to the last character.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ProcessResult result = run_cli(dir, row.args, row.options);
        EXPECT_EQ(result.status, 1);
        if (row.line.find("not found") == std::string::npos) {
            EXPECT_EQ(result.err, row.line + "\n");
        } else {
            // Then where the example lies, and the login for the credentials; one line.
            EXPECT_THAT(result.err, StartsWith(row.line + " (the example is installed as /"));
            // MatchesRegex must match all of stderr, and [^\n]* cannot cross a line end, so this
            // also proves that the message and its hint are a single line. The installed folder
            // depends on the build and is left open.
            EXPECT_THAT(result.err, MatchesRegex("[^\n]*/config\\.example\\.toml\\); for "
                                                 "DXtrade, then store the user name and password "
                                                 "with `qvdesk-cli login`\n"));
        }
        EXPECT_THAT(result.out, IsEmpty());
    }

    // Kept out of the table because the parser's wording around the value is left open, which
    // suits neither branch of the loop. What counts is that the one line names both the file and
    // the refused value.
    const ProcessResult bad = run_cli(dir, {"-c", "bad.toml", "status"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, MatchesRegex("Error loading config: config error: Failed to parse "
                                      "bad\\.toml: [^\n]*IBKR[^\n]*\n"));
}

// Files no config should be: each ends at once with one line and status 1, before connecting.
TEST(CommandLine, OddConfigFilesFailWithOneLine) {
    TempDir dir;
    const std::string prefix = "[broker]\nbase_url = \"u\"\n";
    std::string deep_header = prefix + "[a";
    std::string deep_key = prefix;
    // Both names end up with 50001 parts, far beyond the limit of 128. A parser that recursed once
    // per part without a limit could exhaust its stack and die by a signal, not end with status 1.
    for (int i = 0; i < 50000; ++i) {
        deep_header += ".a";
        deep_key += "b.";
    }
    dir.write("deep-header.toml", deep_header + "]\n");
    dir.write("deep-key.toml", deep_key + "b = 1\n");
    // Opening a pipe that has no writer blocks a plain read-only open, so the program has to check
    // the file type first. Without the pipe the row would test a missing file, hence ASSERT.
    ASSERT_EQ(::mkfifo(dir.file("pipe.toml").c_str(), 0600), 0);
    std::string big = prefix;
    // One byte over the limit: 1024 * 1024 + 1 = 1048577, the size in the message. The padding
    // starts on a new line and so is one long TOML comment, which leaves the size as the reason
    // for refusal.
    big.resize(1024 * 1024 + 1, '#');
    dir.write("big.toml", big);
    // The number is above 9223372036854775807, the largest 64-bit signed integer, so the TOML
    // parser itself rejects it. "password = " fills columns 1 to 11 and the 20 digits columns 12
    // to 31, so the reported column 32 is just past the value.
    dir.write("number-password.toml",
              prefix + "username = \"ann\"\npassword = 98765432109876543210\n");
    dir.write("inline-password.toml",
              "broker = { base_url = \"u\", password = 98765432109876543210 }\n");
    const std::string parse = "Error loading config: config error: Failed to parse ";
    const std::string read = "Error loading config: config error: Failed to read ";
    const struct {
        const char* name;
        std::string path;
        std::string line;
    } cases[] = {
        {"deep table header", "deep-header.toml",
         parse + "deep-header.toml: nesting too deep at line 3: more than 128 levels of tables, "
                 "arrays and dotted keys"},
        {"deep dotted key", "deep-key.toml",
         parse + "deep-key.toml: nesting too deep at line 3: more than 128 levels of tables, "
                 "arrays and dotted keys"},
        {"named pipe", "pipe.toml", read + "pipe.toml: not a regular file (named pipe)"},
        {"character device", "/dev/zero",
         read + "/dev/zero: not a regular file (character device)"},
        {"over the size limit", "big.toml",
         read + "big.toml: file too large (1048577 bytes; the limit is 1 MiB)"},
        {"unquoted huge number as password", "number-password.toml",
         parse + "number-password.toml: invalid value for 'password' at line 4, column 32 (the "
                 "value is not shown)"},
        {"password in an inline table", "inline-password.toml",
         parse + "inline-password.toml: invalid value for 'password' at line 1, column 59 (the "
                 "value is not shown)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ProcessResult result = run_cli(dir, {"-c", row.path, "status"});
        // Guards the pipe, which could block on opening, and /dev/zero, which never reaches an end
        // of file. Either would run into the 30 seconds set by run_cli.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.line + "\n");
        // Already implied by the exact line above, but it keeps the rule in force if that wording
        // is changed: no part of the password may be echoed, not even its first digits.
        EXPECT_THAT(result.err, Not(HasSubstr("98765")));
        EXPECT_THAT(result.out, IsEmpty());
    }
}

// Help and version that cannot be written are a failure, said on standard error.
TEST(CommandLine, UnwritableStandardOutputFails) {
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--version"}, {"help", "status"}}) {
        SCOPED_TRACE(args.front());
        // sh takes the first argument after the script as $0 and the rest as "$@", so {"help",
        // "status"} runs the program with exactly those two words. exec replaces the shell, which
        // makes the status and stderr the program's own. /dev/full refuses each write with "No
        // space left on device".
        std::vector<std::string> shell_args{"-c", "exec \"$0\" \"$@\" >/dev/full", QVDESK_CLI_PATH};
        shell_args.insert(shell_args.end(), args.begin(), args.end());
        // Started through run_process because the command is the shell, not the CLI, so HOME and
        // the timeout that run_cli would supply are given here.
        const ProcessResult result = run_process(
            "/bin/sh", shell_args,
            {.env = {{"HOME", dir.path().string()}}, .timeout = std::chrono::seconds(30)});
        // The parser alone would give 0 for these commands. Buffered output may fail only when it
        // is flushed, so the program has to check the stream after writing.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Failed to write standard output: No space left on device\n");
    }
}

TEST(CommandLine, ConnectFailureFollowsConnectingLine) {
    TempDir dir;
    // Nothing listens on port 1; the line still shows base_url, not gateway_address.
    dir.write("ibkr.toml",
              "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://shown.example\"\n"
              "gateway_address = \"127.0.0.1:1\"\n");
    const ProcessResult result = run_cli(dir, {"-c", "ibkr.toml", "accounts"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("Connecting to https://shown.example...\n"));
    // The reason is left open, but it must be non-empty and its line must be the last one on
    // stderr.
    EXPECT_THAT(result.err, ContainsRegex("\nConnection failed: [^\n]+\n$"));
    EXPECT_THAT(result.out, IsEmpty());

    // A misspelt key is named, always, and the run goes on with the default it leaves.
    dir.write("typo.toml",
              "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://shown.example\"\n"
              "gateway_address = \"127.0.0.1:1\"\nclient_idd = 7\n[acount]\n");
    // QVDESK_DEBUG is removed because run_cli passes it through, and the warnings must appear
    // without it. The misspelt key is the fifth line of the file and the misspelt table the sixth,
    // as the messages say.
    const ProcessResult typo = run_cli(dir, {"-c", "typo.toml", "accounts"},
                                       {.unset_env = {"QVDESK_DEBUG"}});
    EXPECT_EQ(typo.status, 1);
    EXPECT_THAT(typo.err, StartsWith("[config] unknown key 'client_idd' at line 5; did you mean "
                                     "'client_id'?\n"
                                     "[config] unknown table [acount] at line 6; did you mean "
                                     "[account]?\n"
                                     "Connecting to https://shown.example...\n"));
    // The 7 given under the misspelt key is not used: the connection reports the default client
    // id.
    EXPECT_THAT(typo.err, HasSubstr("(client_id=2001)"));
}

// Credentials that stay in the file are said once, right after loading and before connecting.
// Neither row stores anything, so the real keyring is never reached.
TEST(CommandLine, CredentialsLeftInTheFileAreSaidBeforeConnecting) {
    // Port 1 refuses the connection, so each row ends with status 1 after the messages of
    // interest.
    const std::string ibkr =
        "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://shown.example\"\n"
        "gateway_address = \"127.0.0.1:1\"\n";
    const struct {
        const char* name;
        std::string credentials;
        mode_t mode;
        const char* why;
    } cases[] = {
        {"half of the pair", "username = \"ann\"\n", 0600,
         "username is set but password is missing, so neither was moved into the keyring. Set "
         "both, or remove them from the file."},
        {"a file others can write", "username = \"ann\"\npassword = \"pw\"\n", 0602,
         "@ is writable by group or others, so they were not moved into the keyring. Run "
         "`chmod go-w @` and try again."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Both rows write ibkr.toml, and a new folder for each keeps the text and mode of one away
        // from the other.
        TempDir dir;
        const std::string path = dir.write("ibkr.toml", ibkr + row.credentials);
        // Set after writing, because a umask such as 022 would turn 0602 into 0600 at creation.
        // The second row has both user name and password, and the mode is what keeps them out of
        // the keyring, so the test must stop if chmod fails.
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        std::string why = row.why;  // "@": the file's path
        // Each pass replaces the first mark, twice in the second row and not at all in the first.
        // The loop ends only if the path holds no "@" itself. This part of the message shows the
        // resolved path, while its start repeats the name given with -c.
        for (std::size_t at; (at = why.find('@')) != std::string::npos;)
            why.replace(at, 1, std::filesystem::canonical(path).string());
        const ProcessResult result = run_cli(dir, {"-c", "ibkr.toml", "accounts"});
        EXPECT_EQ(result.status, 1);
        // The connecting line follows directly, so nothing else may be printed between the two.
        EXPECT_THAT(result.err,
                    StartsWith("[config] credentials stay in the clear in ibkr.toml: " + why +
                               "\nConnecting to https://shown.example...\n"));
        // The file must be byte for byte what was written: credentials that were not stored must
        // not be removed or rewritten either.
        EXPECT_EQ(qvdesk::test::read_file(path), ibkr + row.credentials);
    }
}

}  // namespace
