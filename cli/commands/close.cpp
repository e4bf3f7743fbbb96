// close: a position, guarded (commands/sending.hpp). A broker with a close request closes it by
// its position code; one without gets a market order on the other side for the whole position.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands/print.hpp"
#include "commands/sending.hpp"

namespace qvdesk::cli {

namespace {

void add_close_options(CLI::App& sub, CommandArgs& args) {
    sub.add_option("SYMBOL", args.symbol, "The symbol of the position")
        ->required()
        ->check(not_empty());
    // An empty value counts as no code at all: check_close and close_by_request both test only for
    // emptiness, so the lookup by symbol then runs.
    sub.add_option("--code", args.code,
                   "DXtrade: the position code (default: the code of the one open position "
                   "in SYMBOL)")
        ->type_name("POSITION_CODE");
    add_confirmation(sub, args);
}

// Runs before there is a session, so it can judge only whether a code was typed, not whether a
// position has it.
std::optional<int> check_close(const CommandArgs& args, const BrokerBackend& backend) {
    return refuse_unless_offered(!args.code.empty(), "--code", backend);
}

// The open positions in `symbol` of the account, as the state of connect holds them.
std::vector<const Position*> positions_in(const AppState& state, const std::string& symbol,
                                          std::string_view account) {
    // The pointers lead into state.positions, so they hold only while that vector is left
    // unchanged.
    std::vector<const Position*> out;
    for (const Position& p : state.positions) {
        const std::optional<std::string> code =
            p.positionKey ? p.positionKey->positionCode : std::nullopt;
        // A position that names no account counts as the selected account's. With an empty
        // `account`, only such positions match.
        const bool mine = !p.accountId || p.accountId->empty() || *p.accountId == account;
        // The position code stands in for the symbol only where the symbol is missing; a position
        // with a different symbol is not matched by its code.
        if (mine && (p.symbol == symbol || (!p.symbol && code == symbol))) out.push_back(&p);
    }
    return out;
}

// For any count but one. Codes A1 and A2 in XYZ give "2 open positions in XYZ (A1, A2); choose one
// with --code"; an empty list gives "No open position in XYZ".
Error no_single_position(const std::string& symbol, const std::vector<std::string>& codes) {
    if (codes.empty()) return Error::config(fmt::format("No open position in {}", symbol));
    return Error::config(fmt::format("{} open positions in {} ({}); choose one with --code",
                                     codes.size(), symbol, fmt::join(codes, ", ")));
}

// A broker with a close request: the position's code is the one of --code, or of the one open
// position in the symbol.
int close_by_request(const Invocation& invocation, const std::string& account) {
    const CommandArgs& args = invocation.args;
    BrokerSession& session = *invocation.session;
    BrokerHandle& handle = *session.handle;
    std::string code = args.code;
    // A typed code skips the lookup: it goes into the request as it stands, without being compared
    // with the positions of the session.
    if (code.empty()) {
        std::vector<std::string> codes;
        // A position without a code is listed under the typed symbol, so a single one can still be
        // closed, with the symbol sent as its code.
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
    const std::string subject = "position " + code;
    const Request request{
        .summary = std::move(summary),
        .question = "Close this position?",
        .failed = "Close failed",
        .subject = subject,
        .what = subject,
        .done = "closed",
    };
    // The lambda holds `account`, `code` and the session's handle by reference, so it must run
    // before this function returns; it cannot be kept for later.
    return confirm_and_send(request, invocation, account,
                            [&] { return handle.close_position(account, code, args.symbol); });
}

// A broker without one: a market order on the other side for the whole position.
int close_by_order(const BrokerBackend& backend, const Invocation& invocation,
                   const std::string& account) {
    const CommandArgs& args = invocation.args;
    std::vector<const Position*> open;
    // Positions with an unknown or zero quantity are dropped, since neither gives a side or a size
    // for the order. A flat row beside one of 5 therefore leaves a single match, not an ambiguous
    // pair.
    for (const Position* p : positions_in(invocation.session->state, args.symbol, account))
        if (p->quantity && *p->quantity != 0) open.push_back(p);
    // Such a broker has no position codes: each one is named by its symbol.
    if (open.size() != 1)
        return fail("Close failed",
                    no_single_position(args.symbol,
                                       std::vector<std::string>(open.size(), args.symbol)));
    // Exactly one position is left, and the filter above has made sure its quantity is present and
    // not zero, which the dereferences below rely on.
    const Position& position = *open.front();
    // The sign of the quantity becomes the side and the order carries the size alone: 5 gives SELL
    // 5, -3 gives BUY 3.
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
    // The ticket can be checked only now, because its side and quantity come from the connected
    // session. A refusal ends the command before the user is asked to confirm.
    if (auto ok = backend.check_order(ticket); !ok) return fail("Close failed", ok.error());
    return send_order("Close to send, as a market order for the whole position:\n", ticket,
                      invocation, "Close failed", "Close this position?");
}

// An account problem stops the command first, before a position is looked up or a request built
// for the wrong account.
int run_close(const Invocation& invocation) {
    BrokerSession& session = *invocation.session;
    if (session.account_problem) return fail_text("Close failed", *session.account_problem);
    const std::string account = session.state.current_account_id().value_or("");
    if (invocation.backend->features.close_request) return close_by_request(invocation, account);
    return close_by_order(*invocation.backend, invocation, account);
}

}  // namespace

// The `extern` matters: a const object at namespace scope is otherwise local to its file, and the
// command could not be referred to from outside.
extern const Subcommand k_close_command{
    .name = "close",
    .help = "Close a position (asks first; --yes, --dry-run)",
    .needs = Needs::connect,
    .sends = true,
    .add_options = add_close_options,
    .before_connect = check_close,
    .run = run_close,
};

}  // namespace qvdesk::cli
