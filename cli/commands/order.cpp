// buy and sell: an order for a symbol, market or limit, guarded (commands/sending.hpp). Every
// number is checked by the parser, so a bad one ends the run with status 2 before anything
// loads or connects, and checked again by the broker's rules before connecting.

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands/print.hpp"
#include "commands/sending.hpp"

namespace qvdesk::cli {

namespace {

// The whole text as one finite decimal number, or nothing ("1e3" is fine, "5x", "nan", "inf"
// and "0x10" are not).
std::optional<double> finite_number(std::string_view text) {
    // from_chars takes no leading blanks and no plus sign, so " 5" and "+5" come back as nothing.
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Each test catches a different input: "abc" sets ec, "5x" stops with ptr short of the end,
    // and "inf" parses in full but is not finite.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// In CLI11 a validator's returned text is the error and an empty string means accepted. The number
// itself is thrown away here; args.quantity keeps the typed text.
CLI::Validator quantity_check() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto value = finite_number(text);
            if (!value || *value <= 0) return "quantity must be a finite number above zero: " + text;
            return {};
        },
        "", "QUANTITY");
}

CLI::Validator price_check() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto value = finite_number(text);
            // Zero passes here, unlike for a quantity, so only negative or unreadable prices are
            // turned down.
            if (!value || *value < 0) return "limit price must be a finite number, zero or above: " + text;
            return {};
        },
        "", "PRICE");
}

void add_order_options(CLI::App& sub, CommandArgs& args) {
    sub.add_option("SYMBOL", args.symbol, "The symbol to trade")->required()->check(not_empty());
    sub.add_option("QTY", args.quantity, "How many (a number above zero)")
        ->required()
        ->check(quantity_check());
    sub.add_option("--limit", args.limit, "Limit price: a limit order (a market order without)")
        ->type_name("PRICE")
        ->check(price_check());
    // A transform rather than a check, because IsMember with ignore_case rewrites the value to the
    // listed spelling: "gtc" is stored as "GTC", and that is what the ticket carries.
    sub.add_option("--tif", args.tif, "Time in force (default DAY)")
        ->type_name("TIF")
        ->transform(CLI::IsMember({"DAY", "GTC", "IOC"}, CLI::ignore_case));
    sub.add_option("--instrument-id", args.instrument_id, "DXtrade: the instrument's id")
        ->type_name("ID");
    // No ignore_case here, so "opening" is rejected and the stored text is exactly one of the two
    // words.
    sub.add_option("--position-effect", args.position_effect,
                   "DXtrade: whether the order opens or closes a position")
        ->type_name("EFFECT")
        ->check(CLI::IsMember({"OPENING", "CLOSING"}));
    add_confirmation(sub, args);
}

// An option left out stays an empty string in CommandArgs; this turns it into an absent value, so
// the ticket can tell the two apart.
std::optional<std::string> given(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The order as typed, without its account. The parser has checked both numbers; they are read
// again rather than trusted from a second copy.
std::optional<OrderTicket> typed_ticket(std::string_view side, const CommandArgs& args) {
    const std::optional<double> quantity = finite_number(args.quantity);
    const std::optional<double> limit =
        args.limit.empty() ? std::nullopt : finite_number(args.limit);
    // An empty limit means a market order, but a limit that was typed and does not parse must
    // yield no ticket. Without the args.limit.empty() test it would look the same as no limit and
    // go out as a market order.
    if (!quantity || *quantity <= 0 || (!args.limit.empty() && (!limit || *limit < 0)))
        return std::nullopt;
    // The type follows from whether a limit is present, not from its value: "--limit 0" holds 0
    // and gives LIMIT, while no --limit gives MARKET.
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

// Runs before the connection: a returned status ends the run, nullopt lets it go on. Options the
// broker does not offer are refused first, then the numbers, then the broker's own rules. The
// ticket's account is still empty at this point, so backend.check_order cannot depend on it.
std::optional<int> check_order(std::string_view side, const CommandArgs& args,
                               const BrokerBackend& backend) {
    if (auto refused =
            refuse_unless_offered(!args.instrument_id.empty(), "--instrument-id", backend))
        return refused;
    if (auto refused =
            refuse_unless_offered(!args.position_effect.empty(), "--position-effect", backend))
        return refused;
    const std::optional<OrderTicket> ticket = typed_ticket(side, args);
    if (!ticket) return refuse_before_connect("invalid quantity or limit price");
    if (auto ok = backend.check_order(*ticket); !ok)
        return refuse_before_connect(words_of(ok.error()));
    return std::nullopt;
}

int run_order(std::string_view side, const Invocation& invocation) {
    BrokerSession& session = *invocation.session;
    // A problem with the account found earlier stops the order before a ticket is built or a
    // question is asked.
    if (session.account_problem) return fail_text("Order failed", *session.account_problem);
    std::optional<OrderTicket> ticket = typed_ticket(side, invocation.args);
    if (!ticket) {
        fmt::print(stderr, "Order failed: invalid quantity or limit price\n");
        return 2;
    }
    // The account is known only after connecting. With no current account it stays empty, which
    // the summary shows as "? (no current account)".
    ticket->account = session.state.current_account_id().value_or("");
    return send_order("Order to send:\n", *ticket, invocation, "Order failed", "Send this order?");
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes the row visible
// to other translation units.
extern const Subcommand k_buy_command{
    .name = "buy",
    .help = "Place a buy order (asks first; --yes, --dry-run)",
    .needs = Needs::connect,
    .sends = true,
    .add_options = add_order_options,
    .before_connect = [](const CommandArgs& args, const BrokerBackend& backend) {
        return check_order("BUY", args, backend);
    },
    .run = [](const Invocation& invocation) { return run_order("BUY", invocation); },
};

extern const Subcommand k_sell_command{
    .name = "sell",
    .help = "Place a sell order (asks first; --yes, --dry-run)",
    .needs = Needs::connect,
    .sends = true,
    .add_options = add_order_options,
    .before_connect = [](const CommandArgs& args, const BrokerBackend& backend) {
        return check_order("SELL", args, backend);
    },
    .run = [](const Invocation& invocation) { return run_order("SELL", invocation); },
};

}  // namespace qvdesk::cli
