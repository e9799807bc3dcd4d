#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "conn/clock_check.hpp"
#include "msg/message.hpp"

namespace conn {

// The commands of Conn::Command (and of the statistics task).
inline constexpr std::string_view CreateCloudConnection = "connect";
inline constexpr std::string_view DisconnectCloudConnection = "disconnect";

// Where the connection reports its state ("failed", "connected", "disconnected"); a second
// text is the activation status. The entry wires it to the agent information file.
using StateObserver = std::function<void(const std::vector<std::string>& states)>;

inline constexpr double kDefaultRetryJitter = 0.5;

// Small and cheap: it only spreads retries, nothing secret depends on it.
using RetryRandom = std::minstd_rand;

// The pause after a failed attempt: `base` plus a part drawn from `random`, uniformly in
// [0, jitter × base] to the millisecond (jitter clamped to [0, 1], NaN as 0; the sum never
// goes past the largest duration).
std::chrono::milliseconds retryPause(std::chrono::milliseconds base, double jitter,
                                     RetryRandom& random);

// The retry spread of the "[Connection] RetrySpread" setting: a whole percentage of the retry
// pause from 0 to 100, as a fraction; anything else is logged and the default is used.
double retrySpreadSetting(const std::string& text);

struct Options {
  // Pause after a failed connection attempt, before the next one...
  std::chrono::milliseconds retryDelay{10'000};
  // ...plus a random part drawn anew for each pause, uniformly between 0 and this fraction of
  // retryDelay (0 to 1; anything else is clamped), so that a fleet that lost the service at
  // the same moment does not come back in step.
  double retryJitter = kDefaultRetryJitter;
  // How long a read may wait; only pings and pongs from the service move it on.
  std::chrono::milliseconds readDeadline{20'000};
  // How often the agent pings the service.
  std::chrono::milliseconds pingPeriod{9'000};
  // Limit of each step of a dial (name lookup, TCP connect, TLS handshake, WebSocket upgrade).
  std::chrono::milliseconds handshakeTimeout{30'000};
  // Largest message accepted from the service, in bytes.
  std::size_t readLimit = 4096;
  ClockCheck clock;
  // None: the state goes nowhere.
  StateObserver stateObserver;
};

// Builds the registration record (fresh system information) for a new connection; the
// connection writes it itself, as the first record, before anything else goes out.
using RegisterFn = std::function<msg::Record()>;

// Receives every message read from the service, on the connection's thread: it must hand the
// message on and return at once, since the link is not read meanwhile.
using MessageFn = std::function<void(msg::Message)>;

// How many records may wait for the link. A sender waits for room beyond it, so that a link
// that is down or a service that does not read cannot make the queue grow without end.
inline constexpr std::size_t kOutboxLimit = 64;

// The agent's one connection to the cloud: a WebSocket over TLS that is turned on and off by
// command, registers after every connection, keeps itself alive with pings and reconnects
// after every failure while it is on.
//
// All of it runs on one io_context, driven by the thread that calls Start: the commands, the
// connection procedure with its retries, and the read, write and ping loops, each with its own
// time limit. Nothing on that thread waits: the clock check and the name lookup, which can
// stall, run on a short-lived thread of their own ("dial-prep") whose result is simply
// dropped when the switch goes off meanwhile; reading goes on whatever the rest of the agent
// does, so pings and pongs are always seen.
class Conn {
public:
  // `tls` is shared (its reference count is raised), not taken over.
  Conn(std::string addr, SSL_CTX* tls, Options options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the connection on the calling thread until Shutdown. Each message read is handed to
  // `onMessage`.
  void Start(RegisterFn registerCallback, MessageFn onMessage);

  // "connect" or "disconnect"; never waits. Anything else is ignored.
  void Command(std::string_view command);

  // Queues a record for the service; during an outage it goes out on the next connection,
  // after the registration. Waits while kOutboxLimit records wait already, or one while no
  // link is established (the connection's own thread never waits); false once the connection
  // is shut down.
  bool Send(msg::Record record);

  // Reports a state to the observer of the options.
  void ConnectionState(const std::vector<std::string>& states) {
    if (options_.stateObserver) {
      options_.stateObserver(states);
    }
  }

  // Puts `record` ahead of everything queued, without waiting; false (and the record is
  // dropped) when no connection is established or one is already waiting. For notices that
  // only make sense on the open connection.
  bool SendIfConnected(msg::Record record);

  // Ends Start and every task of the connection, closes the socket, and waits for all of it.
  // For tests and an orderly exit.
  void Shutdown();

private:
  struct Impl;
  const Options options_;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Conn> NewConnection(std::string addr, SSL_CTX* tls, Options options = {});

}  // namespace conn
