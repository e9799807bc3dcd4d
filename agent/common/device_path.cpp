#include "common/device_path.hpp"

#include <cstdlib>

namespace common {

std::string DevicePath(std::string_view path) {
  // Nothing sets the environment after start-up, so reading it from any thread is safe.
  const char* root = std::getenv("DEVICE_ROOT");  // NOLINT(concurrency-mt-unsafe)
  std::string out = (root != nullptr) ? root : "";
  while (!out.empty() && out.back() == '/') {
    out.pop_back();
  }
  out.append(path);
  return out;
}

}  // namespace common
