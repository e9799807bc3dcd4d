#include "conn/connection.hpp"

#include <optional>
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

void Conn::spawn(std::function<void()> fn) {
  auto tasks = tasks_;
  {
    std::lock_guard lock(tasks->mu);
    ++tasks->running;
  }
  // Detached, so that a long-lived agent does not pile up finished threads; the count lets
  // Shutdown wait for them.
  std::thread([tasks, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasks->mu);
    --tasks->running;
    tasks->cv.notify_all();
  }).detach();
}

bool Conn::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void Conn::Start(RegisterFn registerCallback) {
  for (;;) {
    auto command = CloudConnect.recv();
    if (!command) {
      return;  // closed by Shutdown
    }
    logging::Debug("Connect info is :", *command);
    if (*command == CreateCloudConnection) {
      cloudConnectEnabled_ = true;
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

void Conn::createConnection() {
  updateDate(options_.clock);
  logging::Info("Creating Connection");
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<common::Channel<bool>> disconnect;
  for (;;) {
    if (stopping_) {
      return;
    }
    disconnect = std::make_shared<common::Channel<bool>>(0);
    {
      std::lock_guard lock(mu_);
      disconnect_ = disconnect;
    }
    auto dialed = connect();
    if (dialed) {
      ws = *dialed;
      break;
    }
    limitPeriodicLog(LogType::PlainError, "FAILED to Create Connection ");
    ConnectionState({"failed"});
    if (!pause(options_.retryDelay)) {
      return;
    }
  }

  spawn([this, ws, disconnect] { writePump(ws, disconnect); });
  RegisterFn registerCallback;
  {
    std::lock_guard lock(mu_);
    registerCallback = callBackRegistered_;
  }
  if (!registerCallback) {
    logging::Error("NIL callBackRegistered failed to send register to cloud");
    return;
  }
  // The registration goes through Send like any record, so the write pump writes it first.
  registerCallback();
  spawn([this, ws] { readPump(ws); });
  logging::Notice("Successfully Connected to Velmora cloud");
  ConnectionState({"connected"});
}

common::Result<std::shared_ptr<WebSocket>> Conn::connect() {
  DialSettings settings;
  settings.addr = addr_;
  settings.tls = tls_;
  settings.onDial = [](const std::string& hostAndPort) {
    limitPeriodicLog(LogType::FormattedNotice, "Intiating connection to %s", hostAndPort);
  };
  auto dialed = WebSocket::Dial(settings);
  if (!dialed) {
    limitPeriodicLog(LogType::FormattedError, "FAILED to connect to server: %v", dialed.error());
    return dialed.error();
  }
  std::shared_ptr<WebSocket> ws = *dialed;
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
  {
    std::lock_guard lock(mu_);
    ws_ = ws;
  }
  return ws;
}

void Conn::readPump(const std::shared_ptr<WebSocket>& ws) {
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
  if (closeDisconnect()) {
    logging::Debug("Disconnected Write Pump");
  }
  if (cloudConnectEnabled_ && !stopping_) {
    spawn([this] { createConnection(); });
  }
}

void Conn::writePump(const std::shared_ptr<WebSocket>& ws,
                     const std::shared_ptr<common::Channel<bool>>& disconnect) {
  auto nextPing = Clock::now() + options_.pingPeriod;
  for (;;) {
    std::optional<msg::Record> record;
    bool sendClosed = false;
    bool disconnected = false;
    const int chosen = common::select(
        nextPing,
        common::recvCase(Send,
                         [&](std::optional<msg::Record> r) {
                           sendClosed = !r;
                           record = std::move(r);
                         }),
        common::recvCase(*disconnect,
                         [&](std::optional<bool> /*closed*/) { disconnected = true; }));
    if (chosen < 0) {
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
    if (disconnected) {
      logging::Notice("Disconnecting the WebSocket connection");
      ConnectionState({"disconnected"});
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
  {
    std::lock_guard lock(mu_);
    stopCv_.notify_all();
  }
  CloudConnect.close();
  Send.close();
  Receive.close();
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
