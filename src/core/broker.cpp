/*
 * Gives several broker operations defaults that succeed with empty results, keeps the first
 * non-empty reason for a stream's end under a mutex, and detaches stream threads instead of
 * joining them.
 */
#include "qvdesk/core/broker.hpp"

namespace qvdesk {

Status BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }

Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }

Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }

Status BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }

void BrokerHandle::disconnect() {}

void StreamEndReason::set(std::string reason) {
    std::lock_guard lock(mutex_);
    if (reason_.empty()) reason_ = std::move(reason);
}

std::string StreamEndReason::get() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

StreamThread& StreamThread::operator=(StreamThread&& other) noexcept {
    if (this != &other) {
        // Assigning to a std::thread that is still joinable calls std::terminate, so the old one
        // is let go first.
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

StreamThread::~StreamThread() {
    if (thread_.joinable()) thread_.detach();
}

}  // namespace qvdesk
