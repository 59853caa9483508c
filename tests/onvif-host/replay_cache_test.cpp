// SPDX-License-Identifier: MIT
// The replay cache on its own: every replay within the window refused, whatever a user's
// share holds and however many threads ask at once, and what expires given back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/onvif-host/replay_cache.h"
#include "tools/onvif-host/siphash.h"

namespace wsuh::onvif {
namespace {

using Use = ReplayCache::Use;

constexpr GTimeSpan kLifetime = 300 * G_TIME_SPAN_SECOND;
constexpr gint64 kNow = G_GINT64_CONSTANT(1767225600) * G_TIME_SPAN_SECOND;

TEST(SipHash, GivesTheReferenceOutputs) {
  // The key and messages of the algorithm's reference vectors: bytes 0, 1, 2, ...
  SipKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<guint8>(i);
  std::string message;
  for (int i = 0; i < 16; ++i) message += static_cast<char>(i);
  EXPECT_EQ(siphash24(key, message.substr(0, 0)), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(siphash24(key, message.substr(0, 1)), 0x74f839c593dc67fdu);
  EXPECT_EQ(siphash24(key, message.substr(0, 8)), 0x93f5f5799a932462u);
  EXPECT_EQ(siphash24(key, message.substr(0, 15)), 0xa129ca6149be45e5u);
}

// Uses at random stamps within the window, many more than the share holds, each sent
// again at once and after all the others: never taken twice, and the share never passed.
TEST(ReplayCache, NoReplayIsTakenWhateverTheShareHolds) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "with counts" : "without counts");
    constexpr std::size_t kShare = 64;
    ReplayCache cache(kShare, kLifetime, counted);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<gint64> behind(0, kLifetime);
    struct Sent {
      std::string key;
      gint64 stamp;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 5000; ++i) {
      const Sent use{"nonce " + std::to_string(i), kNow - behind(random)};
      const Use first = cache.claim("alice", use.key, 1, use.stamp, kNow);
      ASSERT_NE(first, Use::replayed) << i;
      if (first == Use::fresh) sent.push_back(use);
      ASSERT_NE(cache.claim("alice", use.key, 1, use.stamp, kNow), Use::fresh) << i;
      ASSERT_LE(cache.size(kNow), kShare) << i;
    }
    EXPECT_GT(sent.size(), kShare) << "taken past a full share";
    for (const Sent &use : sent) {
      EXPECT_NE(cache.check("alice", use.key, 1, use.stamp, kNow), Use::fresh) << use.key;
      EXPECT_NE(cache.claim("alice", use.key, 1, use.stamp, kNow), Use::fresh) << use.key;
    }
  }
}

TEST(ReplayCache, ACountMustGrowUnderItsKey) {
  ReplayCache cache(16, kLifetime, true);
  EXPECT_EQ(cache.claim("alice", "nonce", 1, kNow, kNow), Use::fresh);
  EXPECT_EQ(cache.claim("alice", "nonce", 1, kNow, kNow), Use::replayed);
  EXPECT_EQ(cache.claim("alice", "nonce", 3, kNow, kNow), Use::fresh);
  EXPECT_EQ(cache.check("alice", "nonce", 2, kNow, kNow), Use::replayed);
  EXPECT_EQ(cache.claim("alice", "nonce", 4, kNow, kNow), Use::fresh);
  EXPECT_EQ(cache.claim("bob", "nonce", 1, kNow, kNow), Use::fresh) << "another user's";
  ReplayCache once(16, kLifetime, false);
  EXPECT_EQ(once.claim("alice", "nonce", 0, kNow, kNow), Use::fresh);
  EXPECT_EQ(once.claim("alice", "nonce", 5, kNow, kNow), Use::replayed) << "no counts here";
}

TEST(ReplayCache, WhatExpiresIsForgottenAndItsMemoryGivenBack) {
  ReplayCache cache(1u << 16, kLifetime, false);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(cache.claim("alice", std::to_string(i), 0, kNow + i, kNow + i), Use::fresh);
  EXPECT_EQ(cache.size(kNow + 10000), 10000u);
  EXPECT_GT(cache.memory_bytes(), 10000u * 8);
  const gint64 later = kNow + 10000 + kLifetime;
  EXPECT_EQ(cache.size(later), 0u);
  EXPECT_EQ(cache.check("alice", "0", 0, later, later), Use::fresh);
  EXPECT_EQ(cache.memory_bytes(), 0u);
}

// Threads that claim the same uses of two users at once, as worker threads serving one
// client's requests sent twice would: each use is told fresh to one thread only.
TEST(ReplayCache, OfThreadsClaimingOneUseOneOnlyTakesIt) {
  constexpr int kThreads = 8, kUses = 2000;
  ReplayCache cache(1u << 16, kLifetime, false);
  std::array<std::vector<std::atomic<int>>, 2> taken{std::vector<std::atomic<int>>(kUses),
                                                     std::vector<std::atomic<int>>(kUses)};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUses; ++i)
        for (int user = 0; user < 2; ++user) {
          const int use = (i + t * 97) % kUses;  // each thread in an order of its own
          if (cache.claim(user == 0 ? "alice" : "bob", std::to_string(use), 0, kNow, kNow) ==
              Use::fresh)
            ++taken[static_cast<std::size_t>(user)][static_cast<std::size_t>(use)];
        }
    });
  for (std::thread &thread : threads) thread.join();
  for (std::size_t user = 0; user < 2; ++user)
    for (int use = 0; use < kUses; ++use)
      EXPECT_EQ(taken[user][static_cast<std::size_t>(use)].load(), 1) << user << " " << use;
  EXPECT_EQ(cache.size(kNow), 2u * kUses);
}

}  // namespace
}  // namespace wsuh::onvif
