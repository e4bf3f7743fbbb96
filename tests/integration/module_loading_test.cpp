// A copy of qvdesk-cli loads its DXtrade backend from lib/qvdesk/ beside it. Loading a module runs
// its constructors at once, so a module that another user could have placed there (or a symlink
// to one) is refused before it is loaded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "dxtrade/loopback_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each row of a table builds its own install tree in a temp dir, runs the copied CLI there with
// `status`, and judges from its stderr and a marker file whether the backend was loaded. Folders
// are set to 0755 and a foreign module is put in place first; `arrange` runs last, so its change
// is what sets the row apart. Every run exits with status 1, because the config names a port
// nobody listens on any more. Only the message tells a refusal from a loaded backend that could
// not connect.
struct Layout {
    fs::path program;  // bin/qvdesk-cli
    fs::path module;   // where it looks for the backend
};

TEST(ModuleLoading, OnlyAModuleNoOtherUserCouldHavePlacedIsLoaded) {
    const bool root = ::geteuid() == 0;
    int closed_port = 0;
    {
        // The inner block destroys the server before the first run, so its port number is known
        // but closed, and a loaded backend fails at connecting.
        test::LoopbackServer gone([](test::Conn&) {});
        closed_port = gone.port();
    }
    const auto place = [](const fs::path& from, const fs::path& to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms(0755));
    };
    const struct {
        const char* name;
        bool runs;  // a group of others needs root (chown) to set up
        std::function<void(const Layout&)> arrange;  // a foreign module is in place already
        const char* culprit;  // relative to the temp dir; nullptr: our module, loaded
    } cases[] = {
        {"folder writable by another group", root,
         [](const Layout& at) {
             // A uid of -1 leaves the owner unchanged, so the folder differs only in its group
             // and, next, in that group's write bit.
             EXPECT_EQ(::chown(at.module.parent_path().c_str(), static_cast<uid_t>(-1), 4242),
                       0);
             fs::permissions(at.module.parent_path(), fs::perms(0775));
         },
         "lib/qvdesk"},
        {"a folder above it writable by others", true,
         [](const Layout& at) {
             fs::permissions(at.module.parent_path().parent_path(), fs::perms(0757));
         },
         "lib"},
        {"the module writable by others", true,
         [](const Layout& at) { fs::permissions(at.module, fs::perms(0757)); }, "module"},
        {"the module a symlink", true,
         [&](const Layout& at) {
             // The real file stays in the same private folder with mode 0755, which leaves the
             // link itself as the only ground for refusal.
             const fs::path elsewhere = at.module.parent_path() / "elsewhere.so";
             fs::rename(at.module, elsewhere);
             fs::create_symlink(elsewhere, at.module);
         },
         "symlink"},
        {"our module in private folders", true,
         [&](const Layout& at) { place(QVDESK_DXTRADE_MODULE_PATH, at.module); }, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Passes over one row only; GTEST_SKIP here would end the test and lose the rows after it.
        if (!row.runs) continue;
        test::TempDir dir;
        // Folding any `..` as text works before the folders exist, and gives the loop below a path
        // that really climbs to the temp dir.
        const Layout at{dir.path() / "bin" / "qvdesk-cli",
                        (dir.path() / "bin" / QVDESK_DXTRADE_MODULE_RELPATH).lexically_normal()};
        fs::create_directories(at.program.parent_path());
        fs::create_directories(at.module.parent_path());
        // create_directories follows the umask, so a umask of 002 would leave group-writable
        // folders and fail rows for the wrong reason.
        for (fs::path folder = at.module.parent_path(); folder != dir.path();
             folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
        place(QVDESK_CLI_PATH, at.program);
        place(QVDESK_FOREIGN_MODULE_PATH, at.module);
        row.arrange(at);
        const std::string config = dir.write(
            "dx.toml", fmt::format("[broker]\nbase_url = \"http://127.0.0.1:{}\"\n", closed_port));
        const std::string marker = dir.file("constructor-ran");

        test::ProcessOptions options;
        options.env["QVDESK_TEST_MARKER"] = marker;
        options.env["HOME"] = dir.path().string();
        const auto result = test::run_process(at.program.string(), {"-c", config, "status"}, options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_FALSE(fs::exists(marker)) << "a module's code ran before the checks";
        if (row.culprit == nullptr) {
            EXPECT_THAT(result.err, HasSubstr("Connection failed: HTTP error: Failed to connect"));
            continue;
        }
        const std::string refused = "Connection failed: IO error: refused to load the DXtrade "
                                    "backend " + at.module.string() + ": ";
        if (std::string_view(row.culprit) == "symlink") {
            EXPECT_EQ(result.err,
                      refused + "it is a symbolic link; only the file itself is loaded\n");
            continue;
        }
        // The message names the culprit by its resolved path, while the prefix above keeps the
        // module path as built. The two differ if the temp dir is itself reached through a link.
        const std::string culprit = std::string_view(row.culprit) == "module"
                                        ? fs::canonical(at.module).string()
                                        : fs::canonical(dir.file(row.culprit)).string();
        EXPECT_EQ(result.err, refused + culprit +
                                  " is writable by group or others, so another user could have "
                                  "put code there. Run `chmod go-w " + culprit +
                                  "` and try again.\n");
    }
}

}  // namespace
}  // namespace qvdesk
