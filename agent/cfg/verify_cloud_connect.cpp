#include "cfg/verify_cloud_connect.hpp"

#include <mutex>
#include <utility>

namespace cfg {
namespace {

std::mutex& reactionMutex() {
  static std::mutex mu;
  return mu;
}

std::function<common::Error()>& reaction() {
  static std::function<common::Error()> fn;
  return fn;
}

}  // namespace

void VerifyCloudConnect::Set(std::function<common::Error()> fn) {
  const std::lock_guard lock(reactionMutex());
  reaction() = std::move(fn);
}

bool VerifyCloudConnect::Run() {
  std::function<common::Error()> fn;
  {
    // Copied out so that a slow reaction (it waits for the connection) holds no lock.
    const std::lock_guard lock(reactionMutex());
    fn = reaction();
  }
  if (!fn) {
    return false;
  }
  (void)fn();
  return true;
}

}  // namespace cfg
