#include "cfg/tunnel_handlers.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/channel.hpp"
#include "common/thread.hpp"
#include "logging/logger.hpp"

namespace cfg {
namespace {

using msg::MessageType;

struct tunnelRequest {
  msg::Message request;
  MessageType mtype;
};

void recordState(const std::string& opState, const std::string& connectionName = "") {
  (void)api::UpdateTunnelInfo({{"tunnelOpState", opState}, {"connectionName", connectionName}});
}

// A request value that is no text, as the reply names it; an absent value reads "<nil>".
std::string valueText(const msg::Payload& data, const std::string& key) {
  const auto it = data.find(key);
  return logging::Sprint(it == data.end() ? nlohmann::json() : it->second);
}

class bridgeTunnels final : public TunnelLibrary {
public:
  common::Error CreateTunnel(tunnel::Bridge& bridge) override { return bridge.CreateTunnel(); }
  common::Error Delete(const std::string& connName) override { return tunnel::Delete(connName); }
};

}  // namespace

std::shared_ptr<TunnelLibrary> NewBridgeTunnels() {
  return std::make_shared<bridgeTunnels>();
}

struct TunnelHandlers::State {
  std::shared_ptr<TunnelLibrary> library;
  std::function<void(msg::Record)> send;
  common::Channel<tunnelRequest> queue{kQueueSize};

  std::mutex mu;
  bool enabled = false;  // guarded by mu: InitTunnelHandler has run
  bool working = false;  // guarded by mu: the worker runs, and takes what is queued
  bool closing = false;  // guarded by mu: the owner is going away
  std::thread worker;    // guarded by mu

  std::string DisconnectTunnel(const std::string& name) {
    logging::Debug("Deleting connection name ", name);
    if (name.empty()) {
      std::string outcome = "FAILED: Unable to Delete the Tunnel - missing connectionName";
      logging::Error(outcome);
      return outcome;
    }
    if (auto err = library->Delete(name)) {
      logging::Errorf("Unable to Delete the Tunnel %v", err);
      recordState("failed");
      return "FAILED: " + err.text();
    }
    std::string outcome = "Tunnel Deleted Successfully";
    recordState("down");
    logging::Info(outcome);
    return outcome;
  }

  void openTunnel(const msg::Message& request) {
    logging::Notice("Handling Opentunnel");
    std::string reply;
    tunnel::Bridge bridge;
    if (auto err = bridge.SetConfig(request.Data)) {
      logging::Errorf("Failed to parse the Tunnel parameters: %v", err);
      reply = "Invalid data from tunnel service: ";
    } else {
      logging::Debug("Bridge is :", bridge.String());
      recordState("pending");
      if (auto created = library->CreateTunnel(bridge)) {
        logging::Errorf("Connection Creation FAILED %v", created);
        recordState("failed");
        reply = "FAILED: " + created.text();
      } else {
        const std::string connectionName = msg::TextOf(request.Data, "ConnectionName").value_or("");
        reply = "Tunnel Connection Created Successfully: " + connectionName;
        recordState("up", connectionName);
        logging::Info(reply);
      }
    }
    // Every outcome goes out in the "Failed" state; the text tells the service what happened.
    send(msg::NewError(request, MessageType::OpenTunnelResponse, {{"message", reply}}));
  }

  void deleteTunnel(const msg::Message& request) {
    logging::Notice("Handling delete Tunnel");
    std::string reply;
    if (const auto name = msg::TextOf(request.Data, "ConnectionName")) {
      reply = DisconnectTunnel(*name);
    } else {
      reply = "Unable to retreive ConnectionName " + valueText(request.Data, "ConnectionName");
      logging::Error(reply);
    }
    send(msg::NewError(request, MessageType::CloseTunnelResponse, {{"message", reply}}));
  }

  // Starts the worker unless it runs; requests queued meanwhile wait for the next one.
  void startWorker() {
    const std::lock_guard lock(mu);
    if (!enabled || working || closing || queue.size() == 0) {
      return;
    }
    if (worker.joinable()) {
      worker.join();  // it has left run(): working was cleared under this lock
    }
    auto started = common::StartThread("tunnel-req", [this] { run(); });
    if (!started) {
      logging::Errorf("Failed to start the tunnel request handler: %v", started.error());
      return;
    }
    worker = std::move(*started);
    working = true;
  }

  // The worker: handles what is queued, in order, and ends once the queue is empty.
  void run() {
    for (;;) {
      std::optional<tunnelRequest> next;
      {
        const std::lock_guard lock(mu);
        next = closing ? std::nullopt : queue.tryRecv();
        if (!next) {
          working = false;
          return;
        }
      }
      switch (next->mtype) {
      case MessageType::OpenTunnel:
        openTunnel(next->request);
        logging::Notice("OpenTunnel Request complete");
        break;
      case MessageType::CloseTunnel:
        deleteTunnel(next->request);
        logging::Notice("CloseTunnel Request complete");
        break;
      default: break;
      }
    }
  }
};

TunnelHandlers::TunnelHandlers(std::shared_ptr<TunnelLibrary> library,
                               std::function<void(msg::Record)> send)
    : state_(std::make_shared<State>()) {
  state_->library = std::move(library);
  state_->send = std::move(send);
}

TunnelHandlers::~TunnelHandlers() {
  std::thread worker;
  {
    const std::lock_guard lock(state_->mu);
    state_->closing = true;
    worker = std::move(state_->worker);
  }
  state_->queue.close();  // a sender waiting for room gives up
  if (worker.joinable()) {
    worker.join();  // after the request it is handling
  }
}

void TunnelHandlers::InitTunnelHandler() {
  {
    const std::lock_guard lock(state_->mu);
    state_->enabled = true;
  }
  state_->startWorker();
}

void TunnelHandlers::HandleTunnelOperation(const msg::Message& request, msg::MessageType type) {
  if (!state_->queue.send(tunnelRequest{request, type})) {
    return;  // closed: the handlers are going away
  }
  state_->startWorker();
}

std::string TunnelHandlers::DisconnectTunnel(const std::string& name) {
  return state_->DisconnectTunnel(name);
}

std::optional<api::TextMap> GetTunnelState() {
  api::AgentFileInfo info;
  if (info.GetActivationStatus()) {
    return std::nullopt;
  }
  return info.TunnelState;
}

}  // namespace cfg
