#pragma once
// Shared queue behind a Subscription: the reader thread pushes and ends it, the holder pops.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "ibkr/tws/client.hpp"

namespace qvdesk::ibkr::tws::detail {

// What the router needs of a stream, whatever its items: whether it still takes them, and the
// ways it can end.
class StreamBase {
public:
    virtual ~StreamBase() = default;
    // Ended, whether or not items are still queued (the router stops routing to it).
    virtual bool finished() const = 0;
    // Ends the stream, with the error notice that ended it early if one did.
    virtual void finish(std::optional<Notice> error) = 0;
    // The connection has ended: a request/answer stream (one with bounds) is cut short, an
    // endless one simply ends.
    virtual void connection_ended() = 0;
    // Ended, or past a bound that ends it at its holder's next read (then ended now).
    virtual bool settle() = 0;
    // Ended because a request of the same kind took its place; its cancel then sends nothing.
    virtual void supersede() = 0;
};

template <class Item>
class SubscriptionState final : public StreamBase {
public:
    using Clock = std::chrono::steady_clock;

    // Request/answer streams end after `silence` without a message, `limit` after the request
    // was sent, or when a message beyond `max_items` arrives; unset bounds never end a stream.
    struct Bounds {
        std::optional<std::chrono::milliseconds> silence;
        std::optional<std::chrono::milliseconds> limit;
        std::size_t max_items = std::numeric_limits<std::size_t>::max();
    };

    SubscriptionState() = default;
    explicit SubscriptionState(Bounds bounds) : bounds_(bounds) { start_clock(); }

    // The request goes out now: the bounds count from here, not from a wait for an earlier
    // request of the same kind.
    void start_clock() {
        std::lock_guard lock(mutex_);
        sent_ = Clock::now();
        last_activity_ = sent_;
    }

    // Called by the reader thread. Items pushed after the end are dropped.
    void push(Item item) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            const auto now = Clock::now();
            if (past_limit(now)) {
                end(Cutoff::time_limit);
            } else if (pushed_ >= bounds_.max_items) {
                end(Cutoff::item_limit);
            } else {
                items_.push_back(std::move(item));
                ++pushed_;
                last_activity_ = now;
            }
        }
        cv_.notify_all();
    }

    // Ends the stream; queued items are still handed out first.
    void finish(std::optional<Notice> error = std::nullopt) override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            if (error && !error_) error_ = std::move(error);
        }
        cv_.notify_all();
    }

    // Ends the stream because the connection ended: an answer still open is cut short.
    void close() {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            end(Cutoff::closed);
        }
        cv_.notify_all();
    }

    void connection_ended() override {
        if (bounds_.silence || bounds_.limit) {
            close();
        } else {
            finish();
        }
    }

    // Pushes a last item and ends, in one step, so no reader sees the end before the item.
    void push_and_finish(Item item) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            items_.push_back(std::move(item));
            ended_ = true;
        }
        cv_.notify_all();
    }

    std::optional<Item> next() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!ended_ && past_limit(Clock::now())) end(Cutoff::time_limit);
            if (!items_.empty()) return pop(lock);
            if (ended_) return std::nullopt;
            const auto wake = next_bound();
            if (!wake) {
                cv_.wait(lock);
                continue;
            }
            cv_.wait_until(lock, *wake);
            if (items_.empty() && !ended_ && past_silence(Clock::now())) {
                end(Cutoff::silence);
                return std::nullopt;
            }
        }
    }

    // next() with a caller's deadline on top of the stream's own bounds; a caller's time-out
    // leaves the stream running.
    std::optional<Item> next_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = Clock::now();
            if (!ended_ && past_limit(now)) end(Cutoff::time_limit);
            if (!items_.empty()) return pop(lock);
            if (ended_) return std::nullopt;
            if (past_silence(now)) {
                end(Cutoff::silence);
                return std::nullopt;
            }
            if (now >= deadline) return std::nullopt;
            const auto wake = next_bound();
            cv_.wait_until(lock, wake ? std::min(deadline, *wake) : deadline);
        }
    }

    std::optional<Item> try_next() {
        std::unique_lock lock(mutex_);
        if (!items_.empty()) return pop(lock);
        return std::nullopt;
    }

    // True once the stream has ended and every queued item was taken.
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_ && items_.empty();
    }

    std::optional<Notice> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

    Cutoff cutoff() const {
        std::lock_guard lock(mutex_);
        return cutoff_;
    }

    bool finished() const override {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // The cutoff is the one the holder would see. Lets a waiting request of the same kind take
    // over.
    bool settle() override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return true;
            const auto now = Clock::now();
            if (past_limit(now)) {
                end(Cutoff::time_limit);
            } else if (items_.empty() && past_silence(now)) {
                end(Cutoff::silence);
            } else {
                return false;
            }
        }
        cv_.notify_all();
        return true;
    }

    // Set once before the state is shared: what cancel() sends (OUT 63, 64, 93).
    std::function<void()> cancel_action;

    // A request of the same kind without a request id took its place at the server: its
    // holder's cancel() must then send nothing, or it would end the new request.
    void supersede() override {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        finish();
    }

    void cancel() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            action = std::move(cancel_action);
        }
        finish();
        if (action) action();
    }

private:
    std::optional<Item> pop(std::unique_lock<std::mutex>&) {
        Item item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The helpers below expect mutex_ held.
    void end(Cutoff why) {
        ended_ = true;
        cutoff_ = why;
    }
    bool past_limit(Clock::time_point now) const {
        return bounds_.limit && now >= sent_ + *bounds_.limit;
    }
    bool past_silence(Clock::time_point now) const {
        return bounds_.silence && now >= last_activity_ + *bounds_.silence;
    }
    std::optional<Clock::time_point> next_bound() const {
        std::optional<Clock::time_point> wake;
        if (bounds_.silence) wake = last_activity_ + *bounds_.silence;
        if (bounds_.limit) {
            const auto limit = sent_ + *bounds_.limit;
            if (!wake || limit < *wake) wake = limit;
        }
        return wake;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool ended_ = false;
    bool cancelled_ = false;
    Cutoff cutoff_ = Cutoff::none;
    std::optional<Notice> error_;
    Bounds bounds_;
    std::size_t pushed_ = 0;
    Clock::time_point sent_ = Clock::now();
    Clock::time_point last_activity_ = sent_;
};

}  // namespace qvdesk::ibkr::tws::detail

namespace qvdesk::ibkr::tws {

template <class Item>
std::optional<Item> Subscription<Item>::next() {
    return state_ ? state_->next() : std::nullopt;
}

template <class Item>
std::optional<Item> Subscription<Item>::next_until(std::chrono::steady_clock::time_point deadline) {
    return state_ ? state_->next_until(deadline) : std::nullopt;
}

template <class Item>
std::optional<Item> Subscription<Item>::try_next() {
    return state_ ? state_->try_next() : std::nullopt;
}

template <class Item>
bool Subscription<Item>::ended() const {
    return !state_ || state_->ended();
}

template <class Item>
std::optional<Notice> Subscription<Item>::error() const {
    return state_ ? state_->error() : std::nullopt;
}

template <class Item>
Cutoff Subscription<Item>::cutoff() const {
    return state_ ? state_->cutoff() : Cutoff::none;
}

template <class Item>
void Subscription<Item>::cancel() {
    if (state_) state_->cancel();
}

}  // namespace qvdesk::ibkr::tws
