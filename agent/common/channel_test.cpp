#include "common/channel.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

// Gives a thread that is about to block time to get there. Only widens the window in which a
// wrong early return would show; no assertion depends on it.
void letItBlock() {
  std::this_thread::sleep_for(20ms);
}

TEST(ChannelTest, RendezvousSendReturnsOnlyAfterReceiverTook) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  letItBlock();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.size(), 0U);  // a rendezvous offer is never buffered
  EXPECT_EQ(ch.recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, RendezvousTrySendNeedsAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.trySend(1));  // nobody waiting: dropped
  EXPECT_EQ(ch.tryRecv(), std::nullopt);

  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  // Succeeds exactly once the receiver is registered; the value is then in its hands.
  while (!ch.trySend(2)) {
    std::this_thread::yield();
  }
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(ChannelTest, TimedOutReceiverLeavesNoRegistrationBehind) {
  Channel<int> rendezvous;
  EXPECT_EQ(rendezvous.recvFor(1ms), std::nullopt);
  // A stale registration would let this "hand" the value to a receiver that has gone.
  EXPECT_FALSE(rendezvous.trySend(1));

  Channel<int> buffered(1);
  EXPECT_EQ(buffered.recvUntil(std::chrono::steady_clock::now() + 1ms), std::nullopt);
  EXPECT_TRUE(buffered.trySend(2));
  EXPECT_EQ(buffered.size(), 1U);
  EXPECT_EQ(buffered.tryRecv(), 2);
}

TEST(ChannelTest, BufferedSendBlocksWhenFullAndKeepsOrder) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2U);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(99));
  EXPECT_EQ(ch.size(), 2U);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(3));
    sent = true;
  });
  letItBlock();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.recv(), 1);  // frees a place, which the blocked sender's value fills
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.size(), 2U);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.size(), 0U);
}

TEST(ChannelTest, CloseKeepsBufferedValuesAndRefusesSends) {
  Channel<std::string> ch(3);
  ASSERT_TRUE(ch.send("a"));
  ASSERT_TRUE(ch.send("b"));
  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send("c"));
  EXPECT_FALSE(ch.trySend("c"));
  EXPECT_EQ(ch.recv(), "a");
  EXPECT_EQ(ch.tryRecv(), "b");
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recvFor(1h), std::nullopt);  // closed: returns at once
}

// Blocked senders of both kinds are woken by close with false; their values are withdrawn
// rather than delivered to anybody later.
TEST(ChannelTest, CloseWakesBlockedSendersAndWithdrawsTheirValues) {
  for (std::size_t capacity : {0U, 1U}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(ch.send(1));
    }
    std::vector<std::thread> senders;
    senders.reserve(3);
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i) {
      senders.emplace_back([&] {
        if (!ch.send(100)) {
          ++refused;
        }
      });
    }
    letItBlock();
    ch.close();
    for (auto& t : senders) {
      t.join();
    }
    EXPECT_EQ(refused.load(), 3);
    if (capacity > 0) {
      EXPECT_EQ(ch.recv(), 1);
    }
    EXPECT_EQ(ch.recv(), std::nullopt);
  }
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSelects) {
  Channel<int> ch;
  Channel<std::string> other;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    EXPECT_EQ(ch.recv(), std::nullopt);
    ++woken;
  });
  threads.emplace_back([&] {
    bool sawClose = false;
    int i = select(std::nullopt,
                   recvCase(other, [](const std::optional<std::string>&) { ADD_FAILURE(); }),
                   recvCase(ch, [&](std::optional<int> v) { sawClose = !v; }));
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(sawClose);
    ++woken;
  });
  letItBlock();
  ch.close();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(woken.load(), 2);
}

TEST(SelectTest, FiresTheReadyCaseOnly) {
  Channel<int> numbers(1);
  Channel<std::string> texts(1);
  ASSERT_TRUE(texts.send("hello"));
  std::optional<std::string> got;
  int i = select(std::nullopt, recvCase(numbers, [](std::optional<int>) { ADD_FAILURE(); }),
                 recvCase(texts, [&](std::optional<std::string> v) { got = std::move(v); }));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(texts.size(), 0U);
}

TEST(SelectTest, DeadlineReturnsMinusOneWithoutTakingAnything) {
  Channel<int> a;
  Channel<int> b(1);
  auto fail = [](std::optional<int>) { ADD_FAILURE(); };

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(select(start + 50ms, recvCase(a, fail), recvCase(b, fail)), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);  // only catches a wait that ignores the deadline

  // A deadline already past polls, and leaves no registration behind.
  EXPECT_EQ(select(std::chrono::steady_clock::now(), recvCase(a, fail), recvCase(b, fail)), -1);
  EXPECT_FALSE(a.trySend(1));
  EXPECT_TRUE(b.trySend(2));
  EXPECT_EQ(b.tryRecv(), 2);
}

TEST(SelectTest, ClosedChannelFiresAfterItsBufferIsDrained) {
  Channel<int> open;
  Channel<int> closing(2);
  ASSERT_TRUE(closing.send(5));
  closing.close();
  std::vector<std::optional<int>> seen;
  for (int round = 0; round < 3; ++round) {
    int i = select(std::nullopt, recvCase(open, [](std::optional<int>) { ADD_FAILURE(); }),
                   recvCase(closing, [&](std::optional<int> v) { seen.push_back(v); }));
    EXPECT_EQ(i, 1);
  }
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{5, std::nullopt, std::nullopt}));
}

// Both orders of a rendezvous meeting a select: the sender blocked first (select takes its
// offer) and the select waiting first (the sender hands over, trySend included).
TEST(SelectTest, TakesRendezvousOffers) {
  Channel<int> idle;
  Channel<int> ch;
  auto selectOnce = [&] {
    std::optional<int> got;
    int i = select(std::nullopt, recvCase(idle, [](std::optional<int>) { ADD_FAILURE(); }),
                   recvCase(ch, [&](std::optional<int> v) { got = v; }));
    EXPECT_EQ(i, 1);
    return got;
  };

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(1));
    sent = true;
  });
  letItBlock();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(selectOnce(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());

  std::optional<int> got;
  std::thread selector([&] { got = selectOnce(); });
  while (!ch.trySend(2)) {
    std::this_thread::yield();
  }
  selector.join();
  EXPECT_EQ(got, 2);
}

// Two channels that are always ready: each must win a fair share. The callbacks refill their
// channel, which also shows that they run with no channel lock held.
TEST(SelectTest, PicksAmongReadyCasesFairly) {
  Channel<int> a(1);
  Channel<int> b(1);
  ASSERT_TRUE(a.send(0));
  ASSERT_TRUE(b.send(0));
  int wins[2] = {0, 0};
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    int i = select(std::nullopt, recvCase(a, [&](std::optional<int>) { EXPECT_TRUE(a.send(0)); }),
                   recvCase(b, [&](std::optional<int>) { EXPECT_TRUE(b.send(0)); }));
    ASSERT_TRUE(i == 0 || i == 1);
    ++wins[i];
  }
  EXPECT_GT(wins[0], kRounds * 3 / 10);
  EXPECT_GT(wins[1], kRounds * 3 / 10);
}

// Producers and consumers with random timing over two channels of one capacity. Consumers
// receive with recv, with select (sometimes with deadlines short enough to race deliveries)
// and with timed receives; producers mix send and trySend. Every value sent must be received
// exactly once, and nothing may hang.
class ChannelStressTest : public testing::TestWithParam<std::size_t> {};

TEST_P(ChannelStressTest, EveryValueSentIsReceivedOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1500;
  constexpr int kConsumers = 4;
  Channel<int> first(GetParam());
  Channel<std::int64_t> second(GetParam());
  std::vector<std::atomic<int>> received(std::size_t{kProducers} * kPerProducer);

  auto jitter = [](std::minstd_rand& rng) {
    switch (rng() % 16) {
    case 0: std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200)); break;
    case 1:
    case 2: std::this_thread::yield(); break;
    default: break;
    }
  };

  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::minstd_rand rng(static_cast<std::uint32_t>(p + 1));
      for (int k = 0; k < kPerProducer; ++k) {
        const int v = p * kPerProducer + k;
        jitter(rng);
        // trySend drops on failure, so it is retried with send; v is an id, both kinds deliver it.
        bool ok = (rng() % 4 == 0) ? (first.trySend(v) || first.send(v))
                  : (k % 2 == 0)   ? first.send(v)
                                   : second.send(v);
        EXPECT_TRUE(ok);
      }
    });
  }

  auto record = [&](std::int64_t v) { received[static_cast<std::size_t>(v)]++; };
  std::vector<std::thread> consumers;
  consumers.reserve(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      std::minstd_rand rng(static_cast<std::uint32_t>(100 + c));
      bool firstOpen = true;
      bool secondOpen = true;
      while (firstOpen || secondOpen) {
        jitter(rng);
        if (c == 0 && firstOpen) {  // plain receives, one channel
          auto v = (rng() % 2 == 0) ? first.recv() : first.recvFor(std::chrono::microseconds(50));
          if (v) {
            record(*v);
          } else if (first.closed() && first.size() == 0) {
            firstOpen = false;
          }
          continue;
        }
        // Deadlines of a few microseconds make the deadline and a hand-over meet often.
        std::optional<SteadyTime> deadline;
        if (rng() % 2 == 0) {
          deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20);
        }
        select(deadline,
               recvCase(first,
                        [&](std::optional<int> v) {
                          if (v) {
                            record(*v);
                          } else {
                            firstOpen = false;
                          }
                        }),
               recvCase(second, [&](std::optional<std::int64_t> v) {
                 if (v) {
                   record(*v);
                 } else {
                   secondOpen = false;
                 }
               }));
      }
    });
  }

  for (auto& t : producers) {
    t.join();
  }
  first.close();
  second.close();
  for (auto& t : consumers) {
    t.join();
  }
  int missing = 0;
  int duplicated = 0;
  for (const auto& n : received) {
    missing += n.load() == 0 ? 1 : 0;
    duplicated += n.load() > 1 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelStressTest, testing::Values(0U, 1U, 16U));

TEST(ChannelTest, SharedByPointerAcrossThreads) {
  auto ch = std::make_shared<Channel<std::unique_ptr<int>>>(1);
  std::thread sender([ch] { EXPECT_TRUE(ch->send(std::make_unique<int>(42))); });
  auto v = ch->recv();
  sender.join();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 42);
}

}  // namespace
}  // namespace common
