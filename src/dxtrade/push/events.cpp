// Push messages to broker events, and the platform's account record to Account.
#include "dxtrade/push/detail.hpp"

#include <fmt/format.h>

#include "qvdesk/core/terminal.hpp"

namespace qvdesk::dxtrade {

// Turns a decoded push message into the broker events it stands for. into_broker_events takes the
// message by value and visits it with ToEvents, whose handlers move the payload into one shared
// result vector. Quote-like messages give one event per quote, so an empty list gives none;
// msg::Other gives none either, and the remaining kinds give exactly one. Account records pass
// through into_normalized, which turns an id of whatever JSON kind into text.
Account into_normalized(DxTradeAccount account) {
    Account out;
    out.id = value_to_string(account.id);
    out.accountCode = std::move(account.accountCode);
    out.cashType = std::move(account.cashType);
    out.tradeAssetTypes = std::move(account.tradeAssetTypes);
    out.currency = std::move(account.currency);
    out.paperMoney = account.paperMoney;
    return out;
}

namespace {

void add_quotes(std::vector<BrokerEvent>& events, std::vector<PriceQuote>& quotes) {
    // The vector is still empty when a handler runs, so this one reservation covers the whole
    // list.
    events.reserve(quotes.size());
    for (PriceQuote& quote : quotes) events.emplace_back(events::PriceUpdate{std::move(quote)});
}

// Handlers take non-const references so that they can move out of the message, which is spent
// afterwards. std::visit needs a handler for every alternative, so a new message kind does not
// compile until one is added here.
struct ToEvents {
    std::vector<BrokerEvent>& events;

    void operator()(msg::Accounts& m) const {
        events::Accounts out;
        out.accounts.reserve(m.available.size());
        for (DxTradeAccount& account : m.available) {
            out.accounts.push_back(into_normalized(std::move(account)));
        }
        if (m.current) out.current = into_normalized(std::move(*m.current));
        events.emplace_back(std::move(out));
    }
    void operator()(msg::AccountSwitched& m) const {
        events.emplace_back(events::AccountSwitched{std::move(m.id)});
    }
    void operator()(msg::AccountMetrics& m) const {
        events.emplace_back(events::Metrics{m.metrics, std::move(m.account)});
    }
    void operator()(msg::Orders& m) const {
        events.emplace_back(events::Orders{std::move(m.account), std::move(m.orders)});
    }
    void operator()(msg::Positions& m) const {
        events.emplace_back(events::Positions{std::move(m.account), std::move(m.positions)});
    }
    void operator()(msg::Instruments& m) const {
        events.emplace_back(events::Instruments{std::move(m.instruments)});
    }
    void operator()(msg::Quote& m) const { add_quotes(events, m.quotes); }
    void operator()(msg::Trade& m) const { add_quotes(events, m.quotes); }
    void operator()(msg::Summary& m) const { add_quotes(events, m.quotes); }
    void operator()(msg::ShortLocateDestinations& m) const {
        events.emplace_back(events::ShortLocateDestinations{std::move(m.codes)});
    }
    void operator()(msg::Other& m) const {
        // Leaving early spares the JSON dump of the body when nobody will see it.
        if (!detail::push_debug_enabled()) return;
        detail::write_line(fmt::format("[ws] Unhandled message type={} body={}\n", m.type,
                                       utf8_prefix(detail::compact(m.body), 200)));
    }
};

}  // namespace

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    std::vector<BrokerEvent> events;
    std::visit(ToEvents{events}, message);
    return events;
}

}  // namespace qvdesk::dxtrade
