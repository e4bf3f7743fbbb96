// Secret-store and credential-migration tests. Each one re-runs itself under
// `unshare --user --map-root-user`, whose user namespace has its own empty user keyring, so
// the real user's entries are never read or changed.

#include "qvdesk/core/keyring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/config_internal.hpp"
#include "qvdesk/core/config.hpp"
#include "support/matchers.hpp"
#include "support/namespaces.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using test::current_test_filter;
using test::self_path;
using test::TempDir;

// What the entry holds; nullopt when there is none. A failure of the store fails the test.
std::optional<std::string> stored(std::string_view name) {
    auto text = get_entry(name).get_password();
    EXPECT_TRUE(text) << text.error().to_string();
    return text ? *text : std::nullopt;
}

TEST(Keyring, StoresReplacesAndDeletesEntries) {
    QVDESK_IN_PRIVATE_KEYRING();
    const KeyringEntry entry = get_entry("username");
    // A missing entry is a value, not an error; the store's words for it stay at hand.
    EXPECT_EQ(stored("username"), std::nullopt);
    auto secret = entry.get_secret();
    ASSERT_TRUE(secret) << secret.error().to_string();
    EXPECT_FALSE(*secret);
    EXPECT_EQ(missing_entry_text(), "Required key not available");

    ASSERT_TRUE(entry.set_password("alice"));
    EXPECT_EQ(stored("username"), "alice");
    secret = entry.get_secret();
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ((*secret)->reveal(), "alice");
    ASSERT_TRUE(entry.set_password(std::string("b\0b \xE2\x82\xAC", 7)));
    EXPECT_EQ(stored("username"), std::string("b\0b \xE2\x82\xAC", 7));
    EXPECT_EQ(stored("password"), std::nullopt);

    ASSERT_TRUE(entry.delete_password());
    EXPECT_EQ(stored("username"), std::nullopt);
    EXPECT_TRUE(entry.delete_password());
}

// A later run starts in a fresh session keyring; it must still read what an earlier run
// stored in the user keyring.
TEST(Keyring, LaterRunInFreshSessionReadsEntry) {
    QVDESK_IN_PRIVATE_KEYRING();
    if (const char* expected = std::getenv("QVDESK_TEST_EXPECT_SECRET")) {
        EXPECT_EQ(stored("password"), std::string(expected));
        return;
    }
    ASSERT_TRUE(get_entry("password").set_password("s3cret"));
    auto later = test::run_process("/usr/bin/keyctl",
                                   {"session", "-", self_path(), current_test_filter()},
                                   {.env = {{"QVDESK_TEST_EXPECT_SECRET", "s3cret"}},
                                    .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(later.status, 0) << later.out << later.err;
    EXPECT_THAT(later.out, HasSubstr("[  PASSED  ] 1 test"));
}

TEST(Secret, NeverPrintsItsText) {
    const Secret secret("hunter2");
    std::ostringstream stream;
    stream << secret;
    EXPECT_EQ(stream.str(), "***");
    EXPECT_EQ(fmt::format("{}|{:>5}", secret, secret), "***|  ***");
    EXPECT_EQ(secret.reveal(), "hunter2");

    Secret moved_from("abc");
    const Secret moved_to(std::move(moved_from));
    EXPECT_EQ(moved_to.reveal(), "abc");
    EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move): wiped on move
}

// load_config, then migrate_credentials, as the command line runs them: the config and what
// reaches standard error (the migration's line with its newline, or nothing).
struct Migrated {
    Result<Config> config;
    std::string err;
};

Migrated load_and_migrate(const std::string& path) {
    LoadedConfig loaded = load_config(path);
    Migrated out{std::move(loaded.config), ""};
    if (out.config) {
        if (auto line = migrate_credentials(*out.config, std::move(loaded.credentials)))
            out.err = *line + "\n";
    }
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(CredentialMigration, MovesBothIntoKeyringAndRewritesFile) {
    QVDESK_IN_PRIVATE_KEYRING();
    TempDir dir;
    // The file is reached through a symlink: the link stays, its target is rewritten.
    const std::string real = dir.write("real/config.toml",
                                       "# my comment\n"
                                       "[broker]\n"
                                       "base_url = \"https://dx.example\"\n"
                                       "username = \"alice\"\n"
                                       "password = \"p@ss \\\"w\\\"\"\n"
                                       "[account]\nid = \"ACC-9\"\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const std::string link = dir.file("config.toml");
    std::filesystem::create_symlink(real, link);

    // Loading alone only reads: nothing stored, nothing written, nothing said.
    const std::string original = test::read_file(real);
    ::testing::internal::CaptureStderr();
    LoadedConfig loaded = load_config(link);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const Result<Config>& config = loaded.config;
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    EXPECT_FALSE(loaded.credentials.empty());
    EXPECT_EQ(stored("username"), std::nullopt);
    EXPECT_EQ(test::read_file(real), original);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(migrate_credentials(*config, std::move(loaded.credentials)), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stored("username"), "alice");
    EXPECT_EQ(stored("password"), "p@ss \"w\"");

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(mode_of(real), 0640u);
    const std::string text = test::read_file(real);
    EXPECT_THAT(text, Not(HasSubstr("username")));
    EXPECT_THAT(text, Not(HasSubstr("password")));
    EXPECT_THAT(text, Not(HasSubstr("alice")));
    EXPECT_THAT(text, HasSubstr("[tui]\nrefresh_ms = 100\n"));
    EXPECT_THAT(text, HasSubstr("allow_live = false"));
    // No leftover temporary file next to it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "real"),
                            std::filesystem::directory_iterator()),
              1);

    const LoadedConfig again = load_config(link);
    ASSERT_TRUE(again.config) << again.config.error().to_string();
    EXPECT_EQ(again.config->broker.base_url, "https://dx.example");
    EXPECT_EQ(again.config->account.id, "ACC-9");
    EXPECT_EQ(again.config->hotkeys, default_hotkeys());
    EXPECT_TRUE(again.credentials.empty());  // nothing left to migrate
}

TEST(CredentialMigration, IncompleteCredentialsStoreNothing) {
    QVDESK_IN_PRIVATE_KEYRING();
    const struct {
        const char* name;
        const char* credentials;
        const char* why;  // in the warning; nullptr: nothing in the clear, no warning
    } cases[] = {
        {"empty password", "username = \"alice\"\npassword = \"\"\n",
         "username is set but password is empty"},
        {"empty username", "username = \"\"\npassword = \"pw\"\n",
         "password is set but username is empty"},
        {"only username", "username = \"alice\"\n", "username is set but password is missing"},
        {"only password", "password = \"pw\"\n", "password is set but username is missing"},
        {"both empty", "username = \"\"\npassword = \"\"\n", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string original =
            std::string("[broker]\nbase_url = \"u\"\n") + row.credentials + "# tail\n";
        const std::string path = dir.write("config.toml", original);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

        auto [config, err] = load_and_migrate(path);
        ASSERT_TRUE(config) << config.error().to_string();
        EXPECT_EQ(err, row.why == nullptr
                           ? ""
                           : "[config] credentials stay in the clear in " + path + ": " + row.why +
                                 ", so neither was moved into the keyring. Set both, or remove "
                                 "them from the file.\n");
        EXPECT_FALSE(config->broker.username);
        EXPECT_FALSE(config->broker.password);
        EXPECT_EQ(stored("username"), std::nullopt);
        EXPECT_EQ(stored("password"), std::nullopt);
        EXPECT_EQ(test::read_file(path), original);
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

// The keyring refuses a 40,000-byte password (a user key holds at most 32,767 bytes): the
// file keeps both, and every run says so without showing either.
TEST(CredentialMigration, KeyringRefusalIsReported) {
    QVDESK_IN_PRIVATE_KEYRING();
    TempDir dir;
    const std::string password(40000, 'x');
    const std::string original =
        "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"" + password + "\"\n";
    const std::string path = dir.write("config.toml", original);

    for (int run = 0; run < 2; ++run) {
        auto [config, err] = load_and_migrate(path);
        ASSERT_TRUE(config) << config.error().to_string();
        EXPECT_THAT(err, MatchesRegex("\\[config\\] credentials stay in the clear in " + path +
                                      ": the keyring did not take them \\(Failed to save password "
                                      "to keyring: [^\n]+\\)\\. Fix that and run again, or remove "
                                      "them from the file\\.\n"));
        EXPECT_THAT(err, Not(HasSubstr("alice")));
        EXPECT_THAT(err, Not(HasSubstr("xxxx")));
        EXPECT_EQ(test::read_file(path), original);
    }
    EXPECT_EQ(stored("password"), std::nullopt);
}

// Between reading the config and rewriting it, the path is made to lead elsewhere. Only the
// file that was read is ever replaced: a flipped symlink leaves its new target alone, and a
// file moved over the one read is not replaced at all.
TEST(CredentialMigration, RewritesOnlyTheFileThatWasRead) {
    QVDESK_IN_PRIVATE_KEYRING();
    const std::string credentials = "[broker]\nbase_url = \"https://dx.example\"\n"
                                    "username = \"alice\"\npassword = \"pw\"\n";
    const std::string other = "export PATH=/usr/bin\n";
    const struct {
        const char* name;
        void (*swap)(const TempDir& dir);
        bool rewritten;  // real/config.toml lost the credentials
    } cases[] = {
        {"the symlink is flipped to another file",
         [](const TempDir& dir) {
             std::filesystem::remove(dir.file("config.toml"));
             std::filesystem::create_symlink(dir.file("bashrc"), dir.file("config.toml"));
         },
         true},
        {"another file is moved over the one read",
         [](const TempDir& dir) {
             std::filesystem::rename(dir.file("bashrc"), dir.file("real/config.toml"));
         },
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string real = dir.write("real/config.toml", credentials);
        const std::string victim = dir.write("bashrc", other);
        const std::string link = dir.file("config.toml");
        std::filesystem::create_symlink(real, link);
        detail::before_rewrite_hook() = [&dir, swap = row.swap] { swap(dir); };

        auto [config, err] = load_and_migrate(link);
        detail::before_rewrite_hook() = nullptr;
        ASSERT_TRUE(config) << config.error().to_string();
        EXPECT_EQ(stored("password"), "pw");
        if (row.rewritten) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(test::read_file(victim), other);
            EXPECT_THAT(test::read_file(real), Not(HasSubstr("alice")));
            EXPECT_THAT(test::read_file(real), HasSubstr("base_url = \"https://dx.example\""));
        } else {
            EXPECT_THAT(err, HasSubstr("the file could not be rewritten (Failed to write " + link +
                                       ": " + link + " is no longer the file that was read"));
            EXPECT_EQ(test::read_file(real), other);
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "real"),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// A config another user could have written may name any server as base_url: its credentials
// are not moved (the keyring keeps what it had), the file stays as it is, and every run says
// why and how to fix it. A sticky folder such as /tmp is fine.
TEST(CredentialMigration, AConfigOthersCanWriteMigratesNothing) {
    QVDESK_IN_PRIVATE_KEYRING();
    const struct {
        const char* name;
        mode_t file_mode;
        mode_t folder_mode;
        const char* culprit;  // under the temp dir; nullptr: trusted
    } cases[] = {
        {"file writable by others", 0602, 0700, "cfg/config.toml"},
        {"folder writable by others", 0600, 0777, "cfg"},
        {"sticky folder writable by all", 0600, 01777, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string original = "[broker]\nbase_url = \"https://dx.example\"\n"
                                     "username = \"alice\"\npassword = \"pw\"\n";
        const std::string path = dir.write("cfg/config.toml", original);
        ASSERT_EQ(::chmod(path.c_str(), row.file_mode), 0);
        ASSERT_EQ(::chmod(dir.file("cfg").c_str(), row.folder_mode), 0);
        ASSERT_TRUE(get_entry("password").delete_password());

        auto [config, err] = load_and_migrate(path);
        ASSERT_TRUE(config) << config.error().to_string();
        if (row.culprit == nullptr) {
            EXPECT_EQ(err, "");
            EXPECT_FALSE(config->untrusted);
            EXPECT_EQ(stored("password"), "pw");
            continue;
        }
        const std::string culprit = dir.file(row.culprit);
        EXPECT_EQ(err, "[config] credentials stay in the clear in " + path + ": " + culprit +
                           " is writable by group or others, so they were not moved into the "
                           "keyring. Run `chmod go-w " + culprit + "` and try again.\n");
        EXPECT_EQ(test::read_file(path), original);
        EXPECT_EQ(stored("password"), std::nullopt);
        ASSERT_TRUE(config->untrusted);
        EXPECT_EQ(*config->untrusted,
                  path + " could have been changed by another user: " + culprit +
                      " is writable by group or others, so no password is sent to the base_url "
                      "it names. Run `chmod go-w " + culprit + "` and try again.");
    }
}

// Mounts `dir` read-only over itself in a mount namespace of this process; undone when dropped.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(std::string dir) : dir_(std::move(dir)) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            problem_ = std::strerror(errno);
        else if (::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                         nullptr) != 0)
            problem_ = std::strerror(errno);
    }
    ~ReadOnlyMount() { (void)::umount2(dir_.c_str(), MNT_DETACH); }
    const std::string& problem() const { return problem_; }

private:
    std::string dir_;
    std::string problem_;
};

// Both stored, but the file cannot be rewritten: the line says they are in the keyring and
// must be removed from the file by hand.
TEST(CredentialMigration, FailedRewriteIsReported) {
    QVDESK_IN_PRIVATE_KEYRING();
    TempDir dir;
    const std::string original =
        "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"hunter2\"\n";
    const std::string path = dir.write("ro/config.toml", original);
    const ReadOnlyMount read_only(dir.file("ro"));
    ASSERT_EQ(read_only.problem(), "");

    auto [config, err] = load_and_migrate(path);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(err, "[config] credentials stay in the clear in " + path +
                       ": they are in the keyring now, but the file could not be rewritten "
                       "(Failed to write " + path + ": create temporary file for " + path +
                       ": Read-only file system). Remove username and password from the file.\n");
    EXPECT_EQ(test::read_file(path), original);
    EXPECT_EQ(stored("username"), "alice");
    EXPECT_EQ(stored("password"), "hunter2");
}

}  // namespace
}  // namespace qvdesk
