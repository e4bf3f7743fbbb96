#pragma once
// A scratch directory removed (with its contents) when the owner goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace qvdesk::test {

class TempDir {
public:
    // Creates a fresh directory under $TMPDIR (or /tmp). Throws on failure.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // path() / relative, as a string.
    std::string file(std::string_view relative) const;
    // Writes `content` to path() / relative (creating parent folders); returns the full path.
    // Neither the file nor the folders are writable by group or others, whatever the umask.
    std::string write(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// The whole file as text; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `content` to `path`, replacing it, not writable by group or others; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qvdesk::test
