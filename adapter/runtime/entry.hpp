#pragma once

#include <csignal>
#include <cstdint>

#include "runtime/device_identity.hpp"
#include "runtime/hooks.hpp"
#include "runtime/timers.hpp"

// Set by the SIGTERM handler; the main loop then ends and the daemon exits cleanly.
extern "C" volatile std::sig_atomic_t stopRequested;
inline constexpr std::uint32_t kIdleWaitUs = 500000;
inline constexpr std::uint32_t kLedBlinkUs = 500000;

// Start-up of the whole runtime and object model, in its fixed order.
void eips_init();
// One pass: reset handling or status, timers, sockets. Returns the socket events handled.
int eips_poll(std::uint32_t elapsedUs);
// The Identity status word and the network status indicator from the connection situation.
void eips_updateStatus();
// Indicator states: 0 off, 1 no connection (blinks), 2 I/O timed out (blinks),
// 3 connected, 4 latched.
void eips_setNetworkLed(std::uint8_t state);
std::uint8_t eips_networkLedState();
void eips_ledBlinkTick(std::uint16_t index, std::uint32_t arg, EipsTimer* entry);

// Microseconds since the previous pass (low 32 bits); 0 on the first pass.
std::uint32_t eips_elapsedSince(std::uint64_t* lastPassUs, std::uint64_t nowUs);
// How long an idle loop may wait for the sockets: until the next timer falls due, and never
// longer than half a second.
std::uint32_t eips_idleWaitUs();
// One pass of the main loop, then the wait for the next socket event or due timer.
int eips_loopPass();

// The program: command line, identity, start-up, daemon, loop until SIGTERM.
int eips_main(int argc, char** argv);
