#include "runtime/device_path.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

bool eips_devicePath(const char* path, char* out, std::size_t cap) {
  if (cap == 0) {
    return false;
  }
  out[0] = '\0';
  const char* root = std::getenv("DEVICE_ROOT");
  std::size_t rootLen = root != nullptr ? std::strlen(root) : 0;
  while (rootLen > 0 && root[rootLen - 1] == '/') {
    --rootLen;
  }
  const std::size_t pathLen = std::strlen(path);
  if (rootLen + pathLen + 1 > cap) {
    return false;
  }
  if (rootLen > 0) {
    std::memcpy(out, root, rootLen);
  }
  std::memcpy(out + rootLen, path, pathLen + 1);
  return true;
}
