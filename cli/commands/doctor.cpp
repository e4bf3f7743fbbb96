// doctor: the config, then the checks only the configured broker's backend can make.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "backends.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/doctor.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::cli {

namespace {

// One line; broker texts shown with their control characters escaped.
std::string line_of(const CheckResult& result) {
    return fmt::format("{:<4} {}: {}\n", result.ok ? "ok" : "FAIL",
                       escape_for_terminal(result.name), escape_for_terminal(result.detail));
}

// The file's path and permissions (whether others may read it is for its owner to judge).
CheckResult file_check(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {true, "config file", path};
    return {true, "config file", fmt::format("{} (mode {:04o})", path, info.st_mode & 07777)};
}

}  // namespace

int run_doctor(const std::optional<std::string>& config_path) {
    int failures = 0;
    // Each line as soon as it is known: a slow check shows where the time goes.
    const CheckSink sink = [&failures](const CheckResult& result) {
        if (!result.ok) ++failures;
        const std::string line = line_of(result);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };

    LoadedConfig loaded = load_config(config_path);
    if (!loaded.config) {
        sink({false, "config file", loaded.config.error().payload()});
    } else {
        sink(file_check(loaded.path));
    }
    if (loaded.config && loaded.unknown_keys.empty()) sink({true, "config keys", "no unknown keys"});
    for (const std::string& note : loaded.unknown_keys) sink({false, "config keys", note});
    if (!loaded.config) return 1;

    const Config& config = *loaded.config;
    auto backend = backend_for(config.broker.broker_type);
    if (!backend) {
        sink({false, "broker_type", backend.error().payload()});
        return 1;
    }
    sink({true, "broker_type", (*backend)->name});
    (*backend)->doctor(config, sink);
    return failures == 0 ? 0 : 1;
}

}  // namespace qvdesk::cli
