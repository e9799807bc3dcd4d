#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace common {

// A bounded queue of jobs with at most `maxRunning` threads to run them. Threads are started
// when work arrives and end after `linger` without work, so an idle lane costs no thread;
// the lane owns them and joins them. Submitting never waits: a full lane refuses the job.
class Lane {
public:
  Lane(std::string threadName, std::size_t maxRunning, std::size_t maxWaiting,
       std::chrono::milliseconds linger = std::chrono::seconds(2));
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `job`; false when maxRunning + maxWaiting jobs are in hand, the lane is stopped, or no
  // thread can run it. The job runs at most once.
  bool TrySubmit(std::function<void()> job);

  // Jobs running and waiting, for log lines.
  std::size_t Running() const;
  std::size_t Waiting() const;

  // Refuses new jobs, lets the queued and running ones finish, and joins every thread.
  void Stop();

private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void work(Worker* self);
  // Joins the threads that have ended; mu_ held.
  void reap(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const std::size_t maxRunning_;
  const std::size_t maxWaiting_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace common
