#pragma once

#include <cstdint>

// Software timers advanced by the main loop. Indexes name timers; 65535 names none.
struct EipsTimer;
using EipsTimerCallback = void (*)(std::uint16_t index, std::uint32_t arg, EipsTimer* entry);

struct EipsTimer {
  std::uint8_t state;  // kTimerStopped, kTimerRunning or kTimerExpired
  std::uint8_t inUse;
  std::uint32_t remaining;  // microseconds, compared as signed
  std::uint32_t reload;     // microseconds
  EipsTimerCallback callback;
  std::uint32_t arg;  // the index of the record the timer belongs to
};

inline constexpr std::uint8_t kTimerStopped = 0;
inline constexpr std::uint8_t kTimerRunning = 1;
inline constexpr std::uint8_t kTimerExpired = 2;
inline constexpr std::uint16_t kMaxTimers = 200;
inline constexpr std::uint16_t kNoTimer = 65535;
// The longest time a timer may be given: remaining time is compared as a signed 32-bit number,
// so a longer one would read as overdue and fire on every tick. Longer times are held here.
inline constexpr std::uint32_t kTimerMaxUs = 0x7FFFFFFF;

extern "C" EipsTimer EIPS_Timers[kMaxTimers];
extern "C" std::uint16_t EIPS_UsedTimerIx[kMaxTimers];  // allocated entries, ascending
extern "C" std::uint16_t EIPS_NumTimerIxUsed;

void eips_timer_init();
// Allocates a stopped timer; running out of timers at start-up is fatal.
std::uint16_t eips_timer_create(std::uint32_t periodUs, EipsTimerCallback callback,
                                std::uint32_t arg);
// The allocation step alone: kNoTimer (with a message on stdout) when the pool is full.
std::uint16_t eips_timer_alloc();
void eips_timer_start(std::uint16_t index, std::uint32_t periodUs);
void eips_timer_set(std::uint16_t index, std::uint32_t firstUs, std::uint32_t periodUs);
void eips_timer_restart(std::uint16_t index);
// Restart of a periodic timer that keeps its phase: the next expiry is one period after the
// moment it was due, not after the pass that noticed it (cyclic production at the RPI).
void eips_timer_restartInPhase(std::uint16_t index);
void eips_timer_stop(std::uint16_t index);
void eips_timer_reloadIfRunning(std::uint16_t index);
bool eips_timer_isActive(std::uint16_t index);
// Fired and not started again since.
bool eips_timer_isExpired(std::uint16_t index);
// Advances every running timer by `elapsedUs`; expired ones call back from here.
void eips_timer_tick(std::uint32_t elapsedUs);
// The time the pool has been advanced by since the process started (microseconds).
std::uint64_t eips_timer_clock();
// The smallest remaining time of the running timers (0 if one is already due), or
// UINT32_MAX when none runs: how long the idle main loop may wait.
std::uint32_t eips_timer_nextDue();
