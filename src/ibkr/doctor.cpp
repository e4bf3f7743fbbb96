/*
 * Walks from the bare network to a usable account and hands each result to the caller's sink as
 * soon as it is known. A plain TCP probe comes first, then one API connection whose client answers
 * the remaining questions. Failing to reach TWS, to connect or to list accounts ends the run,
 * since later steps build on those answers. A rejected account does not: the clock is still
 * compared.
 */
#include "ibkr/doctor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"

namespace qvdesk::ibkr {

namespace {

// Beyond this the local clock is off enough to matter for order times and history windows;
// TWS answers in whole seconds, so a second of difference is only rounding.
constexpr double k_clock_tolerance_s = 5.0;

// Wall-clock time with its fraction kept; a steady clock has no calendar epoch to compare with the
// server's time.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Anything but a paperMoney equal to true counts as live, the kind that needs allow_live.
std::string account_kind(std::string_view code) {
    return account_from_ibkr(code).paperMoney == true ? "paper" : "live";
}

}  // namespace

void run_checks(const Config& config, const CheckSink& sink, const tws::ClientOptions& options) {
    const std::string address = gateway_address(config);
    const auto fail = [&](std::string name, std::string detail) {
        sink({false, std::move(name), std::move(detail)});
    };
    const auto pass = [&](std::string name, std::string detail) {
        sink({true, std::move(name), std::move(detail)});
    };

    const std::string tcp = fmt::format("TCP to {}", address);
    if (auto reached = tws::probe_tcp(address, options.handshake_timeout); !reached) {
        // The line names the address already.
        std::string_view why = reached.error().message;
        if (why.starts_with(address + ": ")) why.remove_prefix(address.size() + 2);
        fail(tcp, fmt::format("{}; is TWS or IB Gateway running with API connections enabled on "
                              "this port? (gateway_address in [broker])",
                              why));
        return;
    }
    pass(tcp, "connected");

    // A watch beside it may hold the configured id: take the next free one, as connect does.
    std::int32_t client_id = 0;
    // client_id comes back as the id tried last, so both messages below name that one and not the
    // configured id.
    auto client = connect_on_free_id(address, take_client_id(config), options, client_id);
    if (!client) {
        fail("TWS handshake", connect_failure_message(address, client_id, client.error()));
        return;
    }
    pass("TWS handshake",
         fmt::format("server version {}, client_id {}", (*client)->server_version(), client_id));

    auto codes = (*client)->managed_accounts();
    // An error and an empty list both stop here, which is what makes codes->front() valid below.
    if (!codes || codes->empty()) {
        fail("managed accounts",
             codes ? std::string("TWS listed none; is the login complete in TWS?")
                   : codes.error().message);
        return;
    }
    pass("managed accounts", fmt::format("{}", fmt::join(*codes, ", ")));

    // The account a session would take: the configured one when listed, else the first.
    const auto& wanted = config.account.id;
    const bool listed =
        wanted && std::find(codes->begin(), codes->end(), *wanted) != codes->end();
    const std::string selected = listed ? *wanted : codes->front();
    const std::string kind = account_kind(selected);
    // An unlisted id is reported before the live test, so the account gets one line, naming the
    // fallback account and its kind.
    if (wanted && !listed) {
        fail("account", fmt::format("[account] id {} is not among the managed accounts; a session "
                                    "would use {} ({}); set id to one of them",
                                    *wanted, selected, kind));
    } else if (kind == "live" && !config.account.allow_live) {
        fail("account", fmt::format("{} is a live account, which a session refuses; set "
                                    "allow_live = true in [account] to use it",
                                    selected));
    } else {
        pass("account", fmt::format("{} ({}{})", selected, kind,
                                    wanted ? "" : "; [account] id is not set, so the first is used"));
    }

    // Read on both sides of the request, so that the round trip can be halved out.
    const double before = now_seconds();
    auto server = (*client)->current_time();
    const double after = now_seconds();
    if (!server) {
        fail("clock", fmt::format("{}; the server's time could not be compared",
                                  server.error().message));
        return;
    }
    // The server's whole second against the middle of the exchange.
    const double offset = static_cast<double>(*server) + 0.5 - (before + after) / 2;
    // Positive means the server is ahead. With a reply of 1007 between 1000.0 and 1000.4, the
    // offset is 1007.5 - 1000.2 = 7.3, shown as 7 s behind.
    const auto seconds = static_cast<long long>(std::llround(std::fabs(offset)));
    // The unrounded offset decides: 5.3 fails although it prints as 5.
    if (std::fabs(offset) > k_clock_tolerance_s) {
        fail("clock", fmt::format("the local clock is {} s {} the server's; synchronise it "
                                  "(for example timedatectl set-ntp true)",
                                  seconds, offset > 0 ? "behind" : "ahead of"));
    } else {
        // An offset of 0.3 rounds to 0 but is shown as 1, as whole-second replies support no finer
        // claim.
        pass("clock", fmt::format("within {} s of the server's", std::max(1LL, seconds)));
    }
}

}  // namespace qvdesk::ibkr
