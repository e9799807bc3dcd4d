#include "runtime/timers.hpp"

#include <cstdint>
#include <cstdio>

#include "runtime/fatal.hpp"
#include "runtime/log.hpp"

EipsTimer EIPS_Timers[kMaxTimers];
std::uint16_t EIPS_UsedTimerIx[kMaxTimers];
std::uint16_t EIPS_NumTimerIxUsed;

namespace {

// How far past due each timer was when it last fired (microseconds).
std::uint32_t lateUs[kMaxTimers];
// Every elapsed time the pool was advanced by, summed.
std::uint64_t clockUs;

EipsTimer* usedEntry(std::uint16_t index) {
  if (index >= kMaxTimers || EIPS_Timers[index].inUse == 0) {
    return nullptr;
  }
  return &EIPS_Timers[index];
}

std::uint32_t bounded(std::uint32_t us) {
  return us < kTimerMaxUs ? us : kTimerMaxUs;
}

void rebuildUsedList() {
  std::uint16_t n = 0;
  for (std::uint16_t i = 0; i < kMaxTimers; ++i) {
    if (EIPS_Timers[i].inUse != 0) {
      EIPS_UsedTimerIx[n++] = i;
    }
  }
  EIPS_NumTimerIxUsed = n;
}

}  // namespace

void eips_timer_init() {
  clockUs = 0;
  for (EipsTimer& t : EIPS_Timers) {
    t = EipsTimer{};
  }
  EIPS_NumTimerIxUsed = 0;
}

std::uint16_t eips_timer_alloc() {
  if (EIPS_NumTimerIxUsed >= kMaxTimers) {
    eips_log(LOG_ERR, "ERROR: No free resource to allocate a new timer.");
    return kNoTimer;
  }
  for (std::uint16_t i = 0; i < kMaxTimers; ++i) {
    if (EIPS_Timers[i].inUse == 0) {
      EIPS_Timers[i] = EipsTimer{};
      EIPS_Timers[i].inUse = 1;
      rebuildUsedList();
      return i;
    }
  }
  return kNoTimer;
}

std::uint16_t eips_timer_create(std::uint32_t periodUs, EipsTimerCallback callback,
                                std::uint32_t arg) {
  const std::uint16_t index = eips_timer_alloc();
  if (index == kNoTimer) {
    eips_fatal("eips_timer_create", 0);
  }
  EipsTimer& t = EIPS_Timers[index];
  t.remaining = bounded(periodUs);
  t.reload = bounded(periodUs);
  t.callback = callback;
  t.arg = arg;
  t.state = kTimerStopped;
  return index;
}

void eips_timer_start(std::uint16_t index, std::uint32_t periodUs) {
  eips_timer_set(index, periodUs, periodUs);
}

void eips_timer_set(std::uint16_t index, std::uint32_t firstUs, std::uint32_t periodUs) {
  if (EipsTimer* t = usedEntry(index)) {
    t->remaining = bounded(firstUs);
    t->reload = bounded(periodUs);
    t->state = kTimerRunning;
  }
}

void eips_timer_restart(std::uint16_t index) {
  if (EipsTimer* t = usedEntry(index)) {
    t->remaining = t->reload;
    t->state = kTimerRunning;
  }
}

void eips_timer_restartInPhase(std::uint16_t index) {
  if (EipsTimer* t = usedEntry(index)) {
    // A whole period or more behind: the missed expiries are skipped, not made up in a burst.
    const std::uint32_t late = t->reload != 0 ? lateUs[index] % t->reload : 0;
    t->remaining = t->reload - late;
    t->state = kTimerRunning;
  }
}

void eips_timer_stop(std::uint16_t index) {
  if (EipsTimer* t = usedEntry(index)) {
    t->state = kTimerStopped;
  }
}

void eips_timer_reloadIfRunning(std::uint16_t index) {
  EipsTimer* t = usedEntry(index);
  if (t != nullptr && t->state == kTimerRunning) {
    t->remaining = t->reload;
  }
}

bool eips_timer_isActive(std::uint16_t index) {
  const EipsTimer* t = usedEntry(index);
  return t != nullptr && (t->state == kTimerRunning || t->state == kTimerExpired);
}

bool eips_timer_isExpired(std::uint16_t index) {
  const EipsTimer* t = usedEntry(index);
  return t != nullptr && t->state == kTimerExpired;
}

void eips_timer_tick(std::uint32_t elapsedUs) {
  clockUs += elapsedUs;
  if (elapsedUs == 0 || EIPS_NumTimerIxUsed == 0) {
    return;
  }
  // Callbacks may start or stop other timers (never allocate), so the list stays as it is.
  for (std::uint16_t n = 0; n < EIPS_NumTimerIxUsed; ++n) {
    const std::uint16_t index = EIPS_UsedTimerIx[n];
    EipsTimer& t = EIPS_Timers[index];
    if (t.state != kTimerRunning) {
      continue;
    }
    // Signed, so that a timer overtaken by a long pass reads as overdue instead of wrapping
    // to a huge remaining time.
    const auto left = static_cast<std::int32_t>(t.remaining - elapsedUs);
    if (left > 0) {
      t.remaining = static_cast<std::uint32_t>(left);
      continue;
    }
    t.state = kTimerExpired;
    t.remaining = 0;
    lateUs[index] = 0u - static_cast<std::uint32_t>(left);
    if (t.callback != nullptr) {
      t.callback(index, t.arg, &t);
    }
  }
}

std::uint64_t eips_timer_clock() {
  return clockUs;
}

std::uint32_t eips_timer_nextDue() {
  std::uint32_t next = UINT32_MAX;
  for (std::uint16_t n = 0; n < EIPS_NumTimerIxUsed; ++n) {
    const EipsTimer& t = EIPS_Timers[EIPS_UsedTimerIx[n]];
    if (t.state != kTimerRunning) {
      continue;
    }
    const auto left = static_cast<std::int32_t>(t.remaining);
    const std::uint32_t due = left > 0 ? static_cast<std::uint32_t>(left) : 0;
    if (due < next) {
      next = due;
    }
  }
  return next;
}
