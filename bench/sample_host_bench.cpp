// SPDX-License-Identifier: MIT
// The sample host's decimal reading (string_to_guint), which the library calls for every
// level of a users file and every number it reads from the host: texts it takes and texts
// it refuses, short and long.
#include <benchmark/benchmark.h>

#include <string>

#include <wsuh_sample_host.h>

namespace {

const char *const kTexts[] = {"8", "4294967295", "00000000000000000002", "", "12a", "4294967296", "-1"};

void BM_StringToGuint(benchmark::State &state) {
  const char *text = kTexts[state.range(0)];
  state.SetLabel(std::string("\"") + text + "\"");
  for (auto _ : state) {
    gint failed = 0;
    benchmark::DoNotOptimize(string_to_guint(text, &failed));
    benchmark::DoNotOptimize(failed);
  }
}
BENCHMARK(BM_StringToGuint)->DenseRange(0, sizeof kTexts / sizeof kTexts[0] - 1);

}  // namespace

BENCHMARK_MAIN();
