/*
 * Reads files through one loop: ReadFile appends the pieces ReadChunks delivers, and a failed open
 * or read becomes an Error worded by PathError from the errno value.
 */
#include "common/files.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace common {

std::string ErrnoText(int err) {
  // strerrordesc_np is thread-safe and does not follow the locale.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "errno " + std::to_string(err);
}

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

Error ReadChunks(const std::string& path, const std::function<void(std::string_view)>& consume) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    // The view points into buf, which the next read overwrites, so consume must copy what it
    // keeps.
    consume(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  // On a read error midway, the text gathered so far is dropped.
  if (Error err = ReadChunks(path, [&out](std::string_view piece) { out.append(piece); })) {
    return err;
  }
  return out;
}

}  // namespace common
