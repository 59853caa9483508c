// SPDX-License-Identifier: MIT
// The host's replay cache: what a claim of a fresh nonce and a look at a replayed one cost
// with a user's window holding 10^4 to 10^7 nonces, and the memory per nonce; claims from several threads, each
// serving users of its own or all one user (the cache's locks are per shard of users, so
// the first should scale with the threads and the second not); and the memory of a share
// filled to the bound the host sets by default, per nonce (counter bytes_per_nonce).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <memory>
#include <string>

#include "tools/onvif-host/replay_cache.h"
#include "tools/onvif-host/settings.h"

namespace {

using wsuh::onvif::ReplayCache;

// A user's share as the host keeps it by default with one worker.
const std::size_t kShare = [] {
  wsuh::onvif::Settings settings;
  settings.threads = 1;
  return wsuh::onvif::nonce_share(settings);
}();

constexpr GTimeSpan kLifetime = 300 * G_TIME_SPAN_SECOND;
constexpr gint64 kStart = G_GINT64_CONSTANT(1767225600) * G_TIME_SPAN_SECOND;

// A nonce of 16 bytes, as clients send them, from a serial number.
std::string nonce(guint64 serial) {
  char bytes[16] = "nonce: ........";
  for (int i = 0; i < 8; ++i) bytes[i + 7] = static_cast<char>(serial >> (8 * i));
  return std::string(bytes, sizeof bytes);
}

// One user whose nonces come evenly over the window, `held` of them in it: each claim
// moves the clock on by lifetime / held, so the window stays as full as it is (the
// slices kept past their last stamp's expiry hold an eighth more).
struct SteadyUser {
  explicit SteadyUser(std::size_t held)
      : cache(kShare, kLifetime, false),
        step(std::max<gint64>(kLifetime / static_cast<gint64>(held), 1)) {
    for (std::size_t i = 0; i < held; ++i) claim_next();
  }
  ReplayCache::Use claim_next() {
    const gint64 now = kStart + static_cast<gint64>(serial) * step;
    return cache.claim("alice", nonce(serial++), 0, now, now);
  }
  gint64 now() const { return kStart + static_cast<gint64>(serial) * step; }

  ReplayCache cache;
  gint64 step;
  guint64 serial = 0;
};

void BM_ReplayCache_ClaimFresh(benchmark::State &state) {
  SteadyUser user(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    if (user.claim_next() != ReplayCache::Use::fresh) state.SkipWithError("a fresh nonce refused");
  const auto held = static_cast<double>(user.cache.size(user.now()));
  state.counters["held"] = held;
  state.counters["bytes_per_nonce"] = static_cast<double>(user.cache.memory_bytes()) / held;
  state.counters["MiB"] = static_cast<double>(user.cache.memory_bytes()) / (1024 * 1024);
}

void BM_ReplayCache_CheckReplayed(benchmark::State &state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  SteadyUser user(held);
  guint64 back = 0;
  for (auto _ : state) {
    const guint64 serial = user.serial - 1 - back++ % (held / 2);
    const gint64 stamp = kStart + static_cast<gint64>(serial) * user.step;
    if (user.cache.check("alice", nonce(serial), 0, stamp, user.now()) != ReplayCache::Use::replayed)
      state.SkipWithError("a replay taken");
  }
}

// Threads claiming at once: range(0) 1 gives each thread a user of its own, 0 one user
// to all of them.
ReplayCache *shared_cache = nullptr;

void BM_ReplayCache_ClaimFromThreads(benchmark::State &state) {
  if (state.thread_index() == 0)
    shared_cache = new ReplayCache(kShare, kLifetime, false);
  const std::string user = state.range(0) != 0 ? "user " + std::to_string(state.thread_index()) : "alice";
  guint64 serial = static_cast<guint64>(state.thread_index()) << 40;
  for (auto _ : state) {
    const gint64 now = kStart + static_cast<gint64>(serial & 0xFFFFFFFFFF) * 100;
    benchmark::DoNotOptimize(shared_cache->claim(user, nonce(serial++), 0, now, now));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_cache;
    shared_cache = nullptr;
  }
}

// One user's share filled to the bound the host sets by default, within one window.
void BM_ReplayCache_MemoryOfAFullShare(benchmark::State &state) {
  for (auto _ : state) {
    ReplayCache cache(kShare, kLifetime, false);
    const gint64 step = std::max<gint64>(kLifetime / kShare, 1);
    for (guint64 serial = 0; serial < kShare; ++serial) {
      const gint64 now = kStart + static_cast<gint64>(serial) * step;
      cache.claim("alice", nonce(serial), 0, now, now);
    }
    const gint64 end = kStart + static_cast<gint64>(kShare) * step;
    const auto held = static_cast<double>(cache.size(end));
    const auto bytes = static_cast<double>(cache.memory_bytes());
    state.counters["held"] = held;
    state.counters["MiB"] = bytes / (1024 * 1024);
    state.counters["bytes_per_nonce"] = bytes / held;
  }
}

}  // namespace

// 300,000: a user's tokens at 1,000 a second over the default window.
BENCHMARK(BM_ReplayCache_ClaimFresh)->Arg(10000)->Arg(300000)->Arg(1000000)->Arg(10000000);
BENCHMARK(BM_ReplayCache_CheckReplayed)->Arg(10000)->Arg(1000000)->Arg(10000000);
BENCHMARK(BM_ReplayCache_ClaimFromThreads)->Arg(1)->Arg(0)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ReplayCache_MemoryOfAFullShare)->Iterations(1)->Unit(benchmark::kMillisecond);
