// The model-based stress test. Without arguments it is a short run of the
// normal suite (8 processes, 2,000 operations, a fixed seed; the suite runs
// it with two more seeds, --seed alone keeping the size); scripts/stress
// runs it long:
//   vssshare_stress.exe [--processes K] [--ops N] [--seed S] [--hostile 0|1]
// A divergence prints the seed, the recent operations and the model's state;
// the same seed replays the same operations.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "stress_runner.h"

namespace {

stress::StressOptions Options;

TEST(Stress, RandomOperationsAcrossProcessesAgreeWithTheModel) {
  printf("stress: %d processes, %d operations, seed %u (replay with --seed %u)\n", Options.Processes, Options.Ops,
         Options.Seed, Options.Seed);
  fflush(stdout);
  stress::StressSummary summary = stress::RunStress(Options);
  printf("%s\n", stress::SummaryLine(Options, summary).c_str());
  fflush(stdout);
  EXPECT_TRUE(summary.Agreed) << summary.Divergence;
}

bool ParseInt(const char *text, long long low, long long high, long long *value) {
  char *end = NULL;
  long long v = strtoll(text, &end, 0);
  if (end == text || *end != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  Options.Processes = 8;
  Options.Ops = 2000;
  Options.Seed = 20240611;  // the suite's run is the same every time
  bool seedGiven = false, longRun = false;
  for (int i = 1; i < argc; ++i) {
    long long value = 0;
    bool known = i + 1 < argc;
    if (known && strcmp(argv[i], "--processes") == 0 && ParseInt(argv[i + 1], 2, 8, &value)) {
      Options.Processes = static_cast<int>(value);
      longRun = true;
    } else if (known && strcmp(argv[i], "--ops") == 0 && ParseInt(argv[i + 1], 1, 100000000, &value)) {
      Options.Ops = static_cast<int>(value);
      longRun = true;
    } else if (known && strcmp(argv[i], "--hostile") == 0 && ParseInt(argv[i + 1], 0, 1, &value)) {
      Options.Hostile = value != 0;
    } else if (known && strcmp(argv[i], "--seed") == 0 && ParseInt(argv[i + 1], 0, 0xFFFFFFFFll, &value)) {
      Options.Seed = static_cast<uint32_t>(value);
      seedGiven = true;
    } else {
      fprintf(stderr, "usage: %s [--processes 2..8] [--ops N] [--seed S] [--hostile 0|1]\n", argv[0]);
      return 2;
    }
    ++i;
  }
  if (longRun && !seedGiven) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    Options.Seed = static_cast<uint32_t>(now.QuadPart ^ (now.QuadPart >> 32)) ^ GetCurrentProcessId();
  }
  return RUN_ALL_TESTS();
}
