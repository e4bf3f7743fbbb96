/*
 * Passes values from many senders to one receiver through a ChannelCore that both sides own by
 * shared_ptr. Senders push under the mutex and then notify; the receiver waits on the same
 * condition variable and pops in sending order. Each attached Sender counts once in senders, and
 * the drop to zero wakes the receiver so that it can report the disconnect. In the other
 * direction, closing the receiver clears receiver_alive, and later sends hand their value back.
 */
#pragma once
// Implementation of the event channel: a mutex, a condition variable and a deque, with a
// count of live senders and a flag for the receiver.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>

namespace qvdesk {

namespace detail {

template <class T>
struct ChannelCore {
    // Guards queue, senders and receiver_alive; they are read and written only with it held.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    // The count travels with the pointer: no attach here, and the emptied source skips its detach.
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    // The parameter is already a counted copy or a moved-in handle. After the swap it carries the
    // old core away, and its destructor gives up that count.
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { detach(); }

    // Fails (returns the value back) when the receiver is gone.
    std::expected<void, T> send(T value) const {
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return std::unexpected(std::move(value));
            core_->queue.push_back(std::move(value));
        }
        core_->ready.notify_one();
        return {};
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        attach();
    }
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        bool last = false;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        // Without this wake-up a receiver blocked in recv() would sleep on after the last sender
        // left. It comes before the reset, while this handle still keeps the condition variable
        // alive.
        if (last) core_->ready.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Returns at once: a value, RecvError::empty, or RecvError::disconnected.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(core_->mutex);
        return pop_locked(RecvError::empty);
    }

    // Waits until a value arrives, the deadline passes (timed_out) or the last sender is gone
    // and the queue is empty (disconnected).
    template <class Clock, class Duration>
    std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(core_->mutex);
        // The wait's own result is ignored; pop_locked decides from the state under the lock, so a
        // value that arrives right at the deadline is still returned.
        core_->ready.wait_until(lock, deadline,
                                [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked(RecvError::timed_out);
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> limit) {
        return recv_until(std::chrono::steady_clock::now() + limit);
    }

    // Blocks until a value arrives or the channel disconnects.
    std::expected<T, RecvError> recv() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked(RecvError::disconnected);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    // The caller must hold the mutex. The queue is looked at before the sender count, so with two
    // values queued and no sender left, two calls return values and the third returns
    // disconnected.
    std::expected<T, RecvError> pop_locked(RecvError when_empty) {
        if (!core_->queue.empty()) {
            T value = std::move(core_->queue.front());
            core_->queue.pop_front();
            return value;
        }
        if (core_->senders == 0) return std::unexpected(RecvError::disconnected);
        return std::unexpected(when_empty);
    }

    void close() {
        if (!core_) return;
        // Declared outside the locked block so that unread values are destroyed after the mutex is
        // released; a destructor of T that used this channel would otherwise deadlock.
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    // The Sender constructor raises the count to 1, and moving it into the pair leaves it at 1.
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qvdesk
