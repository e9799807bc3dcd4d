#include "conn/connection.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "conn/websocket.hpp"
#include "logging/logger.hpp"
#include "logging/rate_limit.hpp"
#include "msg/wire.hpp"

namespace conn {
namespace {

using Clock = std::chrono::steady_clock;
using logging::limitPeriodicLog;
using logging::LogType;

// What the debug log says about an outgoing record: enough to follow the exchange, without
// the payload, which can carry configuration secrets.
std::string describe(const msg::Record& record) {
  if (const auto* c = std::get_if<msg::ClientConnect>(&record)) {
    return "{" + c->Class + " " + c->ClientId + "}";
  }
  const auto& m = std::get<msg::Message>(record);
  return "{" + std::string(msg::String(m.Type)) + " " + m.RequestId + " " +
         std::string(msg::String(m.State)) + (m.Partial ? " partial" : "") + "}";
}

}  // namespace

struct Conn::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

Conn::Conn(std::string addr, SSL_CTX* tls, Options options)
    : addr_(std::move(addr)),
      tls_(tls),
      options_(std::move(options)),
      tasks_(std::make_shared<Tasks>()) {
  if (tls_ != nullptr) {
    SSL_CTX_up_ref(tls_);
  }
}

Conn::~Conn() {
  Shutdown();
  if (tls_ != nullptr) {
    SSL_CTX_free(tls_);
  }
}

std::shared_ptr<Conn> NewConnection(std::string addr, SSL_CTX* tls, Options options) {
  return std::make_shared<Conn>(std::move(addr), tls, std::move(options));
}

bool Conn::spawn(std::function<void()> fn) {
  auto tasks = tasks_;
  {
    std::lock_guard lock(tasks->mu);
    ++tasks->running;
  }
  // Detached, so that a long-lived agent does not pile up finished threads; the count lets
  // Shutdown wait for them.
  try {
    std::thread([tasks, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(tasks->mu);
      --tasks->running;
      tasks->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    logging::Errorf("Failed to start a connection task: %s", e.what());
    std::lock_guard lock(tasks->mu);
    --tasks->running;
    tasks->cv.notify_all();
    return false;
  }
  return true;
}

void Conn::Start(RegisterFn registerCallback) {
  for (;;) {
    std::optional<std::string> command;
    std::optional<std::uint64_t> lost;
    common::select(std::nullopt,
                   common::recvCase(CloudConnect,
                                    [&](std::optional<std::string> c) { command = std::move(c); }),
                   common::recvCase(linkLost_, [&](std::optional<std::uint64_t> g) { lost = g; }));
    if (stopping_) {
      return;  // closed by Shutdown
    }
    if (lost) {
      std::uint64_t current = 0;
      {
        std::lock_guard lock(mu_);
        current = generation_;
      }
      // A report of an earlier connection, or one that was switched off, asks for nothing.
      if (*lost == current && cloudConnectEnabled_) {
        ConnectionState({"disconnected"});
        createConnection();
      }
      continue;
    }
    if (!command) {
      continue;
    }
    logging::Debug("Connect info is :", *command);
    if (*command == CreateCloudConnection) {
      cloudConnectEnabled_ = true;
      if (connected()) {
        continue;  // a second connection would run beside the first
      }
      logging::Info("Initiating the webSocket connection");
      {
        std::lock_guard lock(mu_);
        callBackRegistered_ = registerCallback;
      }
      createConnection();
    } else if (*command == DisconnectCloudConnection) {
      cloudConnectEnabled_ = false;
      if (closeDisconnect()) {
        logging::Info("Disconnected Write Pump");
      }
      // Recorded here, not by the ending pump: a pump that ends late could otherwise
      // overwrite the state of a newer connection, and one that ended on a write error
      // records nothing.
      ConnectionState({"disconnected"});
    }
  }
}

bool Conn::closeDisconnect() {
  std::shared_ptr<common::Channel<bool>> signal;
  {
    std::lock_guard lock(mu_);
    signal = std::move(disconnect_);
    disconnect_.reset();
  }
  if (!signal) {
    return false;
  }
  signal->close();
  return true;
}

bool Conn::connected() {
  std::lock_guard lock(mu_);
  return disconnect_ != nullptr;
}

bool Conn::SendIfConnected(msg::Record record) {
  std::lock_guard lock(mu_);
  return disconnect_ != nullptr && urgent_.trySend(std::move(record));
}

void Conn::createConnection() {
  updateDate(options_.clock);
  logging::Info("Creating Connection");
  for (;;) {
    if (stopping_) {
      return;
    }
    switch (attempt()) {
    case Attempt::Established: return;
    case Attempt::SwitchedOff: stoppedDialling(); return;
    case Attempt::Failed: break;
    }
    limitPeriodicLog(LogType::PlainError, "FAILED to Create Connection ");
    ConnectionState({"failed"});
    if (!waitBeforeRetry()) {
      stoppedDialling();
      return;
    }
  }
}

void Conn::stoppedDialling() {
  // A shutdown (tests, an orderly exit) ends the dialling too, but switches nothing off.
  if (!stopping_) {
    logging::Notice("Cloud connection switched off; no further attempts");
    ConnectionState({"disconnected"});
  }
}

bool Conn::switchedOff(const std::optional<std::string>& command) {
  if (!command || stopping_) {
    return true;  // shutting down
  }
  logging::Debug("Connect info is :", *command);
  if (*command == DisconnectCloudConnection) {
    cloudConnectEnabled_ = false;
    return true;
  }
  return false;  // "connect" while connecting: it is on already
}

bool Conn::waitBeforeRetry() {
  const auto until = Clock::now() + options_.retryDelay;
  for (;;) {
    std::optional<std::string> command;
    const int chosen = common::select(
        until, common::recvCase(CloudConnect,
                                [&](std::optional<std::string> c) { command = std::move(c); }));
    if (chosen < 0) {
      return true;
    }
    if (switchedOff(command)) {
      return false;
    }
  }
}

Conn::Attempt Conn::attempt() {
  Attempt outcome = Attempt::Failed;
  auto ws = dial(outcome);
  if (!ws) {
    return outcome;
  }
  if (!establish(ws)) {
    ws->Close();
    return Attempt::Failed;
  }
  return Attempt::Established;
}

std::shared_ptr<WebSocket> Conn::dial(Attempt& outcome) {
  DialSettings settings;
  settings.addr = addr_;
  settings.tls = tls_;
  settings.handshakeTimeout = options_.handshakeTimeout;
  settings.onDial = [](const std::string& hostAndPort) {
    limitPeriodicLog(LogType::FormattedNotice, "Intiating connection to %s", hostAndPort);
  };
  auto done = std::make_shared<common::Channel<common::Error>>(1);
  auto started =
      WebSocket::StartDial(settings, [done](common::Error err) { done->trySend(std::move(err)); });
  if (!started) {
    limitPeriodicLog(LogType::FormattedError, "FAILED to connect to server: %v", started.error());
    outcome = Attempt::Failed;
    return nullptr;
  }
  std::shared_ptr<WebSocket> ws = *started;
  {
    std::lock_guard lock(mu_);
    ws_ = ws;
  }
  // The dial runs on the socket's io thread; this task keeps reading commands meanwhile, and
  // closing the socket aborts the dial.
  std::optional<common::Error> result;
  while (!result) {
    std::optional<std::string> command;
    bool commanded = false;
    common::select(std::nullopt,
                   common::recvCase(*done, [&](std::optional<common::Error> e) { result = e; }),
                   common::recvCase(CloudConnect, [&](std::optional<std::string> c) {
                     commanded = true;
                     command = std::move(c);
                   }));
    if (commanded && switchedOff(command)) {
      ws->Close();
      (void)done->recv();
      outcome = Attempt::SwitchedOff;
      return nullptr;
    }
  }
  if (*result) {
    limitPeriodicLog(LogType::FormattedError, "FAILED to connect to server: %v", *result);
    ws->Close();
    outcome = Attempt::Failed;
    return nullptr;
  }
  logging::Notice("Connection Response recevied Successfully");
  logging::Debug("Connection response: ", ws->Response());

  // The stream answers a ping with a pong of the same payload by itself; the handlers keep
  // the link counted as alive. A raw pointer: the handlers live inside the socket.
  WebSocket* raw = ws.get();
  const auto deadline = options_.readDeadline;
  ws->SetControlHandlers(
      [raw, deadline](std::string_view payload) {
        raw->SetReadDeadline(Clock::now() + deadline);
        logging::Debugf("Received Ping message: %s- Sending Pong", payload);
      },
      [raw, deadline](std::string_view /*payload*/) {
        raw->SetReadDeadline(Clock::now() + deadline);
        logging::Debug("Handling Pong response from gateway");
      });
  outcome = Attempt::Established;
  return ws;
}

bool Conn::establish(const std::shared_ptr<WebSocket>& ws) {
  RegisterFn registerCallback;
  {
    std::lock_guard lock(mu_);
    registerCallback = callBackRegistered_;
  }
  // A notice meant for an earlier connection is not for this one.
  while (urgent_.tryRecv()) {
  }
  // Written here, before any pump runs, so the registration is the first record on every
  // connection, whatever waited on Send during the outage.
  if (registerCallback) {
    const msg::Record registration = registerCallback();
    logging::Debugf("Writing message %v", describe(registration));
    auto frame = msg::WriteFrame(registration);
    if (!frame) {
      logging::Error(frame.error());
      return false;
    }
    if (auto err = ws->WriteText(*frame)) {
      logging::Error(err);
      return false;
    }
  }

  auto disconnect = std::make_shared<common::Channel<bool>>(0);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    disconnect_ = disconnect;
    generation = ++generation_;
  }
  if (!spawn([this, ws, disconnect] { writePump(ws, disconnect); })) {
    closeDisconnect();
    return false;
  }
  if (!registerCallback) {
    logging::Error("NIL callBackRegistered failed to send register to cloud");
    return true;
  }
  if (!spawn([this, ws, generation] { readPump(ws, generation); })) {
    closeDisconnect();
    return false;
  }
  logging::Notice("Successfully Connected to Velmora cloud");
  ConnectionState({"connected"});
  return true;
}

void Conn::readPump(const std::shared_ptr<WebSocket>& ws, std::uint64_t generation) {
  ws->SetReadLimit(options_.readLimit);
  ws->SetReadDeadline(Clock::now() + options_.readDeadline);
  common::Error err;
  for (;;) {
    auto text = ws->ReadMessage();
    if (!text) {
      err = text.error();
      break;
    }
    auto message = msg::ReadMessage(*text);
    if (!message) {
      err = message.error();
      break;
    }
    if (!Receive.send(std::move(*message))) {
      return;  // shutting down
    }
  }
  logging::Warningf("Error during read: %s", err);
  bool current = false;
  {
    // Only this connection's signal: a newer connection may already have its own.
    std::lock_guard lock(mu_);
    current = generation == generation_;
  }
  if (current && closeDisconnect()) {
    logging::Debug("Disconnected Write Pump");
  }
  // A write pump stuck on a peer that stopped reading is freed by closing the socket.
  ws->Close();
  if (current) {
    linkLost_.trySend(generation);
  }
}

void Conn::writePump(const std::shared_ptr<WebSocket>& ws,
                     const std::shared_ptr<common::Channel<bool>>& disconnect) {
  auto nextPing = Clock::now() + options_.pingPeriod;
  for (;;) {
    // The ping comes first when it is due: with a sender always waiting on Send, select would
    // otherwise never reach its deadline.
    if (Clock::now() >= nextPing) {
      logging::Debug("Sending ping");
      if (ws->WritePing()) {
        logging::Error("Failed to write the Ping message");
        break;
      }
      nextPing += options_.pingPeriod;
      if (nextPing < Clock::now()) {
        nextPing = Clock::now() + options_.pingPeriod;  // ticks missed while busy are dropped
      }
      continue;
    }
    std::optional<msg::Record> record = urgent_.tryRecv();
    bool sendClosed = false;
    bool disconnected = false;
    if (!record) {
      auto take = [&](std::optional<msg::Record> r) {
        sendClosed = !r;
        record = std::move(r);
      };
      const int chosen = common::select(
          nextPing, common::recvCase(urgent_, take), common::recvCase(Send, take),
          common::recvCase(*disconnect,
                           [&](std::optional<bool> /*closed*/) { disconnected = true; }));
      if (chosen < 0) {
        continue;
      }
    }
    if (disconnected) {
      logging::Notice("Disconnecting the WebSocket connection");
      break;
    }
    if (sendClosed) {
      ws->WriteClose();
      break;
    }
    logging::Debugf("Writing message %v", describe(*record));
    auto frame = msg::WriteFrame(*record);
    if (!frame) {
      logging::Error(frame.error());
      break;
    }
    if (auto err = ws->WriteText(*frame)) {
      logging::Error(err);
      break;
    }
  }
  ws->Close();
}

void Conn::Shutdown() {
  stopping_ = true;
  CloudConnect.close();
  Send.close();
  Receive.close();
  urgent_.close();
  linkLost_.close();
  closeDisconnect();
  std::shared_ptr<WebSocket> ws;
  {
    std::lock_guard lock(mu_);
    ws = std::move(ws_);
    ws_.reset();
  }
  if (ws) {
    ws->Close();
  }
  {
    std::unique_lock lock(tasks_->mu);
    tasks_->cv.wait(lock, [&] { return tasks_->running == 0; });
  }
  // The callback usually holds the dispatcher, which holds our channels.
  std::lock_guard lock(mu_);
  callBackRegistered_ = nullptr;
}

}  // namespace conn
