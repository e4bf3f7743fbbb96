// The thread handle that a stream's start hands back: dropping it while the thread still runs
// must not end the process, as dropping a running std::thread would.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "qvdesk/core/broker.hpp"

namespace qvdesk {
namespace {

using namespace std::chrono_literals;

TEST(StreamThread, DroppingOrReplacingARunningThreadLetsItRunOn) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto worker = [released, finished] {
        released.wait();
        finished->fetch_add(1);
    };
    {
        StreamThread dropped{std::thread(worker)};
        StreamThread replaced{std::thread(worker)};
        replaced = StreamThread{std::thread(worker)};
        ASSERT_TRUE(dropped.joinable());
    }  // all three still wait: a std::thread here would have called std::terminate
    release->set_value();
    for (int i = 0; i < 1000 && finished->load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished->load(), 3);
}

TEST(StreamThread, JoinWaitsForTheEnd) {
    std::atomic<bool> done{false};
    StreamThread thread{std::thread([&] { done = true; })};
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(thread.joinable());
}

}  // namespace
}  // namespace qvdesk
