#include "dxtrade_backend.hpp"

#include "dxtrade/module.hpp"
#include "qvdesk/core/progress.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvdesk::cli {

namespace {

// Where the module lies relative to the directory of the executable, in the build tree and
// once installed alike (set by the build).
constexpr const char* k_module_path = QVDESK_DXTRADE_MODULE_RELPATH;

Result<std::string> module_path() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(Error::io(fmt::format(
            "cannot locate the DXtrade backend: /proc/self/exe: {}", error.message())));
    }
    return (exe.parent_path() / k_module_path).lexically_normal().string();
}

Result<const dxtrade::ModuleEntry*> load_module() {
    auto path = module_path();
    if (!path) return std::unexpected(path.error());
    // Never closed: the session's objects run the module's code until the process ends.
    void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        // dlerror() names the file.
        return std::unexpected(Error::io(fmt::format(
            "cannot load the DXtrade backend: {}",
            reason ? std::string(reason) : *path + ": unknown error")));
    }
    using EntryFn = const dxtrade::ModuleEntry* (*)();
    auto entry_fn = reinterpret_cast<EntryFn>(::dlsym(module, QVDESK_DXTRADE_MODULE_ENTRY));
    const dxtrade::ModuleEntry* entry = entry_fn ? entry_fn() : nullptr;
    if (!entry || std::strcmp(entry->abi, QVDESK_DXTRADE_ABI) != 0 ||
        entry->config_size != sizeof(Config) || entry->session_size != sizeof(BrokerSession) ||
        !entry->enable_progress_line || !entry->backend || !entry->backend->connect ||
        !entry->backend->check_order || !entry->backend->check_order_id ||
        !entry->backend->doctor) {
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

}  // namespace qvdesk::cli
