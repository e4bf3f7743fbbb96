// The Debian package: cpack from this build tree, then the package taken apart with dpkg-deb
// and its programs run from the extracted tree, as a user would after installing it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using qvdesk::test::ProcessOptions;
using qvdesk::test::ProcessResult;
using qvdesk::test::run_process;
using ::testing::HasSubstr;

ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions options;
    // cpack copies and strips some 300 MB of binaries with debug information: minutes on a
    // loaded machine.
    options.timeout = std::chrono::minutes(20);
    return run_process(program, args, options);
}

TEST(Package, DebCarriesTheProgramsAndTheirFiles) {
    for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (dpkg-dev)";
    qvdesk::test::TempDir dir;
    const std::string out = dir.file("out");

    const ProcessResult packed =
        run(QVDESK_CPACK_PATH, {"-G", "DEB", "--config", QVDESK_BINARY_DIR "/CPackConfig.cmake",
                                "-B", out});
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    const std::string arch = [] {
        std::string text = run("/usr/bin/dpkg", {"--print-architecture"}).out;
        return text.substr(0, text.find('\n'));
    }();
    const std::string deb = out + "/qvdesk-cli_0.5.40_" + arch + ".deb";
    ASSERT_TRUE(std::filesystem::exists(deb)) << packed.out;

    // Runtime dependencies found by dpkg-shlibdeps in the linked libraries.
    const ProcessResult depends = run("/usr/bin/dpkg-deb", {"-f", deb, "Depends"});
    for (const char* library : {"libc6", "libstdc++6", "libcurl4", "libssl3", "libkeyutils1"})
        EXPECT_THAT(depends.out, HasSubstr(library));

    const ProcessResult listing = run("/usr/bin/dpkg-deb", {"-c", deb});
    for (const char* path : {"./usr/bin/qvdesk-cli", "./usr/bin/qvdesk-sim",
                             "./usr/share/qvdesk/config.example.toml",
                             "./usr/share/man/man1/qvdesk-cli.1.gz",
                             "./usr/share/man/man1/qvdesk-sim.1.gz",
                             "./usr/share/doc/qvdesk-cli/copyright",
                             "./usr/share/doc/qvdesk-cli/changelog.Debian.gz",
                             "./usr/share/bash-completion/completions/qvdesk-cli",
                             "./usr/share/zsh/vendor-completions/_qvdesk-cli",
                             "./usr/share/fish/vendor_completions.d/qvdesk-cli.fish"})
        EXPECT_THAT(listing.out, HasSubstr(std::string(path) + "\n")) << listing.out;
    // The DXtrade backend, in the private folder the program loads it from.
    EXPECT_THAT(listing.out, HasSubstr("/qvdesk/libqvdesk-dxtrade.so\n")) << listing.out;

    const std::string root = dir.file("root");
    const ProcessResult extracted = run("/usr/bin/dpkg-deb", {"-x", deb, root});
    ASSERT_EQ(extracted.status, 0) << extracted.err;

    const ProcessResult version = run(root + "/usr/bin/qvdesk-cli", {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_THAT(version.out, testing::StartsWith("qvdesk-cli 0.5.40 ("));
    const ProcessResult help = run(root + "/usr/bin/qvdesk-cli", {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("Quorvel Trader CLI"));
    EXPECT_THAT(help.out, HasSubstr("login"));
    const ProcessResult sim = run(root + "/usr/bin/qvdesk-sim", {"--help"});
    EXPECT_EQ(sim.status, 0) << sim.err;

    // The man pages and the changelog in the package are the ones in the sources, and the
    // changelog names this release.
    const struct {
        const char* packed;
        const char* source;
    } documents[] = {
        {"/usr/share/man/man1/qvdesk-cli.1.gz", "/docs/qvdesk-cli.1"},
        {"/usr/share/man/man1/qvdesk-sim.1.gz", "/docs/qvdesk-sim.1"},
        {"/usr/share/doc/qvdesk-cli/changelog.Debian.gz", "/docs/debian/changelog"},
    };
    for (const auto& document : documents) {
        const ProcessResult same =
            run("/bin/sh", {"-c", "gzip -dc \"$0\" | cmp - \"$1\"", root + document.packed,
                            std::string(QVDESK_SOURCE_DIR) + document.source});
        EXPECT_EQ(same.status, 0) << document.packed << same.out << same.err;
    }
    EXPECT_THAT(qvdesk::test::read_file(QVDESK_SOURCE_DIR "/docs/debian/changelog"),
                testing::StartsWith("qvdesk-cli (0.5.40) "));
}

}  // namespace
