/*
 * Folds broker events into one in-memory picture of accounts, metrics, orders, positions,
 * instruments and quotes. AppState::apply picks a branch by event type and moves the event's data
 * into the members; the helpers above it merge order lists, fill in symbols and render debug text.
 * Orders and positions that name an account before a current one is known are parked by account
 * id, and the next accounts event adopts those of its current account and drops the rest. Metrics
 * are also cached per account, so a switch can show them at once.
 */
#include "qvdesk/core/state.hpp"

#include "qvdesk/core/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <type_traits>
#include <utility>

namespace qvdesk {

namespace {

// nlohmann's destructor moves the children of every array and object onto a heap-allocated
// work stack (it avoids recursion on deep trees). Order trees are small and shallow, so
// emptying them bottom-up first lets each container go without that stack; replacing the
// orders of a busy account destroys thousands of them per push message.
void empty_bottom_up(JsonValue& value, int depth) {
    constexpr int k_max_depth = 32;  // deeper trees are left to the destructor
    if (depth > k_max_depth) return;
    if (auto* object = value.get_ptr<JsonValue::object_t*>()) {
        for (auto& member : *object) {
            if (member.second.is_structured()) empty_bottom_up(member.second, depth + 1);
        }
        // Down to the depth limit, nested containers are empty by now, so their destructors have
        // no children to move. For {"legs":[{"id":1}]} the inner object is cleared first, then the
        // array, then the outer object.
        object->clear();
    } else if (auto* array = value.get_ptr<JsonValue::array_t*>()) {
        for (JsonValue& child : *array) {
            if (child.is_structured()) empty_bottom_up(child, depth + 1);
        }
        array->clear();
    }
}

// Each changed order replaces the one with its id, or joins the list.
void merge_orders(std::vector<Order>& orders, std::vector<Order>&& changed) {
    // The search runs anew for each order, so push_back may reallocate without leaving a stale
    // iterator, and a later entry with the same id replaces an earlier one from the same batch.
    for (Order& order : changed) {
        auto same = orders.end();
        // Without this check two orders lacking an id would compare equal and one would overwrite
        // the other.
        if (order.orderId) {
            same = std::find_if(orders.begin(), orders.end(),
                                [&](const Order& known) { return known.orderId == order.orderId; });
        }
        if (same == orders.end()) {
            orders.push_back(std::move(order));
        } else {
            if (same->instruments) empty_bottom_up(*same->instruments, 0);
            *same = std::move(order);
        }
    }
}

void replace_orders(std::vector<Order>& orders, std::vector<Order>&& fresh) {
    std::vector<Order> old = std::exchange(orders, std::move(fresh));
    for (Order& order : old) {
        if (order.instruments) empty_bottom_up(*order.instruments, 0);
    }
}

// Debug rendering of the "[state]" lines: optionals as None / Some(...), texts quoted when
// they sit inside an optional, a list or a map, numbers and flags plain.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // 5 is formatted as "5" and becomes "5.0"; 0.25 and 1e+20 already hold a point or an exponent
    // and stay as they are.
    std::string text = fmt::format("{}", value);
    // Whole numbers keep a fraction part, as they do everywhere else in this program.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}
std::string repr(bool value) { return value ? "true" : "false"; }
std::string repr(const std::string& value) { return quote_text(value); }

std::string repr(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += quote_text(values[i]);
    }
    return out + "]";
}

std::string repr(const std::map<std::string, std::string>& values) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(key) + ": " + quote_text(value);
    }
    return out + "}";
}

// Must stay below the other overloads: for types such as double or std::string, argument-dependent
// lookup does not search this namespace, so repr(*value) finds only those declared before this
// point.
template <class T>
std::string repr(const std::optional<T>& value) {
    if (!value) return "None";
    return "Some(" + repr(*value) + ")";
}

// The arguments are evaluated before the call, so the check here saves only the formatting; apply
// tests its own flag first to skip building them too.
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (!debug_enabled(DebugArea::state)) return;
    write_diagnostic_line(fmt::format(format, std::forward<Args>(args)...));
}

std::optional<AccountMetrics> cached_metrics(const AppState& state, const std::string& id) {
    auto it = state.metrics_by_account.find(id);
    if (it == state.metrics_by_account.end()) return std::nullopt;
    return it->second;
}

// Copies a known instrument's symbol into positions that only carry its id.
void fill_in_symbols(const std::vector<Instrument>& instruments, std::vector<Position>& positions) {
    for (Position& position : positions) {
        // A symbol already present is not overwritten, and a position without an instrument id has
        // nothing to look up. When no instrument matches, the symbol stays unset.
        if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
        const std::string& wanted = *position.positionKey->instrumentId;
        for (const Instrument& instrument : instruments) {
            if (instrument.id == wanted) {
                position.symbol = instrument.symbol;
                break;
            }
        }
    }
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

// An empty id counts as the current account. With no current account every id matches, so the
// order and position branches test for that case first and park the data instead.
bool AppState::is_current_account(std::string_view account_id) const {
    return account_id.empty() || !current_account || current_account->id == account_id;
}

// Takes the event by value and visits it as an rvalue, so branches can move lists out of it; debug
// lines that show event data therefore come before the moves. It takes no lock, so calls on the
// same object must not overlap.
void AppState::apply(BrokerEvent event) {
    // Checked once per event so that no debug text is built while the switch is off: this runs
    // for every push message of a busy account.
    const bool dbg = debug_enabled(DebugArea::state);
    std::visit(
        [this, dbg](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::Accounts>) {
                // Both ids are copied out first because current_account is overwritten and
                // e.current is moved from further down.
                const std::optional<std::string> old_id = current_account_id();
                std::optional<std::string> new_id;
                if (e.current) new_id = e.current->id;
                if (dbg) debug("[state] ACCOUNTS: old_current={} new_current={} available={}", repr(old_id),
                      repr(new_id), e.accounts.size());
                // A repeat of the same account keeps its positions and orders. A different one, or
                // none, drops them so the old account's data does not appear under the new one;
                // metrics come from the cache when it has them.
                if (old_id != new_id) {
                    metrics = new_id ? cached_metrics(*this, *new_id) : std::nullopt;
                    positions.clear();
                    orders.clear();
                    if (dbg) debug("[state] Account changed \u2014 metrics_cached={}", repr(metrics.has_value()));
                }
                current_account = std::move(e.current);
                accounts = std::move(e.accounts);
                if (current_account) {
                    const std::string& id = current_account->id;
                    // Data parked while no account was current. With orders parked for A1 and B2
                    // and A1 now current, A1's list is moved into orders and B2's is dropped by
                    // the clear below.
                    if (auto it = pending_positions.find(id); it != pending_positions.end()) {
                        std::vector<Position> buffered = std::move(it->second);
                        pending_positions.erase(it);
                        // Symbols are looked up now, not when parking, because the instruments may
                        // have arrived in between.
                        fill_in_symbols(instruments, buffered);
                        if (dbg) debug("[state] Applying {} buffered positions for account {}", buffered.size(), id);
                        positions = std::move(buffered);
                    }
                    if (auto it = pending_orders.find(id); it != pending_orders.end()) {
                        std::vector<Order> buffered = std::move(it->second);
                        pending_orders.erase(it);
                        if (dbg) debug("[state] Applying {} buffered orders for account {}", buffered.size(), id);
                        replace_orders(orders, std::move(buffered));
                    }
                }
                pending_positions.clear();
                pending_orders.clear();
            } else if constexpr (std::is_same_v<E, events::AccountSwitched>) {
                const std::optional<std::string> old_id = current_account_id();
                if (dbg) debug("[state] ACCOUNT_SWITCHED: old={} new={}", repr(old_id), e.id);
                const Account* found = nullptr;
                for (const Account& account : accounts) {
                    if (account.id == e.id) {
                        found = &account;
                        break;
                    }
                }
                // An id that is not in the list changes nothing; the earlier account stays
                // current.
                if (!found) {
                    if (dbg) debug("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.id);
                    return;
                }
                const bool same = old_id == e.id;
                current_account = *found;
                metrics = cached_metrics(*this, e.id);
                if (!same) {
                    positions.clear();
                    orders.clear();
                }
                if (dbg) debug("[state] Switched to account {}, same={}, metrics_cached={}", e.id, repr(same),
                      repr(metrics.has_value()));
            } else if constexpr (std::is_same_v<E, events::Metrics>) {
                const bool matches = is_current_account(e.account_id);
                if (dbg) debug("[state] ACCOUNT_METRICS accountId={} current={} matches={}", quote_text(e.account_id),
                      repr(current_account_id()), repr(matches));
                // Cached for other accounts as well, so a later switch finds them. This copy has
                // to come before the move below, which may empty e.metrics.
                if (!e.account_id.empty()) metrics_by_account.insert_or_assign(e.account_id, e.metrics);
                if (matches) {
                    if (dbg) debug("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}", repr(e.metrics.equity),
                          repr(e.metrics.stockBuyingPower), repr(e.metrics.openPl), repr(e.metrics.dayClosedPl));
                    metrics = std::move(e.metrics);
                }
            } else if constexpr (std::is_same_v<E, events::Orders>) {
                // Three cases: a named account while none is current parks the orders; a match or
                // an empty id updates the live list; orders for another account are dropped.
                if (!current_account && !e.account_id.empty()) {
                    if (e.changed_only) {
                        // operator[] starts an empty list on first use, so changes that arrive
                        // before a full list are kept as well; a later full list replaces them.
                        merge_orders(pending_orders[e.account_id], std::move(e.orders));
                    } else {
                        pending_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
                    }
                } else if (is_current_account(e.account_id)) {
                    if (e.changed_only) {
                        merge_orders(orders, std::move(e.orders));
                    } else {
                        replace_orders(orders, std::move(e.orders));
                    }
                }
            } else if constexpr (std::is_same_v<E, events::Positions>) {
                if (!current_account && !e.account_id.empty()) {
                    pending_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
                } else if (is_current_account(e.account_id)) {
                    fill_in_symbols(instruments, e.positions);
                    positions = std::move(e.positions);
                }
            } else if constexpr (std::is_same_v<E, events::Instruments>) {
                for (Instrument& instrument : e.instruments) {
                    if (dbg) debug("[state] INSTRUMENT sym={} additionalFields={}", repr(instrument.symbol),
                          repr(instrument.additionalFields));
                    bool replaced = false;
                    for (Instrument& known : instruments) {
                        // Matched by symbol, not id, so an instrument sent again under a new id
                        // replaces the old entry and keeps its place in the list.
                        if (known.symbol == instrument.symbol) {
                            known = std::move(instrument);
                            replaced = true;
                            break;
                        }
                    }
                    if (!replaced) instruments.push_back(std::move(instrument));
                }
            } else if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                const PriceQuote& quote = e.quote;
                if (dbg) debug("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", quote.symbol, repr(quote.bid),
                      repr(quote.ask), repr(quote.last));
                // Quotes are merged field by field: an update carrying only ask 10.2 leaves a
                // stored bid of 10.1 in place. A symbol seen for the first time starts from an
                // empty quote.
                auto [it, inserted] = quotes.try_emplace(quote.symbol);
                PriceQuote& stored = it->second;
                if (inserted) stored.symbol = quote.symbol;
                if (quote.bid) stored.bid = quote.bid;
                if (quote.ask) stored.ask = quote.ask;
                if (quote.last) stored.last = quote.last;
                if (quote.time) stored.time = quote.time;
            } else if constexpr (std::is_same_v<E, events::ShortLocateDestinations>) {
                if (dbg) debug("[state] SHORT_LOCATE_DESTINATIONS: {}", repr(e.destinations));
                short_locate_destinations = std::move(e.destinations);
            } else {
                // Tick changes no state. The assertion makes a new event type fail to compile
                // until it gets a branch above.
                static_assert(std::is_same_v<E, events::Tick>);
            }
        },
        std::move(event));
}

}  // namespace qvdesk
