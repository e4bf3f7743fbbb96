#pragma once
// Shared queue behind a Subscription: the reader thread pushes and ends it, the holder pops.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "ibkr/tws/client.hpp"

namespace qvdesk::ibkr::tws::detail {

template <class Item>
class SubscriptionState {
public:
    using Clock = std::chrono::steady_clock;

    // silence: end the stream after this much quiet (request/answer streams); nullopt = never.
    explicit SubscriptionState(std::optional<std::chrono::milliseconds> silence = std::nullopt)
        : silence_(silence), last_activity_(Clock::now()) {}

    // Called by the reader thread. Items pushed after the end are dropped.
    void push(Item item) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            items_.push_back(std::move(item));
            last_activity_ = Clock::now();
        }
        cv_.notify_all();
    }

    // Ends the stream; queued items are still handed out first.
    void finish(std::optional<Notice> error = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            if (error && !error_) error_ = std::move(error);
        }
        cv_.notify_all();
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
            if (!items_.empty()) return pop(lock);
            if (ended_) return std::nullopt;
            if (!silence_) {
                cv_.wait(lock);
                continue;
            }
            const auto deadline = last_activity_ + *silence_;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
                items_.empty() && !ended_ && Clock::now() >= last_activity_ + *silence_) {
                ended_ = true;
                return std::nullopt;
            }
        }
    }

    // next() with a caller's deadline on top of the stream's own silence rule.
    std::optional<Item> next_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!items_.empty()) return pop(lock);
            if (ended_) return std::nullopt;
            const auto now = Clock::now();
            if (silence_ && now >= last_activity_ + *silence_) {
                ended_ = true;
                return std::nullopt;
            }
            if (now >= deadline) return std::nullopt;
            cv_.wait_until(lock, silence_ ? std::min(deadline, last_activity_ + *silence_) : deadline);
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

    // Ended, whether or not items are still queued (the reader stops routing to it).
    bool finished() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // Set once before the state is shared: what cancel() sends (OUT 63, 64, 93).
    std::function<void()> cancel_action;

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

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool ended_ = false;
    bool cancelled_ = false;
    std::optional<Notice> error_;
    std::optional<std::chrono::milliseconds> silence_;
    Clock::time_point last_activity_;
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
void Subscription<Item>::cancel() {
    if (state_) state_->cancel();
}

}  // namespace qvdesk::ibkr::tws
