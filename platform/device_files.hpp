#pragma once

#include <cstddef>
#include <string_view>

#include <signal.h>

// File helpers made of system calls and caller-owned buffers only: the indicator function is
// called from the adapter's signal handlers, where neither the heap nor stdio may be used.
namespace vuvivi {

// A path that fits PATH_MAX; `ok` is false when the input did not fit.
struct PathBuf {
  char text[4096];
  bool ok = false;
};

// `path` under $DEVICE_ROOT when that is set and not empty, else `path` as it is.
PathBuf devicePath(std::string_view path);

// Creates the missing directories above `path`.
bool makeParents(const char* path);

// Opens `path` with O_CREAT added to `flags`, making its directories only when they turn out
// to be missing. -1 on failure.
int openCreating(const char* path, int flags);

// Reads the whole file into `buf`. Returns the length, 0 for a missing file, -1 when it
// cannot be read or does not fit.
long readSmallFile(const char* path, char* buf, std::size_t capacity);

// Replaces the file with `text` through a temporary file and a rename, so that a reader sees
// the old content or the new, never a part.
bool writeFileAtomically(const char* path, std::string_view text);

// Appends `text` to the file with one write, so lines of concurrent writers never mix.
bool appendToFile(const char* path, std::string_view text);

// Blocks every signal for its lifetime: the indicator may be driven from a signal handler
// while the main loop is in the middle of a read-modify-write of the same files.
class SignalBlock {
public:
  SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;
  ~SignalBlock();

private:
  sigset_t saved_;
};

}  // namespace vuvivi
