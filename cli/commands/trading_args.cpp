// The command-line arguments of the trading, lookup and watch subcommands. Every number is
// checked here, by the parser, so a bad one ends the run with status 2 before anything loads
// or connects.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>

#include "commands/trading.hpp"

namespace qvdesk::cli {

namespace {

// The whole text as one finite decimal number, or nothing ("1e3" is fine, "5x", "nan", "inf"
// and "0x10" are not).
std::optional<double> finite_number(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars ignores the locale and accepts neither leading spaces nor a plus sign. It stops
    // at the first character it can't use, so "5x" yields 5 with ptr one short of end.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Each test catches something different: ec covers empty text and values outside double's
    // range such as "1e999", ptr covers trailing characters, and isfinite covers "nan" and "inf",
    // which from_chars itself parses.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// For CLI11 an empty return means accepted and other text is the error message. The lambda leaves
// text unchanged, so args keeps what was typed.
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
            // Zero passes here, unlike in quantity_check. Empty text is refused, so it can't pass
            // for the empty limit that stands for a market order.
            if (!value || *value < 0) return "limit price must be a finite number, zero or above: " + text;
            return {};
        },
        "", "PRICE");
}

// An empty symbol or order id would reach the broker as a request about nothing.
CLI::Validator not_empty() {
    // Needed beside required(), which is satisfied by an argument that is present but empty, such
    // as "".
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "must not be empty" : ""; },
        "", "NOT_EMPTY");
}

void add_confirmation(CLI::App& sub, CommandArgs& args) {
    sub.add_flag("-y,--yes", args.yes,
                 "Send without asking (needed without a terminal to ask on)");
    sub.add_flag("--dry-run", args.dry_run, "Show what would be sent and send nothing");
}

}  // namespace

// Gives the commands the same parse the validators use, so a text accepted at the prompt reads
// back as the same number.
std::optional<double> parse_finite_number(std::string_view text) { return finite_number(text); }

// CLI11 keeps references to the fields of args and fills them during parsing, so args must outlive
// the parse.
void add_command_options(CLI::App& sub, Command command, CommandArgs& args) {
    switch (command) {
    case Command::search:
        sub.add_option("QUERY", args.query, "Text to look for in symbols and names")->required();
        return;
    case Command::instrument:
        sub.add_option("SYMBOL", args.symbol, "The instrument's symbol")->required();
        return;
    case Command::buy:
    case Command::sell:
        // Positionals fill in the order they are added: "buy ABC 10" sets symbol to "ABC" and
        // quantity to "10".
        sub.add_option("SYMBOL", args.symbol, "The symbol to trade")->required()->check(not_empty());
        sub.add_option("QTY", args.quantity, "How many (a number above zero)")
            ->required()
            ->check(quantity_check());
        sub.add_option("--limit", args.limit, "Limit price: a limit order (a market order without)")
            ->type_name("PRICE")
            ->check(price_check());
        // transform, unlike check, stores the matching list entry, so "gtc" arrives in args.tif as
        // "GTC".
        sub.add_option("--tif", args.tif, "Time in force (default DAY)")
            ->type_name("TIF")
            ->transform(CLI::IsMember({"DAY", "GTC", "IOC"}, CLI::ignore_case));
        sub.add_option("--instrument-id", args.instrument_id, "DXtrade: the instrument's id")
            ->type_name("ID");
        // Matched with case: "opening" is refused. Left out, the field stays empty.
        sub.add_option("--position-effect", args.position_effect,
                       "DXtrade: whether the order opens or closes a position")
            ->type_name("EFFECT")
            ->check(CLI::IsMember({"OPENING", "CLOSING"}));
        add_confirmation(sub, args);
        return;
    case Command::cancel:
        sub.add_option("ORDER_ID", args.order_id,
                       "The order's id (IBKR) or order chain id (DXtrade)")
            ->required()
            ->check(not_empty());
        add_confirmation(sub, args);
        return;
    case Command::close:
        sub.add_option("SYMBOL", args.symbol, "The symbol of the position")
            ->required()
            ->check(not_empty());
        sub.add_option("--code", args.code,
                       "DXtrade: the position code (default: the code of the one open position "
                       "in SYMBOL)")
            ->type_name("POSITION_CODE");
        add_confirmation(sub, args);
        return;
    case Command::watch:
        // Kept as one string here; split_symbols later cuts it at commas, trims spaces and drops
        // blanks, so "A, B,,C" gives A, B and C.
        sub.add_option("--quotes", args.quotes, "DXtrade: also stream quotes for these symbols")
            ->type_name("SYMBOLS");
        sub.add_flag("--status", args.status,
                     "On a terminal: redraw the status report in place on each change");
        sub.add_flag("--no-reconnect", args.no_reconnect,
                     "End with status 1 when the connection is lost instead of reconnecting");
        return;
    // A new Command value lands here silently and gets no options until it has its own case.
    default:
        return;
    }
}

}  // namespace qvdesk::cli
