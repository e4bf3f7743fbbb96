// qvdesk-sim: serves a scenario (or the built-in demo) on loopback until SIGINT/SIGTERM or
// --max-seconds. Prints one "TWS 127.0.0.1:<port>" / "DXTRADE <url>" line per endpoint.
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/dxtrade_server.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"

namespace {

// Returns the exit status so that main can write "return fail(...)". Failures exit with 1, a bad
// command line with 2 and help with 0.
int fail(const std::string& text) {
    std::fputs(fmt::format("qvdesk-sim: {}\n", text).c_str(), stderr);
    return 1;
}

// Blocks until SIGINT/SIGTERM or the deadline (max_seconds <= 0: none).
void wait_for_stop(const sigset_t& signals, double max_seconds) {
    for (;;) {
        if (max_seconds <= 0) {
            int signal_number = 0;
            // sigwait returns its error number directly instead of setting errno; anything but 0
            // means no signal was taken, so it waits again.
            if (sigwait(&signals, &signal_number) == 0) return;
            continue;
        }
        timespec timeout{};
        // Splits the seconds into whole and fractional parts: 2.5 becomes 2 seconds and 500000000
        // nanoseconds.
        timeout.tv_sec = static_cast<time_t>(max_seconds);
        timeout.tv_nsec = static_cast<long>((max_seconds - std::floor(max_seconds)) * 1e9);
        // A result of zero or more is the signal that arrived; -1 with EAGAIN means the time ran
        // out. Both end the wait.
        if (sigtimedwait(&signals, nullptr, &timeout) >= 0 || errno == EAGAIN) return;
        // EINTR: retry with the full time; good enough for a simulator.
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"qvdesk-sim: a TWS API and DXtrade simulator for qvdesk-cli", "qvdesk-sim"};
    std::string scenario_path;
    std::optional<int> tws_port;
    std::optional<int> dxtrade_port;
    std::optional<int> server_version;
    double max_seconds = 0;
    bool tls = false;
    app.add_option("--scenario", scenario_path, "Scenario JSON file (default: built-in demo)");
    app.add_option("--tws-port", tws_port, "TWS API port on 127.0.0.1 (0: any free port; default 4002)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--dxtrade-port", dxtrade_port, "DXtrade HTTP port on 127.0.0.1 (0: any free port)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--server-version", server_version, "Highest TWS server version served (100..176)")
        ->check(CLI::Range(100, 176));
    app.add_option("--max-seconds", max_seconds, "Stop after this many seconds (default: never)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--tls", tls, "Serve the DXtrade side over TLS with a self-signed certificate");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fputs(fmt::format("qvdesk-sim: {}\n", e.what()).c_str(), stderr);
        return 2;
    }

    // Both branches need the same type, so the demo is wrapped in an expected, as load_scenario
    // returns.
    auto scenario = scenario_path.empty()
                        ? std::expected<qvdesk::sim::Scenario, std::string>(qvdesk::sim::demo_scenario())
                        : qvdesk::sim::load_scenario(scenario_path);
    if (!scenario) return fail(scenario.error());

    // Signals are taken by sigwait on this thread only; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask. A server thread without it could receive SIGINT itself, and
    // the default action would end the process before the stop() calls below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The TWS side runs unless only a DXtrade port was asked for.
    std::unique_ptr<qvdesk::sim::TwsServer> tws;
    // No port options gives TWS on 4002; --dxtrade-port alone gives only DXtrade; both options
    // give both servers.
    if (tws_port || !dxtrade_port) {
        qvdesk::sim::TwsServerOptions options;
        options.port = static_cast<std::uint16_t>(tws_port.value_or(4002));
        // The command line wins over the scenario, and 176 applies when neither names a version.
        options.server_version = server_version.value_or(scenario->server_version.value_or(176));
        auto started = qvdesk::sim::TwsServer::start(*scenario, options);
        if (!started) return fail(started.error());
        tws = std::move(*started);
        // The port is asked of the server, so a request for port 0 prints the real one. endl
        // flushes, so a program reading through a pipe sees the line while the simulator is still
        // running.
        std::cout << "TWS 127.0.0.1:" << tws->port() << std::endl;
    }
    std::unique_ptr<qvdesk::sim::DxtradeServer> dxtrade;
    if (dxtrade_port) {
        qvdesk::sim::DxtradeServerOptions options;
        options.port = static_cast<std::uint16_t>(*dxtrade_port);
        options.tls = tls;
        auto started = qvdesk::sim::start_dxtrade_server(*scenario, options);
        if (!started) return fail(started.error());
        dxtrade = std::move(*started);
        std::cout << "DXTRADE " << dxtrade->base_url() << std::endl;
    }

    wait_for_stop(signals, max_seconds);
    if (dxtrade) dxtrade->stop();
    if (tws) tws->stop();
    return 0;
}
