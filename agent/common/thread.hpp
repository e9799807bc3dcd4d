#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"

namespace common {

// Names the calling thread, so that `ls /proc/<pid>/task` and `top -H` show what it does.
// Linux keeps the first 15 bytes.
void SetThreadName(std::string_view name);

// Starts `fn` on a thread called `name`; the caller owns the thread and joins it. An error
// instead of an exception when no thread can be had (out of memory or of threads).
Result<std::thread> StartThread(std::string name, std::function<void()> fn);

}  // namespace common
