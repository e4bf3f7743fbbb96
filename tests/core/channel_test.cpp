// The event channel: ordering and completeness under several producers, and the
// disconnected / timed-out / empty distinctions.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "qvdesk/core/channel.hpp"

namespace qvdesk {
namespace {

using namespace std::chrono_literals;
constexpr auto k_patience = 10s;  // bound for waits that should end at once

// The error of a receive, or nullopt when it gave a value.
template <class T>
std::optional<RecvError> error_of(const std::expected<T, RecvError>& got) {
    if (got.has_value()) return std::nullopt;
    return got.error();
}

TEST(Channel, SeveralProducersNothingLostOrDuplicated) {
    constexpr int k_producers = 4;
    constexpr int k_per_producer = 20000;
    auto [tx, rx] = make_channel<int>();
    std::optional<Sender<int>> last_sender(tx);  // held back to watch the disconnect

    std::vector<std::thread> producers;
    for (int p = 0; p < k_producers; ++p) {
        producers.emplace_back([sender = tx, p] {
            for (int i = 0; i < k_per_producer; ++i) ASSERT_TRUE(sender.send(p * k_per_producer + i).has_value());
        });
    }
    { auto dropped = std::move(tx); }

    std::set<int> seen;
    std::vector<int> next(k_producers, 0);
    while (seen.size() < k_producers * k_per_producer) {
        auto got = rx.recv_timeout(k_patience);
        ASSERT_TRUE(got.has_value()) << "receive ended early: " << static_cast<int>(got.error());
        const int producer = *got / k_per_producer;
        EXPECT_EQ(*got % k_per_producer, next[producer]) << "out of order for producer " << producer;
        next[producer] = *got % k_per_producer + 1;
        EXPECT_TRUE(seen.insert(*got).second) << "duplicate " << *got;
    }
    for (auto& t : producers) t.join();

    // Every producer is gone, but one sender is left: still connected.
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::empty);
    EXPECT_EQ(error_of(rx.recv_timeout(1ms)), RecvError::timed_out);
    last_sender.reset();
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::disconnected);
    EXPECT_EQ(error_of(rx.recv_timeout(k_patience)), RecvError::disconnected);
}

TEST(Channel, TimedReceiveTellsDisconnectedFromTimedOut) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(error_of(rx.recv_timeout(5ms)), RecvError::timed_out);
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::empty);

    // A waiting receive wakes when the last sender goes away on another thread.
    std::thread producer([sender = std::move(tx)] { ASSERT_TRUE(sender.send(7).has_value()); });
    auto first = rx.recv_timeout(k_patience);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 7);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(rx.recv_timeout(k_patience)), RecvError::disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, k_patience);
    producer.join();
    EXPECT_EQ(error_of(rx.recv()), RecvError::disconnected);
}

TEST(Channel, QueuedValuesOutliveTheSenders) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
    ASSERT_TRUE(tx.send(std::make_unique<int>(2)).has_value());
    { auto dropped = std::move(tx); }
    EXPECT_EQ(**rx.try_recv(), 1);
    EXPECT_EQ(**rx.recv(), 2);
    EXPECT_EQ(error_of(rx.recv()), RecvError::disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    { auto dropped = std::move(rx); }
    auto back = tx.send(std::make_unique<int>(5));
    ASSERT_FALSE(back.has_value());
    ASSERT_TRUE(back.error());
    EXPECT_EQ(*back.error(), 5);
}

TEST(Channel, AssignedSenderReleasesItsOldChannel) {
    auto [tx1, rx1] = make_channel<int>();
    auto [tx2, rx2] = make_channel<int>();
    Sender<int> copy = tx2;
    copy = tx1;  // rx2 still has tx2
    tx1 = tx2;   // rx1 still has copy
    EXPECT_EQ(error_of(rx1.try_recv()), RecvError::empty);
    { auto dropped = std::move(copy); }
    EXPECT_EQ(error_of(rx1.try_recv()), RecvError::disconnected);
    ASSERT_TRUE(tx1.send(3).has_value());
    EXPECT_EQ(*rx2.try_recv(), 3);
}

}  // namespace
}  // namespace qvdesk
