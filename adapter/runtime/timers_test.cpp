#include "runtime/timers.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/log_testing.hpp"

namespace {

std::vector<std::uint32_t> fired;  // the argument of each callback, in call order

void record(std::uint16_t, std::uint32_t arg, EipsTimer*) {
  fired.push_back(arg);
}

void recordAndRestart(std::uint16_t index, std::uint32_t arg, EipsTimer*) {
  fired.push_back(arg);
  eips_timer_restart(index);
}

class TimerPool : public ::testing::Test {
protected:
  void SetUp() override {
    eips_timer_init();
    fired.clear();
  }
};

TEST_F(TimerPool, PeriodicTimerFiresOncePerTickHoweverLargeTheStep) {
  const std::uint16_t t = eips_timer_create(400000, recordAndRestart, 7);
  eips_timer_start(t, 400000);
  eips_timer_tick(500000);
  EXPECT_EQ(fired, std::vector<std::uint32_t>{7});
  // A step of ten periods still fires once: no catching up.
  eips_timer_tick(4000000);
  EXPECT_EQ(fired.size(), 2u);
  eips_timer_tick(500000);
  EXPECT_EQ(fired.size(), 3u);
}

TEST_F(TimerPool, RemainingReachingZeroExpiresAndOneMicrosecondShortDoesNot) {
  const std::uint16_t a = eips_timer_create(1000, record, 1);
  const std::uint16_t b = eips_timer_create(1001, record, 2);
  eips_timer_start(a, 1000);
  eips_timer_start(b, 1001);
  eips_timer_tick(1000);
  EXPECT_EQ(fired, std::vector<std::uint32_t>{1});
  EXPECT_EQ(EIPS_Timers[a].state, kTimerExpired);
  EXPECT_EQ(EIPS_Timers[a].remaining, 0u);
  EXPECT_EQ(EIPS_Timers[b].remaining, 1u);
  // An expired timer stays expired and does not fire again.
  eips_timer_tick(1);
  EXPECT_EQ(fired, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(TimerPool, RemainingIsComparedSignedSoLongerTimesAreHeldBelow2To31) {
  // A remaining time at 2^31 or above would read as already overdue, not as 35 minutes, and
  // fire on every tick: the pool holds every time it is given at 2^31 - 1.
  const std::uint16_t t = eips_timer_create(0xFFFFFFFFu, record, 3);
  EXPECT_EQ(EIPS_Timers[t].reload, kTimerMaxUs);
  const struct {
    std::uint32_t first, period;
  } cases[] = {{0x80000000u, 1000}, {1000, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0x80000001u}};
  for (const auto& c : cases) {
    eips_timer_set(t, c.first, c.period);
    EXPECT_LE(EIPS_Timers[t].remaining, kTimerMaxUs);
    EXPECT_LE(EIPS_Timers[t].reload, kTimerMaxUs);
  }
  eips_timer_start(t, 0x80000001u);
  EXPECT_EQ(EIPS_Timers[t].remaining, kTimerMaxUs);
  eips_timer_tick(1);
  EXPECT_TRUE(fired.empty());
  eips_timer_restart(t);
  eips_timer_tick(kTimerMaxUs - 1);
  EXPECT_TRUE(fired.empty());
  eips_timer_tick(1);
  EXPECT_EQ(fired, std::vector<std::uint32_t>{3});
}

TEST_F(TimerPool, StopReloadAndRestart) {
  const std::uint16_t t = eips_timer_create(30000000, record, 0);
  EXPECT_FALSE(eips_timer_isActive(t));
  eips_timer_tick(40000000);  // a created timer is stopped
  EXPECT_TRUE(fired.empty());

  eips_timer_start(t, 1000);
  eips_timer_tick(600);
  eips_timer_reloadIfRunning(t);  // back to a full period
  eips_timer_tick(600);
  EXPECT_TRUE(fired.empty());
  eips_timer_tick(400);
  EXPECT_EQ(fired.size(), 1u);
  EXPECT_TRUE(eips_timer_isActive(t));  // expired still counts as active

  eips_timer_reloadIfRunning(t);  // an expired timer is not revived
  EXPECT_EQ(EIPS_Timers[t].state, kTimerExpired);

  eips_timer_set(t, 100, 5000);
  eips_timer_stop(t);
  EXPECT_FALSE(eips_timer_isActive(t));
  eips_timer_tick(1000);
  EXPECT_EQ(fired.size(), 1u);
  EXPECT_EQ(EIPS_Timers[t].remaining, 100u);  // stop keeps the times
  eips_timer_restart(t);
  EXPECT_EQ(EIPS_Timers[t].remaining, 5000u);
}

TEST_F(TimerPool, InvalidOrUnallocatedIndexesAreIgnored) {
  for (std::uint16_t index : {std::uint16_t{5}, std::uint16_t{200}, kNoTimer}) {
    eips_timer_start(index, 10);
    eips_timer_set(index, 10, 10);
    eips_timer_restart(index);
    eips_timer_stop(index);
    eips_timer_reloadIfRunning(index);
    EXPECT_FALSE(eips_timer_isActive(index));
  }
  EXPECT_EQ(EIPS_Timers[5].state, kTimerStopped);
}

TEST_F(TimerPool, NextDueIsTheSmallestRunningRemainder) {
  EXPECT_EQ(eips_timer_nextDue(), UINT32_MAX);
  const std::uint16_t a = eips_timer_create(0, record, 0);
  const std::uint16_t b = eips_timer_create(0, record, 0);
  const std::uint16_t c = eips_timer_create(0, record, 0);
  eips_timer_start(a, 900000);
  eips_timer_start(b, 250000);
  eips_timer_start(c, 100);
  eips_timer_stop(c);  // stopped timers do not count
  EXPECT_EQ(eips_timer_nextDue(), 250000u);
  eips_timer_tick(250000);  // b expired: it no longer counts either
  EXPECT_EQ(eips_timer_nextDue(), 650000u);
  eips_timer_start(c, 0);  // started with no time left: due at once
  EXPECT_EQ(eips_timer_nextDue(), 0u);
}

TEST_F(TimerPool, UsedListIsAscendingAndTheFullPoolIsFatal) {
  for (int i = 0; i < kMaxTimers; ++i) {
    ASSERT_EQ(eips_timer_create(0, nullptr, 0), i);
  }
  EXPECT_EQ(EIPS_NumTimerIxUsed, kMaxTimers);
  EXPECT_EQ(EIPS_UsedTimerIx[0], 0);
  EXPECT_EQ(EIPS_UsedTimerIx[199], 199);
  EXPECT_EXIT(eips_timer_create(0, nullptr, 0), ::testing::ExitedWithCode(1), "")
      << "the 201st timer ends start-up";
  logtest::Capture log;
  EXPECT_EQ(eips_timer_alloc(), kNoTimer);
  EXPECT_EQ(log.text(), "ERROR: No free resource to allocate a new timer.\n");
}

}  // namespace

namespace {

void recordAndRestartInPhase(std::uint16_t index, std::uint32_t arg, EipsTimer*) {
  fired.push_back(arg);
  eips_timer_restartInPhase(index);
}

TEST_F(TimerPool, InPhaseRestartKeepsThePeriodWhenTicksComeLate) {
  // A 2 ms timer served by passes that come 300 us late every time: a plain restart would
  // stretch each period to 2.3 ms; in phase, 50 periods take 100 ms.
  const std::uint16_t t = eips_timer_create(2000, recordAndRestartInPhase, 1);
  eips_timer_start(t, 2000);
  std::uint32_t now = 0;
  while (fired.size() < 50) {
    const std::uint32_t step = EIPS_Timers[t].remaining + 300;
    eips_timer_tick(step);
    now += step;
  }
  EXPECT_EQ(now, 50u * 2000 + 300);
  // Several periods behind: the next expiry keeps the phase, nothing is made up.
  eips_timer_tick(EIPS_Timers[t].remaining + 3 * 2000 + 500);
  EXPECT_EQ(fired.size(), 51u);
  EXPECT_EQ(EIPS_Timers[t].remaining, 1500u);
}

}  // namespace
