// buy, sell, cancel and close, guarded; search and instrument.
//
// An order goes out only after its summary has been written to standard error and the user
// said "y" on a terminal or gave --yes. A pipe without --yes is refused, --dry-run sends
// nothing, and the live-account guard of connect is checked once more right before sending.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/trading.hpp"
#include "qvdesk/core/terminal.hpp"
#include "render/lookups.hpp"

namespace qvdesk::cli {

namespace {

// A longer answer to the question is no "y" anyway.
constexpr std::size_t k_max_answer_bytes = 256;

std::string shown(std::string_view text) { return escape_for_terminal(text); }

int print_result(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// The broker's answer to an order, cancel or close that went out. Should standard output not
// take it (a full disk, a closed descriptor), it is written to standard error too: the action
// happened, and a user shown only the write failure could send it a second time.
int print_sent(const std::string& answer) {
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    const int code = errno;  // the front end names the write failure from it
    fmt::print(stderr, "Sent, but standard output did not take the broker's answer: {}", answer);
    errno = code;
    return 1;
}

// "<prefix>: <error>" on standard error; status 1.
int fail(std::string_view prefix, const Error& error) {
    fmt::print(stderr, "{}: {}\n", prefix, shown(error.to_string()));
    return 1;
}

// Exit status of a request that may have reached the broker with no word of its outcome.
constexpr int k_outcome_unknown_status = 3;

// What became of a request that went out: the broker's answer on standard output, or, when it
// may have reached the broker unanswered, what is known and how to look on standard error.
int print_outcome(const SendOutcome& outcome, std::string_view what, std::string_view done) {
    if (outcome.kind == SendOutcome::Kind::done) return print_sent(shown(outcome.text) + '\n');
    const std::string subject =
        outcome.order_id ? fmt::format("{} {}", what, shown(*outcome.order_id)) : std::string(what);
    fmt::print(stderr,
               "Outcome unknown: {}. The {} may have been {}: check with `qvdesk-cli orders`.\n",
               shown(outcome.text), subject, done);
    return k_outcome_unknown_status;
}

// The account an action would touch, as the summary shows it.
std::string account_line(const AppState& state) {
    const auto& account = state.current_account;
    if (!account) return "? (no current account)";
    return fmt::format("{} ({})", shown(account->id),
                       account->paperMoney == true ? "Paper" : "Live");
}

// The guard connect applies, once more just before anything is sent: with allow_live = false
// no request may reach an account that is not known to be a paper account.
std::optional<Error> live_account_refusal(const Config& config, const AppState& state) {
    if (config.account.allow_live) return std::nullopt;
    const auto& account = state.current_account;
    if (!account) return Error::live_account_guard("unknown", std::nullopt);
    if (account->paperMoney != true) return Error::live_account_guard(account->id, account->paperMoney);
    return std::nullopt;
}

// One line from standard input, read byte by byte so nothing beyond it is consumed.
std::string read_answer() {
    std::string answer;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
        if (answer.size() < k_max_answer_bytes) answer += c;
    }
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

enum class Consent { send, dry_run, refused };

// Writes the summary, then decides: --dry-run, --yes, a "y" on a terminal, or a refusal.
Consent ask(const std::string& summary, const CommandArgs& args, std::string_view question) {
    fmt::print(stderr, "{}", summary);
    if (args.dry_run) {
        fmt::print(stderr, "Dry run: nothing was sent.\n");
        return Consent::dry_run;
    }
    if (args.yes) return Consent::send;
    if (::isatty(STDIN_FILENO) != 1) {
        fmt::print(stderr,
                   "Not sent: standard input is not a terminal, so nobody can confirm. "
                   "Add --yes to send without asking.\n");
        return Consent::refused;
    }
    fmt::print(stderr, "{} [y/N] ", question);
    std::fflush(stderr);
    const std::string answer = read_answer();
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes")
        return Consent::send;
    fmt::print(stderr, "Not sent.\n");
    return Consent::refused;
}

int consent_status(Consent consent) { return consent == Consent::dry_run ? 0 : 1; }

std::optional<std::string> given(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

int run_order(std::string_view side, const CommandArgs& args, const Config& config,
              BrokerSession& session) {
    // The parser has checked both numbers; read them again rather than trust a second copy.
    const std::optional<double> quantity = parse_finite_number(args.quantity);
    const std::optional<double> limit =
        args.limit.empty() ? std::nullopt : parse_finite_number(args.limit);
    if (!quantity || *quantity <= 0 || (!args.limit.empty() && (!limit || *limit < 0))) {
        fmt::print(stderr, "Order failed: invalid quantity or limit price\n");
        return 2;
    }
    BrokerHandle& handle = *session.handle;
    const OrderTicket ticket{
        .symbol = args.symbol,
        .side = std::string(side),
        .quantity = *quantity,
        .order_type = limit ? "LIMIT" : "MARKET",
        .limit_price = limit,
        .time_in_force = args.tif,
        .instrument_id = given(args.instrument_id),
        .position_effect = given(args.position_effect),
        .account = session.state.current_account_id().value_or(""),
    };

    std::string summary = "Order to send:\n";
    summary += fmt::format("  Side:            {}\n", ticket.side);
    summary += fmt::format("  Quantity:        {}\n", ticket.quantity);
    summary += fmt::format("  Symbol:          {}\n", shown(ticket.symbol));
    summary += fmt::format("  Type:            {}\n", ticket.order_type);
    summary += fmt::format("  Limit price:     {}\n", ticket.limit_price ? fmt::format("{}", *ticket.limit_price) : "none (market order)");
    summary += fmt::format("  Time in force:   {}\n", ticket.time_in_force);
    if (ticket.position_effect)
        summary += fmt::format("  Position effect: {}\n", *ticket.position_effect);
    if (ticket.instrument_id)
        summary += fmt::format("  Instrument id:   {}\n", shown(*ticket.instrument_id));
    summary += fmt::format("  Account:         {}\n", account_line(session.state));
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    if (args.dry_run) {
        auto preview = handle.preview_order(ticket);
        if (!preview) return fail("Order failed", preview.error());
        summary += fmt::format("  Order body:      {}\n", shown(*preview));
    }

    if (auto refusal = live_account_refusal(config, session.state)) return fail("Order failed", *refusal);
    const Consent consent = ask(summary, args, "Send this order?");
    if (consent != Consent::send) return consent_status(consent);

    auto placed = handle.place_order(ticket);
    if (!placed) return fail("Order failed", placed.error());
    return print_outcome(*placed, "order", "placed");
}

int run_cancel(const CommandArgs& args, const Config& config, BrokerSession& session) {
    BrokerHandle& handle = *session.handle;
    std::string summary = "Cancel to send:\n";
    summary += fmt::format("  Order id:        {}\n", shown(args.order_id));
    summary += fmt::format("  Account:         {}\n", account_line(session.state));
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    if (auto refusal = live_account_refusal(config, session.state)) return fail("Cancel failed", *refusal);
    const Consent consent = ask(summary, args, "Cancel this order?");
    if (consent != Consent::send) return consent_status(consent);

    auto cancelled =
        handle.cancel_order(session.state.current_account_id().value_or(""), args.order_id);
    if (!cancelled) return fail("Cancel failed", cancelled.error());
    return print_outcome(*cancelled, "order", "cancelled");
}

// The code of the one open position in `symbol`, as the state of connect holds it.
Result<std::string> position_code_of(const AppState& state, const std::string& symbol) {
    std::vector<std::string> codes;
    for (const Position& p : state.positions) {
        const std::optional<std::string> code =
            p.positionKey ? p.positionKey->positionCode : std::nullopt;
        if (p.symbol == symbol || (!p.symbol && code == symbol)) codes.push_back(code.value_or(symbol));
    }
    if (codes.size() == 1) return codes.front();
    if (codes.empty())
        return std::unexpected(Error::config(fmt::format("No open position in {}", symbol)));
    std::string list;
    for (const auto& code : codes) list += (list.empty() ? "" : ", ") + code;
    return std::unexpected(Error::config(
        fmt::format("{} open positions in {} ({}); choose one with --code", codes.size(), symbol, list)));
}

int run_close(const CommandArgs& args, const Config& config, BrokerSession& session) {
    BrokerHandle& handle = *session.handle;
    std::string code = args.code;
    if (code.empty()) {
        auto found = position_code_of(session.state, args.symbol);
        if (!found) return fail("Close failed", found.error());
        code = *found;
    }
    std::string summary = "Close to send:\n";
    summary += fmt::format("  Symbol:          {}\n", shown(args.symbol));
    summary += fmt::format("  Position code:   {}\n", shown(code));
    summary += fmt::format("  Account:         {}\n", account_line(session.state));
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    if (auto refusal = live_account_refusal(config, session.state)) return fail("Close failed", *refusal);
    const Consent consent = ask(summary, args, "Close this position?");
    if (consent != Consent::send) return consent_status(consent);

    auto closed = handle.close_position(session.state.current_account_id().value_or(""), code,
                                        args.symbol);
    if (!closed) return fail("Close failed", closed.error());
    return print_outcome(*closed, "position", "closed");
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

}  // namespace

int run_watch(const CommandArgs& args, BrokerSession& session, Format format);

bool is_trading_command(Command command) {
    switch (command) {
    case Command::search:
    case Command::instrument:
    case Command::buy:
    case Command::sell:
    case Command::cancel:
    case Command::close:
    case Command::watch:
        return true;
    default:
        return false;
    }
}

int run_trading_command(Command command, const CommandArgs& args, const Config& config,
                        BrokerSession& session, Format format) {
    switch (command) {
    case Command::search: return run_search(args, session, format);
    case Command::instrument: return run_instrument(args, session, format);
    case Command::buy: return run_order("BUY", args, config, session);
    case Command::sell: return run_order("SELL", args, config, session);
    case Command::cancel: return run_cancel(args, config, session);
    case Command::close: return run_close(args, config, session);
    case Command::watch: return run_watch(args, session, format);
    default: return 1;
    }
}

}  // namespace qvdesk::cli
