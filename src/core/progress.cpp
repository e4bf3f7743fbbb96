#include "qvdesk/core/progress.hpp"

#include "qvdesk/core/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qvdesk {

namespace {

using Clock = std::chrono::steady_clock;

// Waits shorter than this draw nothing.
constexpr auto k_first_draw = std::chrono::seconds(1);
// Back to the start of the line and clear it: the line erases itself.
constexpr std::string_view k_erase = "\r\033[K";

struct Wait {
    std::uint64_t id;
    std::string what;
    Clock::time_point start;
};

struct Display {
    // Guards everything below but `ticker` and `depth`, and every write to standard error while
    // the line is on, so the line and diagnostic lines never interleave.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Wait> waits;  // innermost last
    std::uint64_t last_id = 0;
    bool drawn = false;
    bool stop = false;

    // Guards starting and joining the ticker; never taken by the ticker itself.
    std::mutex lifecycle;
    std::thread ticker;
    int depth = 0;
};

std::atomic<bool> g_enabled{false};

// Never destroyed: a wait may still end while static objects are torn down at exit.
Display& display() {
    static Display* const instance = new Display;
    return *instance;
}

void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void erase_locked(Display& d) {
    if (!d.drawn) return;
    put(k_erase);
    std::fflush(stderr);
    d.drawn = false;
}

// Draws the innermost wait once it has lasted a second; returns when to draw next.
Clock::time_point draw_locked(Display& d, Clock::time_point now) {
    if (d.waits.empty()) {
        erase_locked(d);
        return now + std::chrono::hours(1);
    }
    const Wait& wait = d.waits.back();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - wait.start);
    if (elapsed < k_first_draw) {
        erase_locked(d);
        return wait.start + k_first_draw;
    }
    put(fmt::format("{}{}\u2026 {} s", k_erase, escape_for_terminal(wait.what), elapsed.count()));
    std::fflush(stderr);
    d.drawn = true;
    return wait.start + elapsed + std::chrono::seconds(1);
}

void run_ticker(Display& d) {
    std::unique_lock lock(d.mutex);
    while (!d.stop) {
        const Clock::time_point next = draw_locked(d, Clock::now());
        d.wake.wait_until(lock, next);
    }
    erase_locked(d);
}

}  // namespace

void enable_progress_line() { g_enabled.store(true); }

bool progress_line_enabled() { return g_enabled.load(); }

void write_to_stderr(std::string_view text) {
    if (!g_enabled.load()) {
        put(text);
        return;
    }
    Display& d = display();
    std::lock_guard lock(d.mutex);
    const bool was_drawn = d.drawn;
    erase_locked(d);
    put(text);
    std::fflush(stderr);
    if (was_drawn) d.wake.notify_all();  // draw it again below the text
}

ProgressWait::ProgressWait(std::string what) {
    if (!g_enabled.load()) return;
    Display& d = display();
    std::lock_guard life(d.lifecycle);
    {
        std::lock_guard lock(d.mutex);
        id_ = ++d.last_id;
        d.waits.push_back(Wait{id_, std::move(what), Clock::now()});
        d.stop = false;
    }
    if (d.depth++ > 0 && d.ticker.joinable()) {
        d.wake.notify_all();
        return;
    }
    try {
        d.ticker = std::thread(run_ticker, std::ref(d));
    } catch (const std::system_error&) {
        // No thread, no status line: the wait itself goes on as usual.
    }
}

ProgressWait::~ProgressWait() {
    if (id_ == 0) return;
    Display& d = display();
    std::lock_guard life(d.lifecycle);
    const bool last = --d.depth == 0;
    {
        std::lock_guard lock(d.mutex);
        std::erase_if(d.waits, [this](const Wait& wait) { return wait.id == id_; });
        if (last) d.stop = true;
    }
    d.wake.notify_all();
    if (last && d.ticker.joinable()) d.ticker.join();
}

}  // namespace qvdesk
