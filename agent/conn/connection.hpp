#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "conn/clock_check.hpp"
#include "conn/state_recorder.hpp"
#include "msg/message.hpp"

namespace conn {

class WebSocket;

// Commands on CloudConnect (and on the statistics task's command channel).
inline constexpr std::string_view CreateCloudConnection = "connect";
inline constexpr std::string_view DisconnectCloudConnection = "disconnect";

struct Options {
  // Pause between connection attempts.
  std::chrono::milliseconds retryDelay{10'000};
  // How long a read may wait; only pings and pongs from the service move it on.
  std::chrono::milliseconds readDeadline{20'000};
  // How often the agent pings the service.
  std::chrono::milliseconds pingPeriod{9'000};
  // Largest message accepted from the service, in bytes.
  std::size_t readLimit = 4096;
  ClockCheck clock;
};

// Run after every established connection, before anything else is read or written: it puts
// the registration record on Send.
using RegisterFn = std::function<void()>;

// The agent's one connection to the cloud service: a WebSocket over TLS that is turned on and
// off by command, registers after every connection, keeps itself alive with pings and
// reconnects after every failure while it is on.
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

  // Records the connection state in the agent information file (a second text is the
  // activation status).
  void ConnectionState(const std::vector<std::string>& states) { recorder_(states); }

  // Ends the command loop and every task of the connection, closes the socket and the
  // channels, and waits for all of it. For tests and an orderly exit.
  void Shutdown();

private:
  void createConnection();
  common::Result<std::shared_ptr<WebSocket>> connect();
  void readPump(const std::shared_ptr<WebSocket>& ws);
  void writePump(const std::shared_ptr<WebSocket>& ws,
                 const std::shared_ptr<common::Channel<bool>>& disconnect);
  // Closes and forgets the disconnect signal, if there is one; true when there was.
  bool closeDisconnect();
  // Runs fn in a task of its own that Shutdown waits for.
  void spawn(std::function<void()> fn);
  // Waits for `d` or until Shutdown; false when shutting down.
  bool pause(std::chrono::milliseconds d);

  struct Tasks;

  const std::string addr_;
  SSL_CTX* tls_;
  const Options options_;
  StateRecorder recorder_;
  std::atomic<bool> cloudConnectEnabled_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards the fields below
  std::condition_variable stopCv_;
  std::shared_ptr<common::Channel<bool>> disconnect_;
  std::shared_ptr<WebSocket> ws_;
  RegisterFn callBackRegistered_;

  std::shared_ptr<Tasks> tasks_;
};

std::shared_ptr<Conn> NewConnection(std::string addr, SSL_CTX* tls, Options options = {});

}  // namespace conn
