// The shell completions under completions/ offer what the parser offers (read from the real
// binary's --help texts): subcommands, options, --format values, files after -c. bash and fish
// are asked for their candidates; zsh is checked for syntax and names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_surface.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using qvdesk::test::ProcessOptions;
using qvdesk::test::run_process;
using Words = std::set<std::string>;

const std::string k_dir = QVDESK_SOURCE_DIR "/completions/";

Words words_of(const std::string& text) {
    Words out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('\t'));  // fish adds a tab and the description
        if (!line.empty()) out.insert(line);
    }
    return out;
}

Words set_of(const std::vector<std::string>& items) { return Words(items.begin(), items.end()); }

// What each shell offers for a command line, in a folder with a config file and a subfolder.
class Completions : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("mine.toml", "");
        dir_.write("sub/other.toml", "");
        surface_ = qvdesk::test::read_cli_surface();
    }

    Words bash(const std::string& line, bool with_bash_completion) const {
        // COMP_WORDS split at blanks, the last word empty when the line ends in one.
        const std::string script = std::string(with_bash_completion
                                                   ? "source /usr/share/bash-completion/bash_completion\n"
                                                   : "") +
                                   "source \"$1\"\n"
                                   "line=$2\n"
                                   "read -ra COMP_WORDS <<< \"$line\"\n"
                                   "[[ $line == *' ' ]] && COMP_WORDS+=('')\n"
                                   "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                   "COMP_LINE=$line; COMP_POINT=${#line}\n"
                                   "_qvdesk_cli qvdesk-cli \"${COMP_WORDS[COMP_CWORD]}\" "
                                   "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                                   "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        return run("/bin/bash", {"-c", script, "bash", k_dir + "qvdesk-cli.bash", line});
    }

    Words fish(const std::string& line) const {
        return run("/usr/bin/fish", {"--no-config", "-c",
                                     "source $argv[1]; complete -C $argv[2]",
                                     k_dir + "qvdesk-cli.fish", line});
    }

    Words run(const std::string& shell, const std::vector<std::string>& args) const {
        ProcessOptions options;
        options.cwd = dir_.path().string();
        options.env["HOME"] = dir_.path().string();
        options.timeout = std::chrono::seconds(30);
        const auto result = run_process(shell, args, options);
        EXPECT_EQ(result.status, 0) << result.err;
        return words_of(result.out);
    }

    // (command line, what must be offered) for every shell that is asked.
    std::vector<std::pair<std::string, Words>> cases() {
        std::vector<std::pair<std::string, Words>> out = {
            {"qvdesk-cli ", set_of(surface_.subcommands)},
            {"qvdesk-cli -c mine.toml ", set_of(surface_.subcommands)},
            {"qvdesk-cli lo", {"login", "logout"}},
            {"qvdesk-cli -", set_of(surface_.options)},
            {"qvdesk-cli -c mi", {"mine.toml"}},
            {"qvdesk-cli --config mi", {"mine.toml"}},
        };
        for (const auto& [sub, options] : surface_.subcommand_options) {
            if (sub == "help") continue;
            out.emplace_back("qvdesk-cli " + sub + " -", set_of(options));
        }
        // Each subcommand's own values: csv for the four reports, not for search or watch.
        for (const char* sub : {"status", "orders", "search", "watch"})
            out.emplace_back(std::string("qvdesk-cli ") + sub + " --format ",
                             set_of(surface_.subcommand_option_values[sub]["--format"]));
        Words topics = set_of(surface_.subcommands);
        topics.erase("help");
        out.emplace_back("qvdesk-cli help ", topics);
        return out;
    }

    qvdesk::test::TempDir dir_;
    qvdesk::test::CliSurface surface_;
};

TEST_F(Completions, BashOffersWhatTheParserTakes) {
    std::vector<bool> modes = {false};
    // With the bash-completion package loaded, as an installed system has it, and without.
    if (::access("/usr/share/bash-completion/bash_completion", R_OK) == 0) modes.push_back(true);
    for (bool loaded : modes) {
        for (const auto& [line, want] : cases()) {
            SCOPED_TRACE((loaded ? "with bash-completion: " : "plain bash: ") + line);
            EXPECT_EQ(bash(line, loaded), want);
        }
        SCOPED_TRACE("a folder after -c");
        EXPECT_THAT(bash("qvdesk-cli -c su", loaded), testing::Contains(testing::StartsWith("sub")));
    }
}

TEST_F(Completions, FishOffersWhatTheParserTakes) {
    if (::access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
    for (const auto& [line, want] : cases()) {
        SCOPED_TRACE(line);
        EXPECT_EQ(fish(line), want);
    }
    EXPECT_EQ(fish("qvdesk-cli -c su"), (Words{"sub/"}));
    EXPECT_EQ(fish("qvdesk-cli status --format="),
              (Words{"--format=csv", "--format=json", "--format=text"}));
}

TEST_F(Completions, ZshScriptParsesAndNamesEverySubcommand) {
    if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
    const std::string file = k_dir + "_qvdesk-cli";
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    const auto syntax = run_process("/usr/bin/zsh", {"-n", file}, options);
    EXPECT_EQ(syntax.status, 0) << syntax.err;
    const std::string text = qvdesk::test::read_file(file);
    EXPECT_THAT(text, testing::StartsWith("#compdef qvdesk-cli\n"));
    for (const auto& sub : surface_.subcommands)
        EXPECT_THAT(text, testing::HasSubstr("'" + sub + ":")) << sub;
    for (const auto& option : surface_.options) EXPECT_THAT(text, testing::HasSubstr(option));
    EXPECT_THAT(text, testing::HasSubstr(":format:(text json)"));
    EXPECT_THAT(text, testing::HasSubstr(":format:(text json csv)"));
    EXPECT_THAT(text, testing::HasSubstr(":config file:_files"));
}

}  // namespace
