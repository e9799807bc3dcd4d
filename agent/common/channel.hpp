#pragma once

// Channels between the agent's tasks (threads), with the semantics of Go channels: a capacity
// (0 = rendezvous), blocking send and receive, close, and a select over several receive cases
// with an optional deadline.
//
// How it fits together: a blocked receiver (recv, recvFor, or a select) is a Waiter registered
// with every channel it watches. A sender that finds a registered Waiter claims it and moves the
// value straight into the receiver's slot, so a rendezvous send completes exactly when a
// receiver owns the value. A Waiter can be claimed once, by a sender, by close(), or by its own
// deadline; whoever comes later skips it. Lock order is always channel, then waiter; nobody
// ever holds two channel locks, so selects over overlapping channels cannot deadlock.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

namespace common {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {

// One blocked receive operation. It lives on the receiver's stack; every channel that holds a
// pointer to it is unregistered before it goes away.
struct Waiter {
  static constexpr int kOpen = -2;
  static constexpr int kTimedOut = -1;

  std::mutex mu;
  std::condition_variable cv;
  int fired = kOpen;  // guarded by mu: the case that delivered, or kTimedOut

  // Blocks until a channel claims this waiter or the deadline passes; the deadline then claims
  // it, so a sender arriving later leaves it alone and its value is not lost.
  int wait(const std::optional<SteadyTime>& deadline) {
    std::unique_lock lock(mu);
    auto claimed = [this] { return fired != kOpen; };
    if (!deadline) {
      cv.wait(lock, claimed);
    } else if (!cv.wait_until(lock, *deadline, claimed)) {
      fired = kTimedOut;
    }
    return fired;
  }
};

// Per-thread generator for picking among ready select cases; seeded without std::random_device,
// which may throw where no entropy source is available.
inline std::minstd_rand& selectRandom() {
  thread_local std::minstd_rand rng(static_cast<std::uint32_t>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  return rng;
}

template <typename T, typename F>
class RecvCase;

}  // namespace detail

// A channel of T values. Shared between tasks by reference or std::shared_ptr; not copyable.
//
// A receive that yields std::nullopt means the channel is closed and drained (or, for the
// timed and non-blocking forms, also that nothing came in time). Where a caller must tell a
// timeout from a close, it uses select, which reports a timeout as -1.
template <typename T>
class Channel {
public:
  // capacity 0 makes a rendezvous channel: send returns once a receiver has taken the value.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver takes the value or there is room in the buffer. false (the value
  // is dropped) when the channel is closed before or while waiting.
  bool send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) {
      return false;
    }
    if (handToReceiver(value) || buffer(value)) {
      return true;
    }
    // Wait as an offer that a receiver can take (or move into the buffer when room appears);
    // close() withdraws it. Whoever ends the offer also removes it from senders_.
    Offer offer(&value);
    senders_.push_back(&offer);
    offer.cv.wait(lock, [&] { return offer.state != Offer::State::kWaiting; });
    return offer.state == Offer::State::kTaken;
  }

  // Never blocks: true if the value went to a waiting receiver or into the buffer.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    return !closed_ && (handToReceiver(value) || buffer(value));
  }

  // Blocks until a value comes; std::nullopt once the channel is closed and drained.
  std::optional<T> recv() { return recvUntilOpt(std::nullopt); }

  // Like recv, but also std::nullopt when nothing came before the deadline.
  std::optional<T> recvUntil(SteadyTime deadline) { return recvUntilOpt(deadline); }

  template <typename Rep, typename Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> timeout) {
    return recvUntilOpt(std::chrono::steady_clock::now() + timeout);
  }

  // Never blocks: a buffered value or a blocked sender's value, else std::nullopt.
  std::optional<T> tryRecv() {
    std::lock_guard lock(mu_);
    return take();
  }

  // Idempotent. Wakes every blocked sender (their send returns false) and every blocked
  // receiver and select (they see the close). Buffered values stay to be received.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    for (Offer* offer : senders_) {
      offer->state = Offer::State::kWithdrawn;
      offer->cv.notify_one();
    }
    senders_.clear();
    // A registered receiver means the buffer is empty, so it is told "closed" by its empty slot.
    for (const Receiver& r : receivers_) {
      std::lock_guard waiterLock(r.waiter->mu);
      if (r.waiter->fired == detail::Waiter::kOpen) {
        r.waiter->fired = r.index;
        r.waiter->cv.notify_one();
      }
    }
    receivers_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }
  std::size_t capacity() const { return capacity_; }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

private:
  template <typename U, typename F>
  friend class detail::RecvCase;

  // A blocked sender. Lives on its stack and is guarded by mu_.
  struct Offer {
    enum class State { kWaiting, kTaken, kWithdrawn };
    explicit Offer(T* v) : value(v) {}
    T* value;
    State state = State::kWaiting;
    std::condition_variable cv;
  };

  // A blocked receive operation watching this channel: a value for it goes into *slot, and
  // the waiter then reports case `index`.
  struct Receiver {
    detail::Waiter* waiter;
    int index;
    std::optional<T>* slot;
  };

  // Moves the value into the oldest receiver that is still waiting. Receivers already served
  // by another channel (or by their deadline) are dropped on the way. Requires mu_.
  bool handToReceiver(T& value) {
    while (!receivers_.empty()) {
      Receiver r = receivers_.front();
      receivers_.pop_front();
      std::lock_guard waiterLock(r.waiter->mu);
      if (r.waiter->fired == detail::Waiter::kOpen) {
        r.slot->emplace(std::move(value));
        r.waiter->fired = r.index;
        r.waiter->cv.notify_one();
        return true;
      }
    }
    return false;
  }

  // Requires mu_.
  bool buffer(T& value) {
    if (buffer_.size() >= capacity_) {
      return false;
    }
    buffer_.push_back(std::move(value));
    return true;
  }

  bool ready() const { return !buffer_.empty() || !senders_.empty() || closed_; }

  // The next value for a receiver, std::nullopt when there is none (or the channel is closed
  // and drained). A freed buffer place goes to the oldest blocked sender at once, which keeps
  // senders in order and completes its send. Requires mu_.
  std::optional<T> take() {
    std::optional<T> v;
    if (!buffer_.empty()) {
      v.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!senders_.empty()) {
        buffer_.push_back(std::move(*senders_.front()->value));
        complete(senders_.front());
        senders_.pop_front();
      }
    } else if (!senders_.empty()) {
      v.emplace(std::move(*senders_.front()->value));
      complete(senders_.front());
      senders_.pop_front();
    }
    return v;
  }

  static void complete(Offer* offer) {
    offer->state = Offer::State::kTaken;
    offer->cv.notify_one();
  }

  // Under one hold of mu_: takes what is ready for case `index` of `waiter`, or registers the
  // waiter so that a later send or close reaches it (no wake-up falls between check and
  // registration). true when the waiter is claimed, by this call or earlier by another channel;
  // then the select stops looking at further cases.
  bool takeOrRegister(detail::Waiter& waiter, int index, std::optional<T>& slot) {
    std::lock_guard lock(mu_);
    if (!ready()) {
      receivers_.push_back(Receiver{&waiter, index, &slot});
      return false;
    }
    std::lock_guard waiterLock(waiter.mu);
    if (waiter.fired == detail::Waiter::kOpen) {
      slot = take();
      waiter.fired = index;
    }
    return true;
  }

  void unregister(const detail::Waiter& waiter) {
    std::lock_guard lock(mu_);
    std::erase_if(receivers_, [&](const Receiver& r) { return r.waiter == &waiter; });
  }

  std::optional<T> recvUntilOpt(const std::optional<SteadyTime>& deadline) {
    detail::Waiter waiter;
    std::optional<T> slot;
    if (!takeOrRegister(waiter, 0, slot)) {
      waiter.wait(deadline);
      unregister(waiter);
    }
    return slot;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> buffer_;
  std::deque<Offer*> senders_;      // blocked senders, oldest first
  std::deque<Receiver> receivers_;  // blocked receivers, oldest first
};

namespace detail {

// A receive case of select; made by recvCase.
template <typename T, typename F>
class RecvCase {
public:
  RecvCase(Channel<T>& channel, F onValue) : channel_(&channel), onValue_(std::move(onValue)) {}

  bool takeOrRegister(Waiter& waiter, int index) {
    return channel_->takeOrRegister(waiter, index, slot_);
  }
  void unregister(const Waiter& waiter) { channel_->unregister(waiter); }
  void run() { onValue_(std::move(slot_)); }

private:
  Channel<T>* channel_;
  F onValue_;
  std::optional<T> slot_;
};

// Calls f on the i-th element of a tuple chosen at run time.
template <typename Tuple, typename F, std::size_t... Is>
void visitCase(Tuple& cases, int i, F&& f, std::index_sequence<Is...> /*unused*/) {
  ((i == static_cast<int>(Is) ? f(std::get<Is>(cases)) : void()), ...);
}

}  // namespace detail

// A case of select: receive from `channel`, then call onValue(std::optional<T>) with the value,
// or with std::nullopt when the channel is closed and drained.
template <typename T, typename F>
detail::RecvCase<T, F> recvCase(Channel<T>& channel, F onValue) {
  return detail::RecvCase<T, F>(channel, std::move(onValue));
}

// Waits until one of the cases can receive (or its channel is closed) and runs that case's
// callback; returns the case's index, or -1 when the deadline passed first (std::nullopt waits
// without end; a deadline already past just polls). Among cases ready at once, one is picked
// uniformly at random so none is starved. The callback runs with no channel lock held.
template <typename... Cases>
int select(const std::optional<SteadyTime>& deadline, Cases... cases) {
  constexpr int n = static_cast<int>(sizeof...(Cases));
  constexpr auto indices = std::index_sequence_for<Cases...>{};
  std::tuple<Cases&...> all(cases...);

  // Looking at the cases in random order is what makes the choice among ready ones fair.
  std::array<int, sizeof...(Cases)> order{};
  for (int i = 0; i < n; ++i) {
    order[static_cast<std::size_t>(i)] = i;
  }
  std::shuffle(order.begin(), order.end(), detail::selectRandom());

  detail::Waiter waiter;
  int registered = 0;  // order[0, registered) hold a registration of waiter
  for (; registered < n; ++registered) {
    const int i = order[static_cast<std::size_t>(registered)];
    bool claimed = false;
    detail::visitCase(
        all, i, [&](auto& c) { claimed = c.takeOrRegister(waiter, i); }, indices);
    if (claimed) {
      break;
    }
  }
  const int fired = waiter.wait(deadline);
  for (int k = 0; k < registered; ++k) {
    detail::visitCase(
        all, order[static_cast<std::size_t>(k)], [&](auto& c) { c.unregister(waiter); }, indices);
  }
  if (fired >= 0) {
    detail::visitCase(
        all, fired, [](auto& c) { c.run(); }, indices);
  }
  return fired;
}

}  // namespace common
