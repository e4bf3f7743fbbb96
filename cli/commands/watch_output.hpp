#pragma once
// What watch writes, queued and written by a thread of its own: a reader that stops reading
// (a stalled pager, a full pipe) then blocks that thread only, and the main thread goes on
// taking events and signals.
//
// What the reader has not taken yet stays small: an entry with a key replaces the unwritten
// entry of that key and moves to the end of the queue (quotes per symbol, metrics and positions
// per account keep only their latest value); entries without a key (order events) are all kept,
// up to a bound.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qvdesk::cli {

class OutputQueue {
public:
    // Writes to `fd` (and to whatever descriptor an entry names). At most `max_kept` counted
    // entries wait at a time.
    OutputQueue(int fd, std::size_t max_kept);
    // Lets the writer go; one stuck in a write is left to the end of the process.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    enum class Queued { added, replaced, full };

    // Queues `text` for the queue's descriptor. With a key: replaces an unwritten entry of that
    // key. Without: kept and counted; `full` (and not queued) when max_kept already wait.
    Queued push(std::string key, std::string text);
    // Queues `text` for `fd`, kept in order with the rest and never counted (marker lines, and
    // diagnostics when standard error is the same file as standard output).
    void push_to(int fd, std::string text);
    // Waits until everything queued is written, a write failed or the deadline passed; true
    // when all was written.
    bool flush_until(std::chrono::steady_clock::time_point deadline);
    // The errno of the write that failed; 0 while every write succeeded.
    int error() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qvdesk::cli
