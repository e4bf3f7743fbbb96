#pragma once
// What buy, sell, cancel and close share: nothing reaches the broker by accident.
//
// A request goes out only after its summary was shown on the controlling terminal and the user
// typed "y" in answer to the question, or with --yes (the summary then goes to standard error).
// Without a terminal and without --yes it is refused, --dry-run sends nothing, and the
// live-account guard is applied to the account it goes to right before sending. What the
// broker made of it is printed as it is, or as unknown with status 3 when it may have reached
// the broker unanswered.

#include <functional>
#include <string>
#include <string_view>

#include "commands/subcommand.hpp"

namespace CLI {
class Validator;
}

namespace qvdesk::cli {

// --yes and --dry-run.
void add_confirmation(CLI::App& sub, CommandArgs& args);

// Refuses an empty symbol or order id, which would reach the broker as a request about nothing.
CLI::Validator not_empty();

// "error: <text>" before connecting; status 2, as for the parser's own refusals.
int refuse_before_connect(std::string_view text);

// Refuses an option that was `given` but needs a broker with order options (instrument id,
// position effect, position codes); nullopt when that is fine.
std::optional<int> refuse_unless_offered(bool given, std::string_view option,
                                         const BrokerBackend& backend);

// The text with its control characters shown as escapes.
std::string shown(std::string_view text);

// "<id> (Paper)" or "<id> (Live)": the account a request touches, as its summary shows it.
std::string account_line(const AppState& state, std::string_view id);

// "order 42", or "order" without an id.
std::string subject_of(std::string_view what, const std::optional<std::string>& id);

// A request ready to go, as its summary and its lines describe it.
struct Request {
    std::string summary;         // the lines shown before the question
    std::string_view question;   // "Send this order?"
    std::string_view failed;     // the prefix of a failure: "Order failed"
    std::string subject;         // what a stop signal while waiting names: "order 42"
    std::string_view what;       // what the outcome names, with the broker's id: "order"
    std::string_view done;       // "placed", "cancelled", "closed"
};

// Guards the account, asks, and with consent sends once through `send`: the broker's answer on
// standard output (0), a refusal as `failed` (1), an outcome that is not known (3). Refused or
// unconfirmed: 1; --dry-run: 0.
int confirm_and_send(const Request& request, const Invocation& invocation,
                     std::string_view account, const std::function<Result<SendOutcome>()>& send);

// An order (also a close sent as one) under `title`: its summary, with the body it would send
// for --dry-run, then confirm_and_send.
int send_order(std::string title, const OrderTicket& ticket, const Invocation& invocation,
               std::string_view failed, std::string_view question);

}  // namespace qvdesk::cli
