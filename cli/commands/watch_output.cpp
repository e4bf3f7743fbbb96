/*
 * Text passes from the callers to one detached writer thread through a list guarded by a mutex.
 * push and push_to append entries, run takes them from the front and writes each with the lock
 * released, and flush_until waits for the list to drain. One condition variable signals both new
 * work and progress, so each waiter tests its own condition. After a failed write the thread
 * stores the errno and ends, leaving the rest of the queue unwritten.
 */
#include "commands/watch_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qvdesk::cli {

namespace {

struct Entry {
    int fd;
    std::string key;  // empty: never replaced
    std::string text;
    bool counted;
};

// The whole text, however the descriptor takes it; false with errno set when it refuses.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {  // someone made it non-blocking
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

struct OutputQueue::Shared {
    int fd;
    std::size_t max_kept;
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Entry> queue;
    // List iterators stay valid while other entries come and go, so a keyed entry can be erased
    // from the middle without a search. A key is present only while its entry is still queued.
    std::unordered_map<std::string, std::list<Entry>::iterator> keyed;
    std::size_t kept = 0;
    bool writing = false;
    bool closing = false;
    int error = 0;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queue.empty() || closing; });
            // Reached with an empty queue only when closing is set, so entries queued before the
            // destructor ran are still written first unless a write fails.
            if (queue.empty()) return;
            Entry entry = std::move(queue.front());
            queue.pop_front();
            // Dropped before the write starts, so a push with the same key during the write
            // appends a new entry and leaves the one in progress alone.
            if (!entry.key.empty()) keyed.erase(entry.key);
            if (entry.counted) --kept;
            // The entry has left the queue but is not out yet; without this flag flush_until would
            // see an empty queue and report success too early.
            writing = true;
            lock.unlock();
            const bool written = write_all(entry.fd, entry.text);
            // Taken before the lock is retaken, since later calls may change errno.
            const int code = errno;
            lock.lock();
            writing = false;
            if (!written) {
                error = code == 0 ? EIO : code;
                changed.notify_all();
                return;
            }
            changed.notify_all();
        }
    }
};

OutputQueue::OutputQueue(int fd, std::size_t max_kept) : shared_(std::make_shared<Shared>()) {
    shared_->fd = fd;
    shared_->max_kept = max_kept;
    // The thread holds the state too: it may outlive this object inside a blocked write.
    std::thread([shared = shared_] { shared->run(); }).detach();
}

OutputQueue::~OutputQueue() {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->changed.notify_all();
}

OutputQueue::Queued OutputQueue::push(std::string key, std::string text) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    Queued result = Queued::added;
    if (key.empty()) {
        if (s.kept >= s.max_kept) return Queued::full;
        ++s.kept;
        s.queue.push_back(Entry{s.fd, {}, std::move(text), true});
    } else {
        // The newest value goes to the end, so that lines keep the order of their times.
        if (const auto known = s.keyed.find(key); known != s.keyed.end()) {
            s.queue.erase(known->second);
            s.keyed.erase(known);
            result = Queued::replaced;
        }
        s.queue.push_back(Entry{s.fd, key, std::move(text), false});
        s.keyed.emplace(std::move(key), std::prev(s.queue.end()));
    }
    s.changed.notify_all();
    return result;
}

void OutputQueue::push_to(int fd, std::string text) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    s.queue.push_back(Entry{fd, {}, std::move(text), false});
    s.changed.notify_all();
}

bool OutputQueue::flush_until(std::chrono::steady_clock::time_point deadline) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, deadline,
                         [&] { return s.error != 0 || (s.queue.empty() && !s.writing); });
    return s.error == 0 && s.queue.empty() && !s.writing;
}

int OutputQueue::error() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
}

}  // namespace qvdesk::cli
