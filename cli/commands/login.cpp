// login: the DXtrade credentials checked with the platform, then kept in the kernel keyring,
// never in a file.

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/credentials.hpp"
#include "commands/print.hpp"
#include "commands/subcommand.hpp"
#include "session.hpp"
#include "qvdesk/core/keyring.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::cli {

namespace {

// Longer lines are refused rather than read on forever (`qvdesk-cli login < /dev/zero`).
constexpr std::size_t k_max_line_bytes = 4096;

enum class LineRead { line, end, too_long, failed };

// Reads one line from fd byte by byte: no stdio buffer keeps a copy of the secret. The
// newline (and a CR before it) is dropped; a last line without a newline counts.
LineRead read_line(int fd, Secret& out) {
    std::string text;
    // Reserved once, so no reallocation leaves a copy behind.
    text.reserve(k_max_line_bytes + 1);
    LineRead result = LineRead::line;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = LineRead::failed;
            break;
        }
        if (got == 0) {
            if (text.empty()) result = LineRead::end;
            break;
        }
        if (c == '\n') break;
        if (text.size() == k_max_line_bytes) {
            result = LineRead::too_long;
            break;
        }
        text.push_back(c);
    }
    ::explicit_bzero(&c, sizeof c);
    if (result == LineRead::line && !text.empty() && text.back() == '\r') text.pop_back();
    if (result == LineRead::line) {
        out = Secret(std::move(text));
    } else {
        ::explicit_bzero(text.data(), text.capacity());
    }
    return result;
}

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios g_saved_terminal;
volatile sig_atomic_t g_echo_off = 0;

extern "C" void restore_echo_and_reraise(int signal_number) {
    if (g_echo_off != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

constexpr int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns terminal echo off for its lifetime; Ctrl-C in the middle leaves the terminal as it was.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
        struct sigaction action {};
        action.sa_handler = restore_echo_and_reraise;
        ::sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(k_fatal_signals); ++i)
            ::sigaction(k_fatal_signals[i], &action, &previous_[i]);
        struct termios quiet = g_saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_echo_off = 1;
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!active_) restore_handlers();
    }
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
        restore_handlers();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    void restore_handlers() {
        g_echo_off = 0;
        for (std::size_t i = 0; i < std::size(k_fatal_signals); ++i)
            ::sigaction(k_fatal_signals[i], &previous_[i], nullptr);
    }

    bool active_ = false;
    struct sigaction previous_[std::size(k_fatal_signals)] = {};
};

struct Credentials {
    Secret username;
    Secret password;
};

void prompt(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Prompted on a terminal (password without echo), else two lines of standard input. Says
// what is wrong on standard error and returns nullopt when nothing usable came.
std::optional<Credentials> read_credentials() {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    Credentials credentials;
    const struct {
        const char* name;
        const char* prompt;
        Secret* into;
        bool hidden;
    } fields[] = {
        {"user name", "DXtrade user name: ", &credentials.username, false},
        {"password", "DXtrade password: ", &credentials.password, true},
    };
    for (const auto& field : fields) {
        LineRead read = LineRead::failed;
        if (terminal) {
            prompt(field.prompt);
            if (field.hidden) {
                EchoOff echo_off;
                read = read_line(STDIN_FILENO, *field.into);
            } else {
                read = read_line(STDIN_FILENO, *field.into);
            }
        } else {
            read = read_line(STDIN_FILENO, *field.into);
        }
        switch (read) {
        case LineRead::line: break;
        case LineRead::end:
            fmt::print(stderr, "login: no {} given{}\n", field.name,
                       terminal ? "" : " (standard input holds the user name and the password, "
                                       "one line each)");
            return std::nullopt;
        case LineRead::too_long:
            fmt::print(stderr, "login: the {} is longer than {} bytes\n", field.name,
                       k_max_line_bytes);
            return std::nullopt;
        case LineRead::failed: {
            char buffer[256];
            fmt::print(stderr, "login: cannot read the {}: {}\n", field.name,
                       ::strerror_r(errno, buffer, sizeof buffer));
            return std::nullopt;
        }
        }
        if (field.into->empty()) {
            fmt::print(stderr, "login: the {} is empty\n", field.name);
            return std::nullopt;
        }
    }
    return credentials;
}

// What the two entries held before login wrote them; put back when only one of the two could
// be stored, so the keyring never holds half of a new pair.
class EntriesBefore {
public:
    EntriesBefore() {
        for (std::size_t i = 0; i < std::size(k_credential_entries); ++i) {
            // An entry that cannot be read counts as absent, as a missing one does.
            if (auto held = get_entry(k_credential_entries[i]).get_secret(); held && *held)
                held_[i] = std::move(**held);
        }
    }

    [[nodiscard]] Status restore() const {
        for (std::size_t i = 0; i < std::size(k_credential_entries); ++i) {
            const KeyringEntry entry = get_entry(k_credential_entries[i]);
            Status done = held_[i] ? entry.set_password(held_[i]->reveal()) : entry.delete_password();
            if (!done) return done;
        }
        return {};
    }

private:
    std::optional<Secret> held_[std::size(k_credential_entries)];
};

// Holds Ctrl-C, SIGTERM, SIGHUP and SIGQUIT back for its lifetime: the two stores happen
// together or not at all. A signal that came meanwhile acts once it is over.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        ::sigemptyset(&set);
        for (int signal_number : k_fatal_signals) ::sigaddset(&set, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// Both entries, the user name first; when the second fails the first goes back to what it held.
[[nodiscard]] Status store(const Credentials& credentials) {
    const SignalsHeld held;
    const EntriesBefore before;
    const Secret* values[] = {&credentials.username, &credentials.password};
    for (std::size_t i = 0; i < std::size(k_credential_entries); ++i) {
        if (auto stored = get_entry(k_credential_entries[i]).set_password(values[i]->reveal()); !stored) {
            std::string message = fmt::format("Failed to save {} to keyring: {}", k_credential_entries[i],
                                              stored.error().payload());
            if (i > 0) {
                if (auto restored = before.restore(); !restored)
                    message += fmt::format(" (and the user name could not be put back: {})",
                                           restored.error().payload());
            }
            return std::unexpected(Error::config(std::move(message)));
        }
    }
    return {};
}

// Reads the DXtrade user name and password (prompted on a terminal, else two lines of standard
// input), logs in with them and, once the platform took them, stores them in the keyring. Until
// then the keyring is not touched. 0 when confirmed and stored.
int run_login(const Invocation& invocation) {
    const Config& config = *invocation.config;
    if (config.broker.broker_type != BrokerType::dxtrade) {
        fmt::print(stderr,
                   "login: the configured broker is IBKR, which takes no credentials from "
                   "qvdesk-cli (log in to TWS or IB Gateway itself)\n");
        return 1;
    }
    // Asked before anything is typed: such a config may name any server as the platform.
    if (config.untrusted) {
        fmt::print(stderr, "login: {}\n", *config.untrusted);
        return 1;
    }
    std::optional<Credentials> credentials = read_credentials();
    if (!credentials) return 1;

    // The typed values log in from memory; the keyring is written only once the platform has
    // taken them, so an interrupted or refused login leaves the working entries in place.
    std::optional<BrokerSession> session =
        open_session_with(config, credentials->username, credentials->password);
    if (!session) {
        fmt::print(stderr, "login: not confirmed; the keyring entries were left as they were\n");
        return 1;
    }
    if (auto stored = store(*credentials); !stored) {
        fmt::print(stderr, "login: {}\n", stored.error().payload());
        return 1;
    }
    credentials.reset();
    const std::optional<Account>& account = session->state.current_account;
    std::string reached = "no account";
    if (account) {
        // The platform's words, escaped as the reports escape them.
        reached = fmt::format("account {} ({})", escape_for_terminal(account->id),
                              escape_for_terminal(account->accountCode.value_or("?")));
    }
    return print_report(fmt::format("Logged in to {}: {}\n", config.broker.base_url, reached));
}

}  // namespace

extern const Subcommand k_login_command{
    .name = "login",
    .help = "Store the DXtrade user name and password in the kernel keyring and log in",
    .needs = Needs::config,
    .run = run_login,
};

}  // namespace qvdesk::cli
