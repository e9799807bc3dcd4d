#include "common/lane.hpp"

#include <utility>
#include <vector>

#include "common/thread.hpp"

namespace common {

Lane::Lane(std::string threadName, std::size_t maxRunning, std::size_t maxWaiting,
           std::chrono::milliseconds linger)
    : name_(std::move(threadName)),
      maxRunning_(maxRunning),
      maxWaiting_(maxWaiting),
      linger_(linger) {}

Lane::~Lane() {
  Stop();
}

bool Lane::TrySubmit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  reap(lock);
  // Jobs handed to a worker that has not taken them yet count as running, not waiting.
  if (stopped_ || running_ + jobs_.size() >= maxRunning_ + maxWaiting_) {
    return false;
  }
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  if (workers_.size() < maxRunning_) {
    workers_.emplace_back();
    Worker* w = &workers_.back();
    auto started = StartThread(name_, [this, w] { work(w); });
    if (started) {
      w->thread = std::move(*started);
    } else {
      workers_.pop_back();
      if (workers_.empty()) {
        return false;  // nobody would ever run it
      }
    }
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

void Lane::work(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got =
        cv_.wait_for(lock, linger_, [&] { return !jobs_.empty() || stopped_; }) && !jobs_.empty();
    --idle_;
    if (!got) {
      break;  // idle for the linger time, or stopped with nothing left
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the count does
    lock.lock();
    --running_;
  }
  self->done = true;
  cv_.notify_all();
}

void Lane::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (ended.empty()) {
    return;
  }
  // They have left their loop; joining waits only for their last few instructions.
  lock.unlock();
  for (auto& t : ended) {
    t.join();
  }
  lock.lock();
}

std::size_t Lane::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t Lane::Waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Lane::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] {
    for (const auto& w : workers_) {
      if (!w.done) {
        return false;
      }
    }
    return true;
  });
  reap(lock);
}

}  // namespace common
