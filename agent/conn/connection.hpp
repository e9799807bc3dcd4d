#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "conn/clock_check.hpp"
#include "msg/message.hpp"

namespace conn {

class WebSocket;

// Commands on CloudConnect (and on the statistics task's command channel).
inline constexpr std::string_view CreateCloudConnection = "connect";
inline constexpr std::string_view DisconnectCloudConnection = "disconnect";

// Where the connection reports its state ("failed", "connected", "disconnected"); a second
// text is the activation status. The entry wires it to the agent information file.
using StateObserver = std::function<void(const std::vector<std::string>& states)>;

struct Options {
  // Pause between connection attempts.
  std::chrono::milliseconds retryDelay{10'000};
  // How long a read may wait; only pings and pongs from the service move it on.
  std::chrono::milliseconds readDeadline{20'000};
  // How often the agent pings the service.
  std::chrono::milliseconds pingPeriod{9'000};
  // Limit of each step of a dial (TCP connect, TLS handshake, WebSocket upgrade).
  std::chrono::milliseconds handshakeTimeout{30'000};
  // Largest message accepted from the service, in bytes.
  std::size_t readLimit = 4096;
  ClockCheck clock;
  // None: the state goes nowhere.
  StateObserver stateObserver;
};

// Builds the registration record (fresh system information) for a new connection; the
// connection writes it itself, as the first record, before anything is taken from Send.
using RegisterFn = std::function<msg::Record()>;

// The agent's one connection to the cloud: a WebSocket over TLS that is turned on and off by
// command, registers after every connection, keeps itself alive with pings and reconnects
// after every failure while it is on.
//
// Everything that decides whether to dial runs in the command loop's task (Start): the
// commands, the dial with its retries, and the reconnection after a lost link, which the read
// pump reports back to the loop. So a "disconnect" is seen between attempts and during one.
class Conn {
public:
  // `tls` is shared (its reference count is raised), not taken over.
  Conn(std::string addr, SSL_CTX* tls, Options options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Every record to send. No room: a sender waits until a write pump takes its record.
  common::Channel<msg::Record> Send{0};
  // "connect" and "disconnect".
  common::Channel<std::string> CloudConnect{1};
  // Every message read from the service.
  common::Channel<msg::Message> Receive{256};

  // The command loop. Runs until Shutdown; the agent never calls that.
  void Start(RegisterFn registerCallback);

  // Reports a state to the observer of the options.
  void ConnectionState(const std::vector<std::string>& states) {
    if (options_.stateObserver) {
      options_.stateObserver(states);
    }
  }

  // Hands `record` to the current connection's write pump ahead of Send, without waiting;
  // false (and the record is dropped) when no connection is established or one is already
  // waiting. For notices that only make sense on the open connection.
  bool SendIfConnected(msg::Record record);

  // Ends the command loop and every task of the connection, closes the socket and the
  // channels, and waits for all of it. For tests and an orderly exit.
  void Shutdown();

private:
  // The connection procedure: dials until a connection is established, cloud management is
  // switched off or the connection shuts down.
  void createConnection();
  enum class Attempt { Established, Failed, SwitchedOff };
  Attempt attempt();
  // Dials once, watching CloudConnect; null when the dial failed or was abandoned.
  std::shared_ptr<WebSocket> dial(Attempt& outcome);
  // Registers on the new socket and starts the pumps.
  bool establish(const std::shared_ptr<WebSocket>& ws);
  // Waits the retry delay, watching CloudConnect; false when dialling is to stop.
  bool waitBeforeRetry();
  // The switch went off during the connection procedure: logged and recorded.
  void stoppedDialling();
  // A command taken while dialling; true when it switches cloud management off.
  bool switchedOff(const std::optional<std::string>& command);
  void readPump(const std::shared_ptr<WebSocket>& ws, std::uint64_t generation);
  void writePump(const std::shared_ptr<WebSocket>& ws,
                 const std::shared_ptr<common::Channel<bool>>& disconnect);
  // Whether a connection is established (its disconnect signal exists).
  bool connected();
  // Closes and forgets the disconnect signal, if there is one; true when there was.
  bool closeDisconnect();
  // Runs fn in a task of its own that Shutdown waits for; false (logged) when no thread can
  // be started.
  bool spawn(std::function<void()> fn);

  struct Tasks;

  const std::string addr_;
  SSL_CTX* tls_;
  const Options options_;
  std::atomic<bool> cloudConnectEnabled_{false};
  std::atomic<bool> stopping_{false};
  // Records that go out before anything on Send (SendIfConnected).
  common::Channel<msg::Record> urgent_{1};
  // The read pump's report of a lost link, with the connection's number.
  common::Channel<std::uint64_t> linkLost_{4};

  std::mutex mu_;  // guards the fields below
  std::shared_ptr<common::Channel<bool>> disconnect_;
  std::shared_ptr<WebSocket> ws_;
  RegisterFn callBackRegistered_;
  std::uint64_t generation_ = 0;

  std::shared_ptr<Tasks> tasks_;
};

std::shared_ptr<Conn> NewConnection(std::string addr, SSL_CTX* tls, Options options = {});

}  // namespace conn
