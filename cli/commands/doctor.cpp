// doctor: the config, then the checks only the configured broker's backend can make.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "backends.hpp"
#include "commands/print.hpp"
#include "commands/subcommand.hpp"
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

// Checks the config, the way to the broker and the login, one "ok" or "FAIL" line each on
// standard output, and never shows a secret. Loads the config itself (the given path, else the
// default one), so a broken config is a failed check. 0 when every check passed, else 1.
int run_doctor(const Invocation& invocation) {
    int failures = 0;
    // Each line as soon as it is known: a slow check shows where the time goes.
    const CheckSink sink = [&failures](const CheckResult& result) {
        if (!result.ok) ++failures;
        print_report(line_of(result));
    };

    LoadedConfig loaded = load_config(invocation.config_path);
    if (loaded.config) {
        if (auto kept = migrate_credentials(*loaded.config, std::move(loaded.credentials)))
            fmt::print(stderr, "{}\n", *kept);
    }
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

}  // namespace

extern const Subcommand k_doctor_command{
    .name = "doctor",
    .help = "Check the config, the connection to the broker and the login, one line each",
    .needs = Needs::nothing,
    .run = run_doctor,
};

}  // namespace qvdesk::cli
