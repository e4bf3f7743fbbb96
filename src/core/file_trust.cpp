#include "qvdesk/core/file_trust.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qvdesk {

namespace {

namespace fs = std::filesystem;

// The user's own group (named as the user, the user's primary group, no other member), as
// systems with a group per user give every file: writable by it is writable by the user alone.
// Debian's ssh accepts group write for such a group.
bool is_private_group(gid_t gid, uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd user{};
    passwd* found_user = nullptr;
    if (::getpwuid_r(uid, &user, buffer.data(), buffer.size(), &found_user) != 0 ||
        found_user == nullptr || user.pw_gid != gid)
        return false;
    const std::string name = user.pw_name;
    size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> group_buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    group entry{};
    group* found_group = nullptr;
    // A group with many members needs more room than the system suggests.
    int code = 0;
    while ((code = ::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(),
                                &found_group)) == ERANGE &&
           group_buffer.size() < (1u << 22))
        group_buffer.resize(group_buffer.size() * 2);
    if (code != 0 || found_group == nullptr || name != entry.gr_name) return false;
    for (char** member = entry.gr_mem; *member != nullptr; ++member)
        if (name != *member) return false;
    return true;
}

std::optional<ForeignAccess> check(const fs::path& path, const struct stat& info, bool folder) {
    const uid_t me = ::geteuid();
    if (info.st_uid != 0 && info.st_uid != me) {
        return ForeignAccess{
            fmt::format("{} belongs to another user (uid {})", path.string(), info.st_uid),
            "Use a file of your own in a folder of your own."};
    }
    const bool sticky = folder && (info.st_mode & S_ISVTX) != 0;
    const bool group_is_mine = (info.st_mode & S_IWOTH) == 0 && is_private_group(info.st_gid, me);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky && !group_is_mine) {
        return ForeignAccess{fmt::format("{} is writable by group or others", path.string()),
                             fmt::format("Run `chmod go-w {}` and try again.", path.string())};
    }
    return std::nullopt;
}

// Every folder above `file`, from the root down, as the kernel resolves each prefix.
std::optional<ForeignAccess> check_folders(const fs::path& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    if (ec) return std::nullopt;  // the file was opened; a folder that vanished since is moot
    fs::path prefix;
    for (const fs::path& part : absolute.parent_path()) {
        prefix /= part;
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) continue;
        if (auto problem = check(prefix, info, true)) return problem;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ForeignAccess> foreign_write_access(const fs::path& written, const fs::path& real,
                                                  const struct stat& file) {
    if (auto problem = check(real, file, false)) return problem;
    if (auto problem = check_folders(written)) return problem;
    return check_folders(real);
}

}  // namespace qvdesk
