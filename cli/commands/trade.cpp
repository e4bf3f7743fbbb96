// buy, sell, cancel and close, guarded; search and instrument.
//
// An order goes out only after its summary was shown on the controlling terminal and the user
// typed "y" in answer to the question, or with --yes (the summary then goes to standard error).
// Without a terminal and without --yes it is refused, --dry-run sends nothing, and the
// live-account guard is applied to the account it goes to right before sending. What the
// broker made of it is printed as it is, or as unknown with status 3 when it may have reached
// the broker unanswered.

#include <fcntl.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backends.hpp"
#include "commands/signals.hpp"
#include "commands/trading.hpp"
#include "qvdesk/core/terminal.hpp"
#include "render/lookups.hpp"

namespace qvdesk::cli {

namespace {

// A longer answer to the question is no "y" anyway.
constexpr std::size_t k_max_answer_bytes = 256;

// Exit status of a request that may have reached the broker with no word of its outcome.
constexpr int k_outcome_unknown_status = 3;

std::string shown(std::string_view text) { return escape_for_terminal(text); }

// The broker's words. ConfigError is the kind every IBKR failure carries, and "config error:"
// in front of a rejected order would send the user to the wrong file.
std::string words_of(const Error& error) {
    return error.kind() == ErrorKind::ConfigError ? error.payload() : error.to_string();
}

// "<prefix>: <text>" on standard error; status 1.
int fail_text(std::string_view prefix, std::string_view text) {
    fmt::print(stderr, "{}: {}\n", prefix, shown(text));
    return 1;
}

int fail(std::string_view prefix, const Error& error) { return fail_text(prefix, words_of(error)); }

int print_result(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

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

std::string subject_of(std::string_view what, const std::optional<std::string>& id) {
    return id ? fmt::format("{} {}", what, *id) : std::string(what);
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

// The account an action touches, as the summary shows it.
std::string account_line(const AppState& state, std::string_view id) {
    if (id.empty()) return "? (no current account)";
    const auto account = account_record(state, id);
    return fmt::format("{} ({})", shown(id),
                       account && account->paperMoney == true ? "Paper" : "Live");
}

// Connect applied the guard to the current account; it is applied once more, to the account
// the request goes to, right before anything is sent.
Status guard(const Config& config, const AppState& state, std::string_view account_id) {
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

int consent_status(Consent consent) { return consent == Consent::dry_run ? 0 : 1; }

std::optional<std::string> given(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The order as typed, without its account. The parser has checked both numbers; they are read
// again rather than trusted from a second copy.
std::optional<OrderTicket> typed_ticket(std::string_view side, const CommandArgs& args) {
    const std::optional<double> quantity = parse_finite_number(args.quantity);
    const std::optional<double> limit =
        args.limit.empty() ? std::nullopt : parse_finite_number(args.limit);
    if (!quantity || *quantity <= 0 || (!args.limit.empty() && (!limit || *limit < 0)))
        return std::nullopt;
    return OrderTicket{
        .symbol = args.symbol,
        .side = std::string(side),
        .quantity = *quantity,
        .order_type = limit ? "LIMIT" : "MARKET",
        .limit_price = limit,
        .time_in_force = args.tif,
        .instrument_id = given(args.instrument_id),
        .position_effect = given(args.position_effect),
        .account = {},
    };
}

std::string_view side_of(Command command) { return command == Command::buy ? "BUY" : "SELL"; }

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

// Builds the summary of an order (also a close sent as one), then guards, asks and sends it.
int send_order(std::string title, const OrderTicket& ticket, const CommandArgs& args,
               const Config& config, BrokerSession& session, std::string_view failed,
               std::string_view question) {
    BrokerHandle& handle = *session.handle;
    std::string summary = std::move(title) + ticket_lines(ticket, session.state);
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    if (args.dry_run) {
        auto preview = handle.preview_order(ticket);
        if (!preview) return fail(failed, preview.error());
        summary += fmt::format("  Order body:      {}\n", shown(*preview));
    }
    if (auto guarded = guard(config, session.state, ticket.account); !guarded)
        return fail(failed, guarded.error());
    const Consent consent = ask(summary, args, question);
    if (consent != Consent::send) return consent_status(consent);

    const StopReport waiting = while_waiting("order", "placed");
    auto placed = handle.place_order(ticket);
    if (!placed) return fail(failed, placed.error());
    return print_outcome(*placed, "order", "placed");
}

int run_order(Command command, const CommandArgs& args, const Config& config,
              BrokerSession& session) {
    if (session.account_problem) return fail_text("Order failed", *session.account_problem);
    std::optional<OrderTicket> ticket = typed_ticket(side_of(command), args);
    if (!ticket) {
        fmt::print(stderr, "Order failed: invalid quantity or limit price\n");
        return 2;
    }
    ticket->account = session.state.current_account_id().value_or("");
    return send_order("Order to send:\n", *ticket, args, config, session, "Order failed",
                      "Send this order?");
}

std::optional<std::string> text_of(const std::optional<double>& number) {
    if (!number) return std::nullopt;
    return fmt::format("{}", *number);
}

std::optional<std::string> symbol_of(const Order& order) {
    if (order.instrument) return order.instrument;
    if (order.legs && !order.legs->empty()) return order.legs->front().instrument;
    return std::nullopt;
}

// The summary lines of an order the broker listed; "?" for what it did not say.
std::string order_lines(const Order& order) {
    std::optional<double> price = order.limitPrice;
    if (!price && order.legs && !order.legs->empty()) price = order.legs->front().price;
    const auto line = [](std::string_view name, const std::optional<std::string>& value) {
        return fmt::format("  {:<17}{}\n", fmt::format("{}:", name), shown(value.value_or("?")));
    };
    const bool market = order.type == "MARKET";
    return line("Symbol", symbol_of(order)) + line("Side", order.side) +
           line("Quantity", text_of(order.quantity)) + line("Type", order.type) +
           line("Price", market ? std::optional<std::string>("none (market order)") : text_of(price));
}

// Order ids as typed may differ from the listed ones in form only ("+42" for 42).
bool same_id(std::string_view typed, std::string_view listed) {
    if (typed == listed) return true;
    const auto number = [](std::string_view text) -> std::optional<long long> {
        if (text.starts_with('+')) text.remove_prefix(1);
        long long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    };
    const auto a = number(typed);
    return a && a == number(listed);
}

const Order* find_order(const std::vector<Order>& orders, std::string_view id) {
    for (const Order& order : orders)
        if (order.orderChainId && same_id(id, *order.orderChainId)) return &order;
    for (const Order& order : orders)
        if (order.orderId && same_id(id, *order.orderId)) return &order;
    return nullptr;
}

// What the cancel summary says of the order: from the broker's list of every account's open
// orders, which must hold it in the selected account; else from the orders the session saw at
// connect, when it saw them (the broker then judges the id).
Result<std::string> cancel_details(const BrokerBackend& backend, BrokerSession& session,
                                   const std::string& id, const std::string& account) {
    if (!backend.features.lists_all_orders) {
        const Order* seen = find_order(session.state.orders, id);
        return seen ? order_lines(*seen)
                    : std::string("  Order:           not among the orders seen at connect\n");
    }
    auto orders = session.handle->get_orders();
    if (!orders)
        return std::unexpected(Error::io(
            fmt::format("the open orders could not be listed: {}", words_of(orders.error()))));
    const Order* found = find_order(*orders, id);
    if (!found)
        return std::unexpected(
            Error::config(fmt::format("no open order {} in account {}", id, account)));
    if (found->account && !found->account->empty() && *found->account != account)
        return std::unexpected(Error::config(fmt::format(
            "order {} belongs to account {}, not to the selected account {}", id, *found->account,
            account)));
    return order_lines(*found);
}

int run_cancel(const BrokerBackend& backend, const CommandArgs& args, const Config& config,
               BrokerSession& session) {
    if (session.account_problem) return fail_text("Cancel failed", *session.account_problem);
    BrokerHandle& handle = *session.handle;
    const std::string account = session.state.current_account_id().value_or("");
    auto details = cancel_details(backend, session, args.order_id, account);
    if (!details) return fail("Cancel failed", details.error());
    std::string summary = "Cancel to send:\n";
    summary += fmt::format("  Order id:        {}\n", shown(args.order_id));
    summary += *details;
    summary += fmt::format("  Account:         {}\n", account_line(session.state, account));
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    if (auto guarded = guard(config, session.state, account); !guarded)
        return fail("Cancel failed", guarded.error());
    const Consent consent = ask(summary, args, "Cancel this order?");
    if (consent != Consent::send) return consent_status(consent);

    const StopReport waiting = while_waiting(subject_of("order", args.order_id), "cancelled");
    auto cancelled = handle.cancel_order(account, args.order_id);
    if (!cancelled) return fail("Cancel failed", cancelled.error());
    return print_outcome(*cancelled, "order", "cancelled");
}

// The open positions in `symbol` of the account, as the state of connect holds them.
std::vector<const Position*> positions_in(const AppState& state, const std::string& symbol,
                                          std::string_view account) {
    std::vector<const Position*> out;
    for (const Position& p : state.positions) {
        const std::optional<std::string> code =
            p.positionKey ? p.positionKey->positionCode : std::nullopt;
        const bool mine = !p.accountId || p.accountId->empty() || *p.accountId == account;
        if (mine && (p.symbol == symbol || (!p.symbol && code == symbol))) out.push_back(&p);
    }
    return out;
}

Error no_single_position(const std::string& symbol, const std::vector<std::string>& codes) {
    if (codes.empty()) return Error::config(fmt::format("No open position in {}", symbol));
    return Error::config(fmt::format("{} open positions in {} ({}); choose one with --code",
                                     codes.size(), symbol, fmt::join(codes, ", ")));
}

// A broker with a close request: the position's code is the one of --code, or of the one open
// position in the symbol.
int close_by_request(const CommandArgs& args, const Config& config, BrokerSession& session,
                     const std::string& account) {
    BrokerHandle& handle = *session.handle;
    std::string code = args.code;
    if (code.empty()) {
        std::vector<std::string> codes;
        for (const Position* p : positions_in(session.state, args.symbol, account))
            codes.push_back(p->positionKey && p->positionKey->positionCode
                                ? *p->positionKey->positionCode
                                : args.symbol);
        if (codes.size() != 1) return fail("Close failed", no_single_position(args.symbol, codes));
        code = codes.front();
    }
    std::string summary = "Close to send:\n";
    summary += fmt::format("  Symbol:          {}\n", shown(args.symbol));
    summary += fmt::format("  Position code:   {}\n", shown(code));
    summary += fmt::format("  Account:         {}\n", account_line(session.state, account));
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    if (auto guarded = guard(config, session.state, account); !guarded)
        return fail("Close failed", guarded.error());
    const Consent consent = ask(summary, args, "Close this position?");
    if (consent != Consent::send) return consent_status(consent);

    const std::string subject = "position " + code;
    const StopReport waiting = while_waiting(subject, "closed");
    auto closed = handle.close_position(account, code, args.symbol);
    if (!closed) return fail("Close failed", closed.error());
    return print_outcome(*closed, subject, "closed");
}

// A broker without one: a market order on the other side for the whole position.
int close_by_order(const BrokerBackend& backend, const CommandArgs& args, const Config& config,
                   BrokerSession& session, const std::string& account) {
    const auto held = positions_in(session.state, args.symbol, account);
    std::vector<std::string> codes;
    for (const Position* p : held)
        if (p->quantity && *p->quantity != 0) codes.push_back(args.symbol);
    if (codes.size() != 1) return fail("Close failed", no_single_position(args.symbol, codes));
    const Position& position = **std::find_if(held.begin(), held.end(), [](const Position* p) {
        return p->quantity && *p->quantity != 0;
    });
    const OrderTicket ticket{
        .symbol = args.symbol,
        .side = *position.quantity > 0 ? "SELL" : "BUY",
        .quantity = std::fabs(*position.quantity),
        .order_type = "MARKET",
        .limit_price = std::nullopt,
        .time_in_force = "DAY",
        .instrument_id = std::nullopt,
        .position_effect = std::nullopt,
        .account = account,
    };
    if (auto ok = backend.check_order(ticket); !ok) return fail("Close failed", ok.error());
    return send_order("Close to send, as a market order for the whole position:\n", ticket, args,
                      config, session, "Close failed", "Close this position?");
}

int run_close(const BrokerBackend& backend, const CommandArgs& args, const Config& config,
              BrokerSession& session) {
    if (session.account_problem) return fail_text("Close failed", *session.account_problem);
    const std::string account = session.state.current_account_id().value_or("");
    if (backend.features.close_request) return close_by_request(args, config, session, account);
    return close_by_order(backend, args, config, session, account);
}

int run_search(const CommandArgs& args, BrokerSession& session, Format format) {
    auto found = session.handle->search_symbol(args.query);
    if (!found) return fail("Search failed", found.error());
    return print_result(format == Format::json ? render_search_json(args.query, *found)
                                               : render_search(args.query, *found));
}

int run_instrument(const CommandArgs& args, BrokerSession& session, Format format) {
    auto info = session.handle->get_instrument_info(args.symbol);
    if (!info) return fail("Instrument lookup failed", info.error());
    return print_result(format == Format::json ? render_instrument_json(*info)
                                               : render_instrument(*info));
}

// "error: <text>" before connecting; status 2, as for the parser's own refusals.
int refuse_before_connect(std::string_view text) {
    fmt::print(stderr, "error: {}\n", shown(text));
    return 2;
}

std::optional<int> check_before_connect(Command command, const CommandArgs& args,
                                        const BrokerBackend& backend) {
    const auto offered = [&](bool given, std::string_view option) -> std::optional<int> {
        if (!given || backend.features.order_options) return std::nullopt;
        return refuse_before_connect(
            fmt::format("{} is not available for {} accounts", option, backend.name));
    };
    switch (command) {
    case Command::buy:
    case Command::sell: {
        if (auto refused = offered(!args.instrument_id.empty(), "--instrument-id")) return refused;
        if (auto refused = offered(!args.position_effect.empty(), "--position-effect"))
            return refused;
        const std::optional<OrderTicket> ticket = typed_ticket(side_of(command), args);
        if (!ticket) return refuse_before_connect("invalid quantity or limit price");
        if (auto ok = backend.check_order(*ticket); !ok)
            return refuse_before_connect(words_of(ok.error()));
        return std::nullopt;
    }
    case Command::cancel:
        if (auto ok = backend.check_order_id(args.order_id); !ok)
            return refuse_before_connect(words_of(ok.error()));
        return std::nullopt;
    case Command::close:
        return offered(!args.code.empty(), "--code");
    case Command::watch:
        return prepare_watch(args, backend);
    default:
        return std::nullopt;
    }
}

}  // namespace

bool is_trading_command(Command command) {
    switch (command) {
    case Command::search:
    case Command::instrument:
    case Command::watch:
        return true;
    default:
        return sends_to_broker(command);
    }
}

bool sends_to_broker(Command command) {
    return command == Command::buy || command == Command::sell || command == Command::cancel ||
           command == Command::close;
}

std::optional<int> prepare_before_connect(Command command, const CommandArgs& args,
                                          const Config& config) {
    if (!is_trading_command(command)) return std::nullopt;
    // A backend that cannot be had fails the connect, which says why.
    auto backend = backend_for(config.broker.broker_type);
    if (!backend) return std::nullopt;
    if (auto refused = check_before_connect(command, args, **backend)) return refused;
    if (sends_to_broker(command)) {
        // A closed standard output ends no run that may have sent something: the answer then
        // goes to standard error.
        std::signal(SIGPIPE, SIG_IGN);
        take_stop_signals_on_a_thread();
    }
    return std::nullopt;
}

int run_trading_command(Command command, const CommandArgs& args, const Config& config,
                        BrokerSession& session, Format format) {
    auto backend = backend_for(config.broker.broker_type);
    if (!backend) return fail("Connection failed", backend.error());
    switch (command) {
    case Command::search: return run_search(args, session, format);
    case Command::instrument: return run_instrument(args, session, format);
    case Command::buy:
    case Command::sell: return run_order(command, args, config, session);
    case Command::cancel: return run_cancel(**backend, args, config, session);
    case Command::close: return run_close(**backend, args, config, session);
    case Command::watch: return run_watch(args, config, session, format);
    default: return 1;
    }
}

}  // namespace qvdesk::cli
