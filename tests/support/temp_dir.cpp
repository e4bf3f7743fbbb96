/*
 * Gives a test a private scratch directory and file helpers whose results others cannot write to.
 * TempDir::write makes the parent folders, strips their write bits and leaves the file itself to
 * write_file.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qvdesk::test {

namespace {

constexpr auto k_writable_by_others =
    std::filesystem::perms::group_write | std::filesystem::perms::others_write;

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp replaces the X's inside templ itself, so templ holds
// the real name afterwards.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qvdesk-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view relative) const { return (path_ / relative).string(); }

std::string TempDir::write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path target = path_ / relative;
    // New folders get modes that follow the umask. For "a/b/c.txt" the loop below tightens a/b,
    // then a, and stops at path_, which mkdtemp created for the owner only.
    std::filesystem::create_directories(target.parent_path());
    // The client trusts a config only where no one else can write; keep that whatever the umask.
    for (std::filesystem::path folder = target.parent_path(); folder != path_ && folder != "/";
         folder = folder.parent_path())
        std::filesystem::permissions(folder, k_writable_by_others,
                                     std::filesystem::perm_options::remove);
    write_file(target, content);
    return target.string();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inner block closes the stream, which flushes it, before the mode changes. Truncating an
// existing file keeps its old mode, so the bits are removed after each write and not only for new
// files.
void write_file(const std::filesystem::path& path, std::string_view content) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path.string());
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    std::filesystem::permissions(path, k_writable_by_others, std::filesystem::perm_options::remove);
}

}  // namespace qvdesk::test
