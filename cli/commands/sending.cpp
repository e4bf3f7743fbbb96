#include "commands/sending.hpp"

#include <fcntl.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands/print.hpp"
#include "commands/signals.hpp"
#include "qvdesk/core/terminal.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

// A longer answer to the question is no "y" anyway.
constexpr std::size_t k_max_answer_bytes = 256;

// Exit status of a request that may have reached the broker with no word of its outcome.
constexpr int k_outcome_unknown_status = 3;

// The broker's answer to something that went out. Should standard output not take it (a full
// disk, a closed pipe), it goes to standard error instead and the status still says what
// became of the request: a user told "failed" could send it a second time.
int print_sent(const std::string& answer) {
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    char buffer[256];
    fmt::print(stderr, "Sent, but standard output did not take the broker's answer ({}): {}",
               ::strerror_r(errno, buffer, sizeof buffer), answer);
    // Said already; the front end must not turn it into a failure.
    ::__fpurge(stdout);
    std::clearerr(stdout);
    return 0;
}

// "Outcome unknown: <why>. The <subject> may have been <done>: check with ...".
std::string unknown_line(std::string_view why, std::string_view subject, std::string_view done) {
    const std::string_view check = done == "closed"
                                       ? "`qvdesk-cli positions` and `qvdesk-cli orders`"
                                       : "`qvdesk-cli orders`";
    return fmt::format("Outcome unknown: {}. The {} may have been {}: check with {}.\n", shown(why),
                       shown(subject), done, check);
}

// What became of a request that went out: the broker's answer on standard output, or, when it
// may have reached the broker unanswered, what is known and how to look on standard error.
int print_outcome(const SendOutcome& outcome, std::string_view what, std::string_view done) {
    if (outcome.kind == SendOutcome::Kind::done) return print_sent(shown(outcome.text) + '\n');
    fmt::print(stderr, "{}", unknown_line(outcome.text, subject_of(what, outcome.order_id), done));
    return k_outcome_unknown_status;
}

// While a request is out: a stop signal says that its outcome is unknown (status 3) instead of
// ending the run without a word.
StopReport while_waiting(std::string subject, std::string done) {
    return StopReport(
        [subject = std::move(subject), done = std::move(done)](const char* signal_name) {
            return unknown_line(fmt::format("stopped by {} while waiting for the broker's answer",
                                            signal_name),
                                subject, done);
        },
        k_outcome_unknown_status);
}

// The session's account record for an id, when the state has one.
std::optional<Account> account_record(const AppState& state, std::string_view id) {
    if (state.current_account && state.current_account->id == id) return state.current_account;
    for (const Account& account : state.accounts)
        if (account.id == id) return account;
    return std::nullopt;
}

// Connect applied the guard to the current account; it is applied once more, to the account
// the request goes to, right before anything is sent.
[[nodiscard]] Status guard(const Config& config, const AppState& state,
                           std::string_view account_id) {
    return live_account_guard(config.account.allow_live, account_record(state, account_id));
}

// One line typed on the terminal, read byte by byte so nothing beyond it is consumed.
std::optional<std::string> read_answer(int fd) {
    std::string answer;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return answer.empty() ? std::nullopt : std::optional(answer);
        if (c == '\n') break;
        if (answer.size() < k_max_answer_bytes) answer += c;
    }
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The controlling terminal, whatever standard input and error are.
class Terminal {
public:
    Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Terminal() {
        if (fd_ >= 0) ::close(fd_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

enum class Consent { send, dry_run, refused };

// Shows the summary and decides: --dry-run, --yes, or the answer typed on the terminal.
Consent ask(const std::string& summary, const CommandArgs& args, std::string_view question) {
    if (args.dry_run || args.yes) {
        fmt::print(stderr, "{}", summary);
        if (!args.dry_run) return Consent::send;
        fmt::print(stderr, "Dry run: nothing was sent.\n");
        return Consent::dry_run;
    }
    const Terminal terminal;
    if (!terminal.open()) {
        fmt::print(stderr,
                   "{}Not sent: there is no terminal to ask on, so nobody can confirm. Add --yes "
                   "to send without asking.\n",
                   summary);
        return Consent::refused;
    }
    // A key typed before the summary could be read (while connecting, say) answers nothing.
    ::tcflush(terminal.fd(), TCIFLUSH);
    const bool asked = write_all(terminal.fd(), fmt::format("{}{} [y/N] ", summary, question));
    const std::optional<std::string> answer = asked ? read_answer(terminal.fd()) : std::nullopt;
    if (asked && !answer) write_all(terminal.fd(), "\n");  // end of input: end the question's line
    if (answer && (*answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "YES" ||
                   *answer == "Yes"))
        return Consent::send;
    fmt::print(stderr, "Not sent.\n");
    return Consent::refused;
}

std::string ticket_lines(const OrderTicket& ticket, const AppState& state) {
    std::string lines;
    lines += fmt::format("  Side:            {}\n", ticket.side);
    lines += fmt::format("  Quantity:        {}\n", ticket.quantity);
    lines += fmt::format("  Symbol:          {}\n", shown(ticket.symbol));
    lines += fmt::format("  Type:            {}\n", ticket.order_type);
    lines += fmt::format("  Limit price:     {}\n", ticket.limit_price
                                                        ? fmt::format("{}", *ticket.limit_price)
                                                        : "none (market order)");
    lines += fmt::format("  Time in force:   {}\n", ticket.time_in_force);
    if (ticket.position_effect)
        lines += fmt::format("  Position effect: {}\n", *ticket.position_effect);
    if (ticket.instrument_id)
        lines += fmt::format("  Instrument id:   {}\n", shown(*ticket.instrument_id));
    lines += fmt::format("  Account:         {}\n", account_line(state, ticket.account));
    return lines;
}

}  // namespace

void add_confirmation(CLI::App& sub, CommandArgs& args) {
    sub.add_flag("-y,--yes", args.yes,
                 "Send without asking (needed without a terminal to ask on)");
    sub.add_flag("--dry-run", args.dry_run, "Show what would be sent and send nothing");
}

CLI::Validator not_empty() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "must not be empty" : ""; },
        "", "NOT_EMPTY");
}

int refuse_before_connect(std::string_view text) {
    fmt::print(stderr, "error: {}\n", shown(text));
    return 2;
}

std::optional<int> refuse_unless_offered(bool given, std::string_view option,
                                         const BrokerBackend& backend) {
    if (!given || backend.features.order_options) return std::nullopt;
    return refuse_before_connect(
        fmt::format("{} is not available for {} accounts", option, backend.name));
}

std::string shown(std::string_view text) { return escape_for_terminal(text); }

std::string account_line(const AppState& state, std::string_view id) {
    if (id.empty()) return "? (no current account)";
    const auto account = account_record(state, id);
    return fmt::format("{} ({})", shown(id),
                       account ? account_type(*account) : std::string_view("Live"));
}

std::string subject_of(std::string_view what, const std::optional<std::string>& id) {
    return id ? fmt::format("{} {}", what, *id) : std::string(what);
}

int confirm_and_send(const Request& request, const Invocation& invocation,
                     std::string_view account, const std::function<Result<SendOutcome>()>& send) {
    const AppState& state = invocation.session->state;
    if (auto guarded = guard(*invocation.config, state, account); !guarded)
        return fail(request.failed, guarded.error());
    const Consent consent = ask(request.summary, invocation.args, request.question);
    if (consent != Consent::send) return consent == Consent::dry_run ? 0 : 1;

    const StopReport waiting = while_waiting(request.subject, std::string(request.done));
    auto sent = send();
    if (!sent) return fail(request.failed, sent.error());
    return print_outcome(*sent, request.what, request.done);
}

int send_order(std::string title, const OrderTicket& ticket, const Invocation& invocation,
               std::string_view failed, std::string_view question) {
    BrokerSession& session = *invocation.session;
    BrokerHandle& handle = *session.handle;
    std::string summary = std::move(title) + ticket_lines(ticket, session.state);
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    if (invocation.args.dry_run) {
        auto preview = handle.preview_order(ticket);
        if (!preview) return fail(failed, preview.error());
        summary += fmt::format("  Order body:      {}\n", shown(*preview));
    }
    const Request request{
        .summary = std::move(summary),
        .question = question,
        .failed = failed,
        .subject = "order",
        .what = "order",
        .done = "placed",
    };
    return confirm_and_send(request, invocation, ticket.account,
                            [&] { return handle.place_order(ticket); });
}

}  // namespace qvdesk::cli
