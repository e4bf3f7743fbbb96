#include "app.hpp"

#include "backends.hpp"
#include "commands/signals.hpp"
#include "commands/table.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/nearest_name.hpp"
#include "qvdesk/core/progress.hpp"
#include "qvdesk/core/terminal.hpp"
#include "qvdesk_version.hpp"
#include "session.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvdesk::cli {

namespace {

constexpr const char* k_program = "qvdesk-cli";
constexpr int k_usage_status = 2;

constexpr const char* k_format_help = "Report format: text (the default) or json";
constexpr const char* k_client_id_help =
    "IBKR: the TWS API client id for this run (default: client_id of the config)";
constexpr const char* k_report_format_help = "Report format: text (the default), json or csv";
constexpr const char* k_wide_help =
    "Text report with every column: ids, account, filled, full-precision prices, time";

constexpr const char* k_exit_statuses =
    "Exit status: 0 done; 1 failed (an order, cancel or close: refused or not sent); 2 command\n"
    "line rejected; 3 an order, cancel or close was sent, outcome unknown (look with\n"
    "`qvdesk-cli orders`).";

// The parsed command line.
struct Parsed {
    std::optional<std::string> config_path;
    const Subcommand* subcommand = nullptr;
    Format format = Format::text;
    bool wide = false;
    CommandArgs args;
    std::optional<std::int32_t> client_id;  // --client-id
};

class Parser {
public:
    Parser() : app_("Quorvel Trader CLI", k_program) {
        app_.set_version_flag("-V,--version", fmt::format("{} {}", k_program, version_text()));
        app_.add_option("-c,--config", config_path_, "Path to config file")->type_name("CONFIG");
        // At most one here; a missing one is reported by parse() itself, since CLI11's own
        // check would hide an unknown option behind "A subcommand is required".
        app_.require_subcommand(0, 1);
        app_.footer(k_exit_statuses);
        for (const Subcommand* row : subcommands()) {
            const Subcommand& info = *row;
            CLI::App* sub = app_.add_subcommand(info.name, info.help);
            if (info.sends) sub->footer(k_exit_statuses);
            // Any letter case: the value is kept as the member it matched.
            if (info.formats == Formats::text_json) {
                sub->add_option("--format", format_, k_format_help)
                    ->type_name("FORMAT")
                    ->transform(CLI::IsMember({"text", "json"}, CLI::ignore_case));
            } else if (info.formats == Formats::text_json_csv) {
                sub->add_option("--format", format_, k_report_format_help)
                    ->type_name("FORMAT")
                    ->transform(CLI::IsMember({"text", "json", "csv"}, CLI::ignore_case));
            }
            if (info.needs >= Needs::connect) {
                // Every subcommand that connects may need its own id beside another session.
                client_id_options_.push_back(
                    sub->add_option("--client-id", client_id_, k_client_id_help)
                        ->type_name("ID")
                        ->check(CLI::Range(0, std::numeric_limits<std::int32_t>::max())));
            }
            if (info.wide) sub->add_flag("--wide", wide_, k_wide_help);
            if (info.add_options) info.add_options(*sub, args_);
            subcommands_.emplace_back(sub, row);
        }
        help_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand");
        help_->add_option("subcommand", help_topic_, "The subcommand to describe")
            ->check(CLI::IsMember(subcommand_names()));
    }

    // The command to run, or the exit status when parsing ended the run (help, version,
    // rejection). Writes help and version to `out`, rejections to `err`.
    std::variant<Parsed, int> parse(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err) {
        if (argc <= 1) {
            err << top_help();
            return k_usage_status;
        }
        try {
            app_.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            out << app_.help();
            return 0;
        } catch (const CLI::CallForAllHelp&) {
            out << app_.help("", CLI::AppFormatMode::All);
            return 0;
        } catch (const CLI::CallForVersion& version) {
            out << version.what() << '\n';
            return 0;
        } catch (const CLI::ParseError& error) {
            // The usage of the subcommand the line names, where it names one: what it takes.
            const CLI::App* named = nullptr;
            if (const int at = subcommand_at(argc, argv); at != 0) {
                for (const auto& [sub, info] : subcommands_)
                    if (argv[at] == std::string_view(info->name)) named = sub;
            }
            return reject(explain(error, argc, argv), err, named);
        }
        if (help_->parsed()) {
            out << (help_topic_.empty()
                        ? top_help()
                        : app_.get_formatter()->make_help(app_.get_subcommand(help_topic_),
                                                          fmt::format("{} {}", k_program, help_topic_),
                                                          CLI::AppFormatMode::Normal));
            return 0;
        }
        for (const auto& [sub, info] : subcommands_) {
            if (sub->parsed()) {
                const Format format = format_ == "json"  ? Format::json
                                      : format_ == "csv" ? Format::csv
                                                         : Format::text;
                Parsed parsed{config_path_, info, format, wide_, args_, {}};
                for (const CLI::Option* option : client_id_options_) {
                    if (option->count() > 0) parsed.client_id = client_id_;
                }
                return parsed;
            }
        }
        return reject("A subcommand is required", err);
    }

private:
    // After parsing, app_.help() describes the chosen subcommand; this is always the top level.
    std::string top_help() const {
        return app_.get_formatter()->make_help(&app_, k_program, CLI::AppFormatMode::Normal);
    }

    // `sub`: the subcommand whose usage is shown; the program's when null.
    int reject(std::string_view message, std::ostream& err, const CLI::App* sub = nullptr) const {
        err << "error: " << message << '\n'
            << (sub ? CLI::Formatter().make_usage(sub, fmt::format("{} {}", k_program,
                                                                   sub->get_name()))
                    : CLI::Formatter().make_usage(&app_, k_program))
            << "Run with --help for more information.\n";
        return k_usage_status;
    }

    // The index of the word that names the subcommand: the first one after the -c option, if
    // any; 0 when another option comes first (or no word at all).
    static int subcommand_at(int argc, const char* const* argv) {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "-c" || arg == "--config") {
                ++i;
                continue;
            }
            if (arg.starts_with("--config=")) continue;
            return arg.starts_with("-") ? 0 : i;
        }
        return 0;
    }

    // CLI11's message, or a plainer one for the two slips a new user makes: -c written after
    // the subcommand, and a mistyped subcommand.
    std::string explain(const CLI::ParseError& error, int argc, const char* const* argv) const {
        // After an option other than -c, CLI11's own message says it best.
        const int sub_at = subcommand_at(argc, argv);
        if (sub_at == 0) return error.what();
        const std::string_view word = argv[sub_at];
        std::vector<std::string> names = subcommand_names();
        names.emplace_back("help");
        if (std::find(names.begin(), names.end(), word) == names.end()) {
            const std::vector<std::string_view> views(names.begin(), names.end());
            if (auto near = nearest_name(word, views))
                return fmt::format("unknown subcommand '{}'; did you mean '{}'?", word, *near);
            return fmt::format("unknown subcommand '{}'", word);
        }
        for (int i = sub_at + 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            const bool config = arg == "-c" || arg == "--config" || arg.starts_with("--config=");
            if (!config) continue;
            // The same command line with the option moved to its place.
            std::vector<std::string> words{k_program};
            const bool has_value = (arg == "-c" || arg == "--config") && i + 1 < argc;
            words.push_back(shell_word(arg));
            if (has_value) words.push_back(shell_word(argv[i + 1]));
            for (int k = 1; k < argc; ++k) {
                if (k == i || (has_value && k == i + 1)) continue;
                words.push_back(shell_word(argv[k]));
            }
            return fmt::format("{} goes before the subcommand: {}",
                               arg.starts_with("--") ? "--config" : "-c", fmt::join(words, " "));
        }
        return error.what();
    }

    // A word as a shell would need it written.
    static std::string shell_word(std::string_view word) {
        const bool plain = !word.empty() && word.find_first_not_of(
                                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789-_./=:,+@%") == std::string_view::npos;
        if (plain) return std::string(word);
        std::string out = "'";
        for (const char c : word) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        return out + "'";
    }

    std::vector<std::string> subcommand_names() const {
        std::vector<std::string> names;
        for (const Subcommand* row : subcommands()) names.emplace_back(row->name);
        return names;
    }

    CLI::App app_;
    std::optional<std::string> config_path_;
    std::string format_ = "text";
    std::int32_t client_id_ = 0;
    std::vector<CLI::Option*> client_id_options_;
    bool wide_ = false;
    CommandArgs args_;
    std::vector<std::pair<CLI::App*, const Subcommand*>> subcommands_;
    CLI::App* help_ = nullptr;
    std::string help_topic_;
};

// A report or help text that did not arrive must not end in success: check what standard
// output made of everything written to it (full disk, /dev/full, closed descriptor).
int settle_output(int status) {
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    // A failed write earlier on leaves its errno; nothing else ran since.
    const int code = errno;
    if (flushed && std::ferror(stdout) == 0 && std::cout.good()) return status;
    char buffer[256];
    fmt::print(stderr, "Failed to write standard output: {}\n",
               code != 0 ? ::strerror_r(code, buffer, sizeof buffer) : "unknown error");
    return 1;
}

// What must be refused before anything connects, by the row's own check once the broker is
// known; for a subcommand that sends, also the signal handling, which must be in place before
// any thread starts. The status to exit with, or nullopt: go on.
std::optional<int> prepare_before_connect(const Subcommand& subcommand, const CommandArgs& args,
                                          const BrokerBackend* backend) {
    // A backend that cannot be had fails the connect, which says why.
    if (!backend) return std::nullopt;
    if (subcommand.before_connect) {
        if (auto refused = subcommand.before_connect(args, *backend)) return refused;
    }
    if (subcommand.sends) {
        // A closed standard output ends no run that may have sent something: the answer then
        // goes to standard error.
        std::signal(SIGPIPE, SIG_IGN);
        take_stop_signals_on_a_thread();
    }
    return std::nullopt;
}

// The status line of long waits is for a person watching a terminal; scripts, logs and pipes
// see only the lines they always saw.
void show_progress_on_a_terminal() {
    const char* term = std::getenv("TERM");
    if (::isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb"))
        enable_progress_line();
}

int run_parsed(const Parsed& parsed) {
    const Subcommand& subcommand = *parsed.subcommand;
    Invocation invocation{parsed.args, parsed.config_path, parsed.format, parsed.wide};
    if (subcommand.needs == Needs::nothing) return settle_output(subcommand.run(invocation));
    LoadedConfig loaded = load_config(parsed.config_path);
    // Credentials in the file move into the keyring now, before anything could send them; what
    // stays in the clear is said before the unknown keys.
    if (loaded.config) {
        if (auto kept = migrate_credentials(*loaded.config, std::move(loaded.credentials)))
            fmt::print(stderr, "{}\n", *kept);
    }
    for (const std::string& note : loaded.unknown_keys)
        write_diagnostic_line(fmt::format("[config] {}", note));
    Result<Config>& config = loaded.config;
    if (!config) {
        fmt::print(stderr, "Error loading config: {}\n", config.error().to_string());
        return 1;
    }
    if (parsed.client_id) {
        if (config->broker.broker_type != BrokerType::ibkr) {
            fmt::print(stderr, "error: --client-id applies to IBKR accounts only\n");
            return k_usage_status;
        }
        config->broker.client_id = *parsed.client_id;
    }
    invocation.config = &*config;
    if (subcommand.needs >= Needs::connect) {
        if (auto backend = backend_for(config->broker.broker_type)) invocation.backend = *backend;
    }
    // Before any thread starts: watch takes its signals on a thread of its own.
    if (auto refused = prepare_before_connect(subcommand, parsed.args, invocation.backend))
        return *refused;
    show_progress_on_a_terminal();
    if (subcommand.needs == Needs::config) return settle_output(subcommand.run(invocation));
    auto session = open_session(*config);
    if (!session) return 1;
    // Trading refuses on its own; everything else goes on with the account the session has.
    if (session->account_problem && !subcommand.sends)
        fmt::print(stderr, "Warning: {}\n", escape_for_terminal(*session->account_problem));
    // Only a body that streams may start the stream; for the others it waits to be dropped
    // unstarted.
    std::unique_ptr<BrokerStreamer> unstarted;
    if (subcommand.needs != Needs::stream) unstarted = std::move(session->streamer);
    invocation.session = &*session;
    // Before the session goes: its teardown may change errno.
    const int status = settle_output(subcommand.run(invocation));
    // State, handle, streamer: the order the session is released in.
    session->state = AppState{};
    session->handle.reset();
    session->streamer.reset();
    unstarted.reset();
    return status;
}

}  // namespace

std::string version_text() { return QVDESK_VERSION_TEXT; }

int run(int argc, const char* const* argv) {
    try {
        Parser parser;
        auto parsed = parser.parse(argc, argv, std::cout, std::cerr);
        if (const int* status = std::get_if<int>(&parsed)) return settle_output(*status);
        return run_parsed(std::get<Parsed>(parsed));
    } catch (const std::exception& error) {
        std::fflush(stdout);
        fmt::print(stderr, "{}: unexpected error: {}\n", k_program, error.what());
    } catch (...) {
        std::fflush(stdout);
        fmt::print(stderr, "{}: unexpected error\n", k_program);
    }
    return 1;
}

}  // namespace qvdesk::cli
