#include "main/thread_stack.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "logging/format.hpp"
#include "msg/wire.hpp"

namespace agent {
namespace {

// The deepest work a request thread does on cloud input: a frame nested as deep as the reader
// takes it is read, copied, compared, written back and printed for a log line.
TEST(ThreadStackTest, AgentThreadsGetTheSizeAndItHoldsTheDeepestFrame) {
  pthread_attr_t before;
  ASSERT_EQ(pthread_getattr_default_np(&before), 0);
  ASSERT_FALSE(SetThreadStackSize());

  std::size_t seen = 0;
  bool same = false;
  std::string written;
  std::string printed;
  std::thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen);
      pthread_attr_destroy(&attr);
    }
    // "data" is level 2; every "a" one more, up to the deepest level read.
    std::string inner = "1";
    for (int level = 3; level <= msg::kMaxNesting; ++level) {
      inner = (level % 2 == 0 ? "[" : "{\"a\":") + inner + (level % 2 == 0 ? "]" : "}");
    }
    auto m = msg::ReadMessage(R"({"type":"GetConfiguration","data":{"a":)" + inner + "}}");
    if (!m) {
      return;
    }
    const msg::Message copy = *m;
    same = copy == *m;
    auto frame = msg::WriteFrame(copy);
    written = frame ? *frame : "";
    printed = logging::Sprintf("%v", nlohmann::json(copy.Data));
  }).join();
  ASSERT_EQ(pthread_setattr_default_np(&before), 0);
  pthread_attr_destroy(&before);

  EXPECT_EQ(seen, kThreadStackSize);
  EXPECT_TRUE(same);
  EXPECT_NE(written.find(R"("data":{"a":[{"a":[{"a":)"), std::string::npos);
  EXPECT_NE(printed.find("map[a:[map[a:[map[a:"), std::string::npos);
}

}  // namespace
}  // namespace agent
