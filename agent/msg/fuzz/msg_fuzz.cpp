// Feeds arbitrary frames to the message reader. Whatever it accepts must write back and read
// again to the same record: the writer's form is what the reader takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "msg/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto m = msg::ReadMessage(frame);
  if (!m.ok()) {
    return 0;
  }
  auto text = msg::WriteFrame(*m);
  if (!text.ok()) {
    std::abort();
  }
  auto again = msg::ReadMessage(*text);
  if (!again.ok() || !(*again == *m)) {
    std::abort();
  }
  return 0;
}
