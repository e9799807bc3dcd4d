#include "device_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vuvivi {
namespace {

bool appendPart(PathBuf& out, std::size_t& len, std::string_view part) {
  if (len + part.size() >= sizeof out.text) {
    return false;
  }
  std::memcpy(out.text + len, part.data(), part.size());
  len += part.size();
  out.text[len] = '\0';
  return true;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

PathBuf devicePath(std::string_view path) {
  PathBuf out;
  std::size_t len = 0;
  out.text[0] = '\0';
  // The adapter never changes its environment after start-up.
  const char* root = std::getenv("DEVICE_ROOT");  // NOLINT(concurrency-mt-unsafe)
  std::string_view rootText = root != nullptr ? root : "";
  while (!rootText.empty() && rootText.back() == '/') {
    rootText.remove_suffix(1);
  }
  out.ok = appendPart(out, len, rootText) && appendPart(out, len, path);
  return out;
}

bool makeParents(const char* path) {
  char dir[sizeof PathBuf::text];
  const std::size_t len = std::strlen(path);
  if (len >= sizeof dir) {
    return false;
  }
  std::memcpy(dir, path, len + 1);
  for (std::size_t i = 1; i < len; ++i) {
    if (dir[i] != '/') {
      continue;
    }
    dir[i] = '\0';
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) {
      return false;
    }
    dir[i] = '/';
  }
  return true;
}

long readSmallFile(const char* path, char* buf, std::size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? 0 : -1;
  }
  std::size_t len = 0;
  for (;;) {
    if (len == capacity) {
      // Full: one more byte would not fit, so the file is too large.
      char probe = 0;
      const ssize_t n = ::read(fd, &probe, 1);
      ::close(fd);
      return n == 0 ? static_cast<long>(len) : -1;
    }
    const ssize_t n = ::read(fd, buf + len, capacity - len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::close(fd);
      return n == 0 ? static_cast<long>(len) : -1;
    }
    len += static_cast<std::size_t>(n);
  }
}

int openCreating(const char* path, int flags) {
  int fd = ::open(path, flags | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT && makeParents(path)) {
    fd = ::open(path, flags | O_CREAT | O_CLOEXEC, 0644);
  }
  return fd;
}

bool writeFileAtomically(const char* path, std::string_view text) {
  PathBuf temp;
  std::size_t len = 0;
  if (!appendPart(temp, len, path) || !appendPart(temp, len, ".tmp")) {
    return false;
  }
  const int fd = openCreating(temp.text, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    return false;
  }
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(temp.text, path) != 0) {
    ::unlink(temp.text);
    return false;
  }
  return true;
}

bool appendToFile(const char* path, std::string_view text) {
  const int fd = openCreating(path, O_WRONLY | O_APPEND);
  if (fd < 0) {
    return false;
  }
  const bool written = writeAll(fd, text);
  return ::close(fd) == 0 && written;
}

SignalBlock::SignalBlock() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

SignalBlock::~SignalBlock() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace vuvivi
