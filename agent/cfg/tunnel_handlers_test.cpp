/*
 * Drives TunnelHandlers through its queue, with a scripted bridge and an agent information file in
 * a sandbox device. A test queues a request, the worker thread calls ScriptedLibrary and hands its
 * reply to Replies, and the test thread waits there before it looks at the results. The handlers
 * record the tunnel state before they send the reply, so once a reply is in, both the file and the
 * library's lists can be checked. Scripted outcomes are changed only between requests.
 */
#include "cfg/tunnel_handlers.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/agent_info.hpp"
#include "common/thread_testing.hpp"
#include "msg/wire.hpp"
#include "sys/test_device_root.hpp"

namespace cfg {
namespace {

using msg::MessageState;
using msg::MessageType;
using namespace std::chrono_literals;

// Scripted outcomes of the bridge; remembers what it was asked and the tunnel state the
// agent information file held at that moment.
class ScriptedLibrary final : public TunnelLibrary {
public:
  common::Error CreateTunnel(tunnel::Bridge& bridge) override {
    // Runs before the lock is taken, so a hook that blocks does not hold mu.
    if (onCreate) {
      onCreate();
    }
    const std::lock_guard lock(mu);
    created.push_back(bridge.ConnectionName);
    // Read from the file in the middle of the call, which shows that "pending" was recorded before
    // the bridge was asked. An unreadable file gives an empty string.
    stateWhileCreating = GetTunnelState().value_or(api::TextMap{})["tunnelOpState"];
    return createError;
  }
  common::Error Delete(const std::string& connName) override {
    const std::lock_guard lock(mu);
    deleted.push_back(connName);
    return deleteError;
  }

  std::function<void()> onCreate;  // set before the requests that run it
  std::mutex mu;
  // The tests set the errors and read the lists without mu, while no request is under way; the
  // queue and the reply lock order those accesses. A default Error means success.
  common::Error createError;
  common::Error deleteError;
  std::vector<std::string> created;
  std::vector<std::string> deleted;
  std::string stateWhileCreating;
};

class Replies {
public:
  // By reference: moving the variant trips a false "maybe uninitialized" in optimised builds.
  void add(const msg::Record& r) {
    const std::lock_guard lock(mu_);
    // Throws if the record holds anything but a message.
    got_.push_back(std::get<msg::Message>(r));
    cv_.notify_all();
  }
  // Gives a copy of all replies so far, once there are n or 10 seconds have passed. It may hold
  // fewer or more than n, so callers check the size; n = 0 returns at once.
  std::vector<msg::Message> waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<msg::Message> got_;
};

class TunnelHandlersTest : public sys::testing::DeviceRootTest {
protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    std::filesystem::create_directories(Path("/velm/bin"));
    ASSERT_FALSE(api::ApiInit());
    handlers = std::make_unique<TunnelHandlers>(
        library, [r = replies](const msg::Record& rec) { r->add(rec); });
  }
  void TearDown() override {
    // The worker writes the tunnel state into the sandbox, so it must be joined before the sandbox
    // goes. After a test that has already reset the handlers this does nothing.
    handlers.reset();
    DeviceRootTest::TearDown();
  }

  static msg::Message request(MessageType type, msg::Payload data, std::string id = "req-1") {
    msg::Message m;
    m.RequestId = std::move(id);
    m.DeviceId = "ZRM58-SN1";
    m.Type = type;
    m.Data = std::move(data);
    return m;
  }

  static msg::Payload openData(const std::string& name) {
    return {{"DestinationServer", "vpn.example"},
            {"DestinationPort", "443"},
            {"ConnectionName", name},
            {"TunnelName", "hub1"},
            {"Username", "dev"},
            {"Password", "secret"}};
  }

  // Handles one request through the queue and gives its reply.
  msg::Message handle(MessageType type, msg::Payload data) {
    // Replies pile up over a test, so the new one is known by the count: with two already in, this
    // waits for three. InitTunnelHandler must have run, and no other request may be under way.
    const auto before = replies->waitFor(0).size();
    handlers->HandleTunnelOperation(request(type, std::move(data)), type);
    auto got = replies->waitFor(before + 1);
    EXPECT_EQ(got.size(), before + 1);
    return got.back();
  }

  // An unreadable file gives an empty map, on which at() throws and fails the test.
  static api::TextMap state() { return GetTunnelState().value_or(api::TextMap{}); }

  std::shared_ptr<ScriptedLibrary> library = std::make_shared<ScriptedLibrary>();
  std::shared_ptr<Replies> replies = std::make_shared<Replies>();
  std::unique_ptr<TunnelHandlers> handlers;
};

TEST_F(TunnelHandlersTest, OpenRepliesAndRecordsEachOutcome) {
  handlers->InitTunnelHandler();

  // Parameters refused before the bridge is touched; the recorded state stays.
  auto badPort = openData("c1");
  // A number where the bridge settings take text, so SetConfig refuses it.
  badPort["DestinationPort"] = 443;
  auto reply = handle(MessageType::OpenTunnel, badPort);
  EXPECT_EQ(reply.Data.at("message"), "Invalid data from tunnel service: ");
  EXPECT_TRUE(library->created.empty());
  EXPECT_EQ(state().at("tunnelOpState"), "down");

  library->createError = common::Error("Tunnel bridge is not ready");
  reply = handle(MessageType::OpenTunnel, openData("c1"));
  EXPECT_EQ(reply.Data.at("message"), "FAILED: Tunnel bridge is not ready");
  EXPECT_EQ(library->stateWhileCreating, "pending");
  EXPECT_EQ(state().at("tunnelOpState"), "failed");
  // A failed attempt records an empty name, although the request named c1.
  EXPECT_EQ(state().at("connectionName"), "");

  library->createError = common::Error();
  reply = handle(MessageType::OpenTunnel, openData("c1"));
  EXPECT_EQ(reply.Data.at("message"), "Tunnel Connection Created Successfully: c1");
  EXPECT_EQ(state().at("tunnelOpState"), "up");
  EXPECT_EQ(state().at("connectionName"), "c1");

  // Every outcome, success included, goes out in the "Failed" state with the request's ids.
  for (const auto& r : replies->waitFor(3)) {
    EXPECT_EQ(r.Type, MessageType::OpenTunnelResponse);
    EXPECT_EQ(r.State, MessageState::Failed);
    EXPECT_EQ(r.RequestId, "req-1");
    EXPECT_EQ(r.DeviceId, "ZRM58-SN1");
  }
}

msg::Payload wireData(const std::string& data) {
  auto m = msg::ReadMessage(R"({"type":"CloseTunnel","data":)" + data + "}");
  // Text that cannot be read gives a payload without ConnectionName, so a case that expects 7
  // would see "<nil>" and fail.
  return m ? m->Data : msg::Payload{{"unreadable", data}};
}

TEST_F(TunnelHandlersTest, CloseRepliesAndRecordsEachOutcome) {
  handlers->InitTunnelHandler();
  ASSERT_FALSE(api::UpdateTunnelInfo({{"tunnelOpState", "up"}, {"connectionName", "c1"}}));

  struct Case {
    msg::Payload data;
    common::Error deleteError;
    std::string message;
    std::string stateAfter;
  };
  // The order matters, as the recorded state carries over from case to case. The first six never
  // reach the bridge and must leave "up" alone; then a failing delete records "failed" and a
  // working one "down".
  const Case cases[] = {
      {{}, {}, "Unable to retreive ConnectionName <nil>", "up"},
      // Values as the wire reader gives them: every number in "data" is floating point.
      {wireData(R"({"ConnectionName":7})"), {}, "Unable to retreive ConnectionName 7", "up"},
      {wireData(R"({"ConnectionName":7.5})"), {}, "Unable to retreive ConnectionName 7.5", "up"},
      {wireData(R"({"ConnectionName":null})"), {}, "Unable to retreive ConnectionName <nil>", "up"},
      {wireData(R"({"ConnectionName":{"n":1,"s":["a",true]}})"),
       {},
       "Unable to retreive ConnectionName map[n:1 s:[a true]]",
       "up"},
      {{{"ConnectionName", ""}},
       {},
       "FAILED: Unable to Delete the Tunnel - missing connectionName",
       "up"},
      {{{"ConnectionName", "c1"}},
       common::Error("failed to delete: exit status 1"),
       "FAILED: failed to delete: exit status 1",
       "failed"},
      {{{"ConnectionName", "c1"}}, {}, "Tunnel Deleted Successfully", "down"},
  };
  for (const auto& c : cases) {
    library->deleteError = c.deleteError;
    const auto reply = handle(MessageType::CloseTunnel, c.data);
    EXPECT_EQ(reply.Type, MessageType::CloseTunnelResponse);
    EXPECT_EQ(reply.State, MessageState::Failed);
    EXPECT_EQ(reply.Data.at("message"), c.message);
    EXPECT_EQ(state().at("tunnelOpState"), c.stateAfter) << c.message;
  }
  // Just the last two cases got as far as the bridge.
  EXPECT_EQ(library->deleted, (std::vector<std::string>{"c1", "c1"}));
}

TEST_F(TunnelHandlersTest, QueueHoldsTenAndAnswersInArrivalOrder) {
  // Before the handler task runs nothing is taken: ten requests fit, the eleventh waits.
  for (int i = 0; i < 10; ++i) {
    handlers->HandleTunnelOperation(
        request(MessageType::OpenTunnel, openData("c" + std::to_string(i)), std::to_string(i)),
        MessageType::OpenTunnel);
  }
  std::atomic<bool> eleventhQueued{false};
  // On a thread of its own, because the call blocks until the worker makes room.
  std::thread eleventh([&] {
    handlers->HandleTunnelOperation(
        request(MessageType::CloseTunnel, {{"ConnectionName", "c9"}}, "10"),
        MessageType::CloseTunnel);
    eleventhQueued = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(eleventhQueued);
  // A request of another type is taken and dropped without a reply.
  std::thread other([&] {
    handlers->HandleTunnelOperation(request(MessageType::GetStats, {}, "other"),
                                    MessageType::GetStats);
  });

  handlers->InitTunnelHandler();
  // Both senders must be through before the last request is queued, or it would not be behind
  // them. Which of the two gets room first does not matter, since only the eleventh is answered.
  eleventh.join();
  other.join();
  // A last request behind all of them shows that the dropped one got no reply.
  handlers->HandleTunnelOperation(request(MessageType::CloseTunnel, {}, "11"),
                                  MessageType::CloseTunnel);
  // Ten opens, the eleventh request and the last one, with ids 0 to 11. A reply to "other" would
  // come before "11" and break the sequence.
  const auto got = replies->waitFor(12);
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(got[i].RequestId, std::to_string(i));
  }
  EXPECT_EQ(got[10].Type, MessageType::CloseTunnelResponse);
  EXPECT_EQ(library->created.size(), 10u);
}

// The worker runs only while requests wait; the owner's end waits for the request under way
// and drops the ones still queued.
TEST_F(TunnelHandlersTest, WorkerEndsWhenIdleAndShutdownWaitsForTheRequestUnderWay) {
  handlers->InitTunnelHandler();
  // With an empty queue, InitTunnelHandler starts no thread.
  EXPECT_EQ(common::testing::ThreadsNamed("tunnel-req"), 0);
  EXPECT_EQ(handle(MessageType::OpenTunnel, openData("c1")).RequestId, "req-1");
  // The reply goes out before the worker finds the queue empty and ends, so its thread may outlive
  // the reply briefly; this allows about 2 seconds.
  for (int i = 0; i < 200 && common::testing::ThreadsNamed("tunnel-req") > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(common::testing::ThreadsNamed("tunnel-req"), 0);

  std::promise<void> entered;
  std::promise<void> release;
  // The future is shared because std::function needs a copyable callable. The hook may run only
  // once: a second set_value, as for c3, would throw.
  library->onCreate = [&entered, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
  };
  handlers->HandleTunnelOperation(request(MessageType::OpenTunnel, openData("c2"), "a"),
                                  MessageType::OpenTunnel);
  // From here the worker is held inside CreateTunnel, so the next request must stay queued.
  entered.get_future().wait();
  EXPECT_EQ(common::testing::ThreadsNamed("tunnel-req"), 1);
  handlers->HandleTunnelOperation(request(MessageType::OpenTunnel, openData("c3"), "b"),
                                  MessageType::OpenTunnel);
  std::atomic<bool> ended{false};
  std::thread owner([&] {
    handlers.reset();
    ended = true;
  });
  // Also gives the destructor time to mark the handlers as closing. Released earlier, the worker
  // could still take "b".
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended);  // the request under way finishes first
  release.set_value();
  owner.join();
  EXPECT_EQ(common::testing::ThreadsNamed("tunnel-req"), 0);
  const auto got = replies->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].RequestId, "a");
  EXPECT_EQ(library->created, (std::vector<std::string>{"c1", "c2"}));
}

}  // namespace
}  // namespace cfg
