/*
 * Opens a session with TWS or IB Gateway and packs it into a BrokerSession: a filled AppState, a
 * handle for requests, a streamer for live updates and, if the configured account was not found, a
 * text saying so. connect_with does the work in a fixed order: connect, pick the account, pass the
 * live-account guard, read the snapshots, start three subscriptions, then build the handle and the
 * streamer. A failure of the connection, account list, guard or a subscription ends the attempt,
 * while an empty snapshot is just left out of the state. Handle and streamer share one shutdown
 * flag, which disconnect sets before it lets go of the client.
 */
#include "qvdesk/ibkr/ibkr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "qvdesk/core/progress.hpp"
#include "qvdesk/core/terminal.hpp"

#include "ibkr/doctor.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/operations.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/types.hpp"

namespace qvdesk::ibkr {

// Shared by the whole process and raised by one at each take_client_id, so that connects from the
// same process start from different ids. Atomic, so two threads connecting at once cannot draw the
// same offset.
std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

namespace {

constexpr std::string_view k_default_address = "127.0.0.1:4002";
constexpr std::int32_t k_default_client_id = 2001;
// Client ids tried after the first one when TWS says it is in use.
constexpr int k_more_client_ids = 9;

void log_line(const std::string& line) { write_diagnostic_line(line); }

// As written in gateway_address: "localhost", 127.0.0.0/8 or ::1, with a port after a colon.
bool is_loopback_address(std::string_view address) {
    std::string_view host = address;
    if (host.starts_with('[')) {
        // The count drops the opening bracket: in "[::1]:4002" the closing one is at 4, so three
        // characters from 1 give "::1". With no closing bracket the count is huge and substr stops
        // at the end of the text.
        host = host.substr(1, host.find(']') - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // A copy, because inet_pton needs a terminated string and a view into the address has none at
    // the cut.
    std::string text(host);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The open-orders snapshot holds every managed account's orders; the state is the selected
// account's. An order that names no account is kept.
std::vector<Order> orders_of_account(std::vector<Order> orders, std::string_view account) {
    std::erase_if(orders, [account](const Order& order) {
        return order.account && !order.account->empty() && *order.account != account;
    });
    return orders;
}

}  // namespace

std::string connect_failure_message(std::string_view address, std::int32_t client_id,
                                    const tws::ClientError& client_error) {
    // Stays empty for closed, protocol and invalid, so those messages end with the client error's
    // own words.
    std::string_view hint;
    switch (client_error.kind) {
        case tws::Failure::reset:
        case tws::Failure::server:
            hint = " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or "
                   "handshake failed). Check that TWS is running and API connections are enabled.";
            break;
        case tws::Failure::refused:
        case tws::Failure::unreachable:
        case tws::Failure::timed_out:
            hint = " \u2014 is TWS/Gateway running and accepting API connections?";
            break;
        case tws::Failure::closed:
        case tws::Failure::protocol:
        case tws::Failure::invalid: break;
    }
    return fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                       client_id, client_error.message, hint);
}

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string account_id)
    : shutdown_(std::move(shutdown)), client_(std::move(client)), account_id_(std::move(account_id)) {}

// Hands out a shared copy made under the lock, so the client outlives a disconnect on another
// thread for as long as the caller keeps it. A caller that waits for long should let go of it
// first, as place_order does.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_) return std::unexpected(Error::config("IBKR client disconnected"));
    return client_;
}

std::string IbkrHandle::account_id() const {
    std::shared_lock lock(account_mutex_);
    return account_id_;
}

// Only replaces the stored id, without asking TWS about it; later orders that name no account and
// later position reads pick it up through account_id().
Status IbkrHandle::switch_account(std::string_view account_id) {
    std::unique_lock lock(account_mutex_);
    account_id_ = std::string(account_id);
    return {};
}

void IbkrHandle::disconnect() {
    log_line("[ibkr] disconnect: setting shutdown flag\n");
    // Set before the client goes, so that a thread woken by the end of its subscription already
    // finds the flag raised.
    shutdown_->store(true);
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(client_mutex_);
        // Taken out under the lock but released after it, so the client's destructor does not run
        // with client_mutex_ held. A second disconnect finds null here and only logs.
        dropped = std::exchange(client_, nullptr);
    }
    if (dropped) {
        dropped.reset();
        log_line("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    } else {
        log_line("[ibkr] disconnect: client already gone\n");
    }
}

IbkrStreamer::IbkrStreamer(tws::Subscription<tws::OrderItem> order_updates,
                           tws::Subscription<tws::PnL> pnl_updates,
                           tws::Subscription<tws::Notice> link_notices,
                           std::shared_ptr<IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      link_notices_(std::move(link_notices)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)) {}

std::string gateway_address(const Config& config) {
    return config.broker.gateway_address.value_or(std::string(k_default_address));
}

std::int32_t take_client_id(const Config& config) {
    // fetch_add returns the value before the increment, so the first connect asks for the
    // configured id itself: with the default, 2001, then 2002 for the next.
    const std::int32_t offset = CLIENT_ID_OFFSET.fetch_add(1);
    // 32-bit wrap-around, done unsigned to stay defined.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(config.broker.client_id.value_or(k_default_client_id)) +
        static_cast<std::uint32_t>(offset));
}

// Leaves in taken the id of the last attempt, on success and on failure alike, so the caller can
// name it. Starting from 2001 it makes at most ten attempts, up to 2010.
tws::TwsResult<std::shared_ptr<tws::Client>> connect_on_free_id(std::string_view address,
                                                                std::int32_t client_id,
                                                                const tws::ClientOptions& options,
                                                                std::int32_t& taken) {
    taken = client_id;
    for (int more = 0;; ++more) {
        auto attempt = tws::Client::connect(address, taken, options);
        // Only this refusal is worth another id; a refused connection or a time-out would fail the
        // same way again and is returned at once.
        const bool id_in_use = !attempt && attempt.error().kind == tws::Failure::server &&
                               attempt.error().code == 326;
        // Tested after the attempt, so the tenth result is returned as it is, even when that id is
        // in use too.
        if (!id_in_use || more == k_more_client_ids) return attempt;
        taken = static_cast<std::int32_t>(static_cast<std::uint32_t>(taken) + 1u);
    }
}

Result<BrokerSession> connect_with(const Config& config, const tws::ClientOptions& options) {
    const std::string address = gateway_address(config);
    const std::int32_t client_id = take_client_id(config);

    // A warning only: the connection is still made.
    if (!is_loopback_address(address)) {
        log_line(fmt::format(
            "[ibkr] gateway_address {} is not a loopback address: the TWS API is plain text, so "
            "account data and orders would cross the network unencrypted. Reach a remote TWS or "
            "IB Gateway through an SSH tunnel instead (ssh -N -L 4002:127.0.0.1:4002 you@gateway-"
            "host) and set gateway_address = \"127.0.0.1:4002\"\n",
            address));
    }
    log_line(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, client_id));
    // Another session (a watch beside a report) may hold the id: TWS refuses it with 326, and
    // the next ids are tried.
    std::int32_t taken = client_id;
    // The lambda limits the life of the progress wait to the connect call, so it is gone before
    // the next line is logged.
    auto connected = [&] {
        ProgressWait wait("waiting for TWS at " + address);
        return connect_on_free_id(address, client_id, options, taken);
    }();
    if (!connected) {
        return std::unexpected(
            Error::config(connect_failure_message(address, taken, connected.error())));
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    log_line(fmt::format("[ibkr] connected successfully (server_version={})\n",
                         client->server_version()));
    if (taken != client_id) {
        log_line(fmt::format("[ibkr] client_id {} is in use at TWS (error 326); using client_id "
                             "{}\n",
                             client_id, taken));
    }

    auto codes = [&] {
        ProgressWait wait("waiting for the account list");
        return client->managed_accounts();
    }();
    if (!codes) {
        return std::unexpected(Error::config(
            fmt::format("Failed to get managed accounts: {}", codes.error().message)));
    }
    // Past this check front() is valid, both for the default account and for the fallback.
    if (codes->empty()) return std::unexpected(Error::config("No managed accounts returned by TWS"));

    // A configured id that TWS does not list: the reports go on with the first account, and
    // the command line says so from account_problem; trading refuses, since the order would
    // go elsewhere.
    std::string selected = codes->front();
    std::optional<std::string> account_problem;
    if (const auto& wanted = config.account.id) {
        if (std::find(codes->begin(), codes->end(), *wanted) != codes->end()) {
            selected = *wanted;
        } else {
            const std::string listed = fmt::format("{}", fmt::join(*codes, ", "));
            account_problem = fmt::format(
                "the configured account {} could not be selected: TWS lists only {} for this "
                "login, and the session is on {}",
                *wanted, listed, selected);
        }
    }

    std::vector<Account> accounts;
    accounts.reserve(codes->size());
    for (const auto& code : *codes) accounts.push_back(account_from_ibkr(code));
    AppState state = AppState::new_state();
    // Has to come before the guard below, which judges the current account set here. The guard in
    // turn comes before the data requests, so a refused account is never queried.
    state.apply(events::Accounts{std::move(accounts), account_from_ibkr(selected)});

    // The state always has a current account here: the selected code.
    if (auto guarded = live_account_guard(config.account.allow_live, state.current_account);
        !guarded)
        return std::unexpected(guarded.error());

    // The three snapshot requests go out together, so that TWS works on them at once and the
    // wait is the slowest answer's, not the sum; the answers are read and applied in this order.
    auto positions_request = client->positions();
    auto orders_request = client->all_open_orders();
    auto summary_request = request_account_summary(*client);
    // The progress lines of connect only: the streaming threads fetch again later, without one.
    const auto waiting = [](const char* what, auto&& read) {
        ProgressWait wait(fmt::format("waiting for the {}", what));
        return read();
    };
    // An empty list is not applied, so the state keeps what new_state gave it.
    if (auto positions = waiting("positions", [&] {
            return read_positions(*client, std::move(positions_request), selected);
        });
        !positions.empty()) {
        state.apply(events::Positions{selected, std::move(positions)});
    }
    if (auto orders = orders_of_account(
            waiting("open orders",
                    [&] { return read_open_orders(*client, std::move(orders_request)); }),
            selected);
        !orders.empty()) {
        state.apply(events::Orders{selected, std::move(orders)});
    }
    // Without a summary the session still opens, just with no metrics applied.
    if (auto metrics = waiting("account summary", [&] {
            return read_account_summary(*client, std::move(summary_request), selected);
        })) {
        state.apply(events::Metrics{*metrics, selected});
    }

    // Unlike the snapshots, the three subscriptions are required: the streamer takes ownership of
    // each, so one that cannot start fails the whole connect.
    auto order_updates = client->order_updates();
    if (!order_updates) {
        return std::unexpected(Error::config(
            fmt::format("Failed to start order update stream: {}", order_updates.error().message)));
    }
    auto pnl_updates = client->pnl(selected, "");
    if (!pnl_updates) {
        return std::unexpected(Error::config(
            fmt::format("Failed to start P&L stream: {}", pnl_updates.error().message)));
    }
    auto link_notices = client->link_notices();
    if (!link_notices) {
        return std::unexpected(Error::config(
            fmt::format("Failed to start the link notice stream: {}", link_notices.error().message)));
    }

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    // The client moves into the handle here, so anything that needs it directly, such as opening
    // subscriptions, has to happen above. Passing the same flag to both objects is what lets
    // disconnect on the handle reach the streamer.
    auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(client), selected);
    auto streamer = std::make_unique<IbkrStreamer>(
        std::move(*order_updates), std::move(*pnl_updates), std::move(*link_notices), handle,
        shutdown);
    StreamOptions stream_options;
    stream_options.link_restore_limit = std::chrono::seconds(
        config.broker.liveness_timeout_s.value_or(k_default_liveness_timeout_s));
    // Set before the session is handed out, so the streamer has its limit by the time the caller
    // can use it.
    streamer->set_options(stream_options);
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer),
                         std::move(account_problem)};
}

Result<BrokerSession> connect(const Config& config) { return connect_with(config, {}); }

const BrokerBackend& backend() {
    // Static, so the returned reference stays valid for the life of the program.
    static constexpr BrokerBackend k_backend{
        .type = BrokerType::ibkr,
        .name = "ibkr",
        .features = {.lists_all_orders = true},
        .connect = &connect,
        .check_order = &check_order,
        .check_order_id = &check_order_id,
        .doctor = [](const Config& config, const CheckSink& sink) { run_checks(config, sink); },
    };
    return k_backend;
}

}  // namespace qvdesk::ibkr
