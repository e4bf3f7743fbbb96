#pragma once
// Whether someone other than the user and root could have changed a file, the rule ssh applies
// to its own files: asked of the config before it is trusted with secrets, and of the DXtrade
// module before the program loads its code.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qvdesk {

struct ForeignAccess {
    std::string problem;  // "/home/a/cfg is writable by group or others"
    std::string fix;      // "Run `chmod go-w /home/a/cfg` and try again."
};

// What lets another user change the file, or nullopt when only the user and root can. `file`
// is the status of the file as it was opened; `written` is its path as given, `real` the same
// with every symlink resolved. The file and every folder above it, on both ways, must belong to
// root or the user and be writable by neither group nor others. Two exceptions: a sticky folder
// (like /tmp), where others cannot move or remove what is ours, and group write for the user's
// private group (named as the user, the user's primary group, no other member).
std::optional<ForeignAccess> foreign_write_access(const std::filesystem::path& written,
                                                  const std::filesystem::path& real,
                                                  const struct stat& file);

}  // namespace qvdesk
