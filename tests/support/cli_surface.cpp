/*
 * Turns the CLI's printed help into a CliSurface by running the program and picking its text
 * apart. The top-level help is read first, because its Subcommands section supplies the names
 * whose own help is then requested one by one. Each text passes through section, which isolates
 * the lines, and the option lines go on to read_options, which splits them into names and accepted
 * values.
 */
#include "support/cli_surface.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/process.hpp"

namespace qvdesk::test {

namespace {

// A failed run is recorded by a non-fatal EXPECT, so the caller still gets whatever was printed
// and goes on.
std::string help_of(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    const ProcessResult result = run_process(QVDESK_CLI_PATH, args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The lines of one section ("Options:", "Subcommands:") of a CLI11 help text.
std::vector<std::string> section(const std::string& help, const std::string& title) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == title) {
            inside = true;
        } else if (inside && (line.empty() || line[0] != ' ')) {
            inside = false;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

// "  -c,--config CONFIG   Path ..." -> {"-c", "--config"}; records "{a,b}" value sets.
void read_options(const std::string& help, std::vector<std::string>& names,
                  std::map<std::string, std::vector<std::string>>& values) {
    // Group 1 is the comma-joined names, group 2 the optional value set: "  --format
    // TEXT:{text,json,csv}" gives "--format" and "text,json,csv". An indented line whose first
    // word has no dash does not match and is skipped.
    static const std::regex entry(R"(^\s+(-[^\s]+)(?:\s+[A-Z]+(?::\{([^}]*)\})?)?)");
    for (const std::string& line : section(help, "Options:")) {
        std::smatch match;
        if (!std::regex_search(line, match, entry)) continue;
        std::vector<std::string> these;
        std::istringstream split(match[1].str());
        std::string name;
        while (std::getline(split, name, ',')) these.push_back(name);
        for (const std::string& n : these) names.push_back(n);
        if (match[2].matched) {
            std::vector<std::string> accepted;
            std::istringstream items(match[2].str());
            std::string item;
            while (std::getline(items, item, ',')) accepted.push_back(item);
            // Only the last spelling keys the set, so for "-c,--config" it would be the long one.
            values[these.back()] = accepted;
        }
    }
}

}  // namespace

CliSurface read_cli_surface() {
    CliSurface surface;
    const std::string top = help_of({"--help"});
    read_options(top, surface.options, surface.option_values);
    for (const std::string& line : section(top, "Subcommands:")) {
        std::istringstream words(line);
        std::string name;
        if (words >> name) surface.subcommands.push_back(name);
    }
    EXPECT_FALSE(surface.options.empty()) << top;
    EXPECT_FALSE(surface.subcommands.empty()) << top;
    for (const std::string& sub : surface.subcommands) {
        auto& values = surface.subcommand_option_values[sub];
        read_options(help_of({sub, "--help"}), surface.subcommand_options[sub], values);
        for (const auto& [option, accepted] : values) {
            // The union over all commands, in order of first appearance: {text,json} followed by
            // {text,csv} gives {text,json,csv}.
            auto& all = surface.option_values[option];
            for (const std::string& value : accepted)
                if (std::find(all.begin(), all.end(), value) == all.end()) all.push_back(value);
        }
    }
    return surface;
}

}  // namespace qvdesk::test
