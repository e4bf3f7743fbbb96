#include "dxtrade_backend.hpp"

#include "qvdesk/core/file_trust.hpp"
#include "qvdesk/core/progress.hpp"
#include "qvdesk/dxtrade/module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvdesk::cli {

namespace {

// Where the module lies relative to the directory of the executable, in the build tree and
// once installed alike (set by the build).
constexpr const char* k_module_path = QVDESK_DXTRADE_MODULE_RELPATH;

[[nodiscard]] Result<std::string> module_path() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(Error::io(fmt::format(
            "cannot locate the DXtrade backend: /proc/self/exe: {}", error.message())));
    }
    return (exe.parent_path() / k_module_path).lexically_normal().string();
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// dlopen runs a module's constructors at once, so nothing is loaded that another user could have
// put there: the file is opened without following a symlink, it and every folder above it must
// belong to root or the user and be writable by no one else, and the very file checked is loaded
// (through its descriptor), not whatever the path names a moment later.
[[nodiscard]] Result<void*> open_module(const std::string& path) {
    const auto refuse = [&](std::string why) {
        return std::unexpected(Error::io(
            fmt::format("refused to load the DXtrade backend {}: {}", path, why)));
    };
    const auto failed = [&](int code) {
        char buffer[256];
        return std::unexpected(Error::io(fmt::format(
            "cannot load the DXtrade backend: {}: {}", path,
            ::strerror_r(code, buffer, sizeof buffer))));
    };
    const std::filesystem::path file(path);
    const Descriptor folder(
        ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return failed(errno);
    const Descriptor module(
        ::openat(folder.get(), file.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (module.get() < 0) {
        if (errno == ELOOP) return refuse("it is a symbolic link; only the file itself is loaded");
        return failed(errno);
    }
    struct stat info {};
    if (::fstat(module.get(), &info) != 0) return failed(errno);
    if (!S_ISREG(info.st_mode)) return refuse("it is not a regular file");
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(file.parent_path(), ec);
    if (ec) return failed(ec.value());
    if (auto foreign = foreign_write_access(file, real / file.filename(), info)) {
        return refuse(fmt::format("{}, so another user could have put code there. {}",
                                  foreign->problem, foreign->fix));
    }
    void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", module.get()).c_str(),
                            RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        return std::unexpected(Error::io(fmt::format("cannot load the DXtrade backend: {}: {}",
                                                     path, reason ? reason : "unknown error")));
    }
    return handle;
}

[[nodiscard]] Result<const dxtrade::ModuleEntry*> load_module() {
    auto path = module_path();
    if (!path) return std::unexpected(path.error());
    // Never closed: the session's objects run the module's code until the process ends.
    auto opened = open_module(*path);
    if (!opened) return std::unexpected(opened.error());
    void* module = *opened;
    using EntryFn = const dxtrade::ModuleEntry* (*)();
    auto entry_fn = reinterpret_cast<EntryFn>(::dlsym(module, QVDESK_DXTRADE_MODULE_ENTRY));
    const dxtrade::ModuleEntry* entry = entry_fn ? entry_fn() : nullptr;
    if (!entry || !dxtrade::is_complete(*entry, QVDESK_DXTRADE_ABI)) {
        return std::unexpected(Error::io(fmt::format(
            "the DXtrade backend {} does not belong to this build of qvdesk-cli", *path)));
    }
    return entry;
}

}  // namespace

Result<const dxtrade::ModuleEntry*> dxtrade_module() {
    // Loaded once per run.
    static const Result<const dxtrade::ModuleEntry*> entry = load_module();
    return entry;
}

Result<const BrokerBackend*> dxtrade_backend() {
    auto entry = dxtrade_module();
    if (!entry) return std::unexpected(entry.error());
    return (*entry)->backend;
}

Result<BrokerSession> connect_dxtrade(const Config& config) {
    auto entry = dxtrade_module();
    if (!entry) return std::unexpected(entry.error());
    if (progress_line_enabled()) (*entry)->enable_progress_line();
    return (*entry)->backend->connect(config);
}

Result<BrokerSession> connect_dxtrade(const Config& config, const Secret& username,
                                      const Secret& password) {
    auto entry = dxtrade_module();
    if (!entry) return std::unexpected(entry.error());
    if (progress_line_enabled()) (*entry)->enable_progress_line();
    return (*entry)->connect_with(config, username, password);
}

}  // namespace qvdesk::cli
