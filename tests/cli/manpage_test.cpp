// The man pages, docs/qvdesk-cli.1 and docs/qvdesk-sim.1: they name every subcommand, option
// and option value that the parsers offer (read from the real binaries' --help texts), every
// configuration key of the example config, and they format without a warning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "support/cli_surface.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// Both pages come from the source tree, so an installed copy cannot stand in for the one being
// changed.
const std::string k_page = QVDESK_SOURCE_DIR "/docs/qvdesk-cli.1";
const std::string k_sim_page = QVDESK_SOURCE_DIR "/docs/qvdesk-sim.1";

// The page's words as a reader sees them: font changes dropped, roff escapes for "-", quotes
// and backslashes resolved.
std::string readable_page(const std::string& path = k_page) {
    std::string text = qvdesk::test::read_file(path);
    // Must go before words are looked up: in "\fBstatus" the letter B would touch the word, and
    // names() would not see a word start. "\fB\-\-format\fP" becomes "\-\-format" here and
    // "--format" in the next step.
    text = std::regex_replace(text, std::regex(R"(\\f(\[[A-Z]*\]|[BIRP]))"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\\(dq)"), "\"");
    return text;
}

// Finds a whole word, with letters, digits, "_" and "-" counting as part of one. So "-c" is not
// found inside "--config", where another "-" stands before it.
bool names(const std::string& page, const std::string& word) {
    // Puts a backslash before each regex character, so the dot in ".B status" matches only a dot.
    std::string escaped = std::regex_replace(word, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_search(page, std::regex("(^|[^A-Za-z0-9_-])" + escaped + "($|[^A-Za-z0-9_-])"));
}

TEST(ManPage, NamesEverythingTheParserOffers) {
    const auto surface = qvdesk::test::read_cli_surface();
    const std::string page = readable_page();
    for (const auto& sub : surface.subcommands) {
        EXPECT_TRUE(names(page, sub)) << "subcommand " << sub;
        // A mention in running text satisfies the check above; this one asks for a bold line that
        // starts with the subcommand. It works because readable_page leaves the macros in place.
        EXPECT_TRUE(names(page, ".B " + sub)) << "no entry of its own for " << sub;
    }
    for (const auto& option : surface.options) EXPECT_TRUE(names(page, option)) << option;
    for (const auto& [sub, options] : surface.subcommand_options)
        for (const auto& option : options) EXPECT_TRUE(names(page, option)) << sub << " " << option;
    for (const auto& [option, values] : surface.option_values)
        for (const auto& value : values) EXPECT_TRUE(names(page, value)) << option << " " << value;
    // If the help texts were read wrongly and gave nothing, the loops above would pass without
    // checking anything. This known entry makes that fail.
    EXPECT_THAT(surface.subcommand_options.at("status"), testing::Contains("--format"));
}

TEST(ManPage, HasTheSectionsAndNamesEveryConfigKeyAndVariable) {
    const std::string page = readable_page();
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "SUBCOMMANDS", "OPTIONS",
                                "CONFIGURATION", "FILES", "ENVIRONMENT", "EXIT STATUS",
                                "EXAMPLES"})
        EXPECT_TRUE(names(page, std::string(".SH ") + section)) << section;
    for (const char* variable : {"QVDESK_DEBUG", "QVDESK_CONFIG", "XDG_CONFIG_HOME", "HOME", "TZ"})
        EXPECT_TRUE(names(page, std::string(".B ") + variable)) << variable;
    EXPECT_TRUE(names(page, "qvdesk-sim")) << "the examples use the simulator";

    // Every key of the example config, set or commented out ("# key = ...").
    std::istringstream example(qvdesk::test::read_file(QVDESK_SOURCE_DIR "/config.example.toml"));
    // Takes "client_id" from both "client_id = 7" and "# client_id = 7". Table headers and
    // ordinary sentences do not match, because a single lower-case word must be followed by "=".
    const std::regex key_line(R"(^#?\s*([a-z_]+)\s*=)");
    std::string line;
    int keys = 0;
    while (std::getline(example, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, key_line)) continue;
        ++keys;
        EXPECT_TRUE(names(page, match[1].str())) << "config key " << match[1];
    }
    // A lower bound, so that a change in the example's layout cannot leave the loop with nothing
    // to compare.
    EXPECT_GE(keys, 15);
}

#ifdef QVDESK_SIM_PATH
// Built only where the path of the simulator is defined. Its options are taken directly from the
// indented lines of --help.
TEST(ManPage, SimPageNamesEveryOptionOfTheSimulator) {
    qvdesk::test::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    const auto help = qvdesk::test::run_process(QVDESK_SIM_PATH, {"--help"}, options);
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string page = readable_page(k_sim_page);
    const std::regex option(R"(^\s+(-[-A-Za-z0-9,]+))");
    std::istringstream lines(help.out);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, option)) continue;
        std::istringstream split(match[1].str());
        std::string name;
        // One help line can give several names: "-h,--help" is split into "-h" and "--help", and
        // each must be on the page. The count below is therefore of names, not lines.
        while (std::getline(split, name, ',')) {
            ++found;
            EXPECT_TRUE(names(page, name)) << name;
        }
    }
    EXPECT_GE(found, 7);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"})
        EXPECT_TRUE(names(page, std::string(".SH ") + section)) << section;
}
#endif

// -ww turns on all of groff's warnings and -z drops the formatted text, which leaves the messages.
TEST(ManPage, FormatsWithoutWarnings) {
    if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
    qvdesk::test::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    for (const std::string& page : {k_page, k_sim_page}) {
        SCOPED_TRACE(page);
        const auto result = qvdesk::test::run_process(
            "/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", page}, options);
        EXPECT_EQ(result.status, 0);
        // groff can warn and still exit with 0, so an empty stderr is the stricter check.
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
