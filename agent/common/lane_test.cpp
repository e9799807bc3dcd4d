/*
 * Exercises a lane with real threads, once for its bounds and once for its shutdown. The first
 * test parks jobs on a channel until the number accepted is known, then closes it and watches the
 * workers end and a later job bring one back. The second queues slow jobs behind a single worker
 * and stops the lane.
 */
#include "common/lane.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/channel.hpp"
#include "common/thread_testing.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(LaneTest, BoundsRunningAndWaitingJobsAndRefusesBeyond) {
  const int before = testing::ThreadCount();
  Lane lane("lane-test", 2, 3, 100ms);
  Channel<bool> gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto job = [&] {
    const int now = ++running;
    // Raises `most` to `now` without losing a higher value from another thread: a failed exchange
    // reloads `seen`, and the loop ends once `seen` is no longer smaller.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    (void)gate.recv();
    --running;
    ++done;
  };
  int accepted = 0;
  // No job can finish while the gate is open, so running plus queued climbs to 2 + 3 and the last
  // three offers are refused, however the workers are scheduled.
  for (int i = 0; i < 8; ++i) {
    accepted += lane.TrySubmit(job) ? 1 : 0;
  }
  EXPECT_EQ(accepted, 5);  // two running, three waiting
  EXPECT_LE(testing::ThreadCount(), before + 2);
  gate.close();
  for (int i = 0; i < 250 && done < accepted; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done, accepted);
  EXPECT_LE(most, 2);

  // Idle workers end after the linger time, and the next job starts one again.
  for (int i = 0; i < 100 && testing::ThreadCount() > before; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::ThreadCount(), before);
  Channel<int> result{1};
  EXPECT_TRUE(lane.TrySubmit([&] { result.send(7); }));
  EXPECT_EQ(result.recvFor(5s), 7);
}

TEST(LaneTest, StopRunsWhatWasQueuedAndRefusesTheRest) {
  std::atomic<int> done{0};
  {
    Lane lane("lane-test", 1, 10, 10s);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(lane.TrySubmit([&] {
        std::this_thread::sleep_for(10ms);
        ++done;
      }));
    }
    lane.Stop();
    EXPECT_EQ(done, 5);
    EXPECT_FALSE(lane.TrySubmit([&] { ++done; }));
  }  // the destructor stops again: nothing left to join
  EXPECT_EQ(done, 5);
}

}  // namespace
}  // namespace common
