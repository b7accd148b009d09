// Clock and statistics of the benchmark.
#ifndef VSSSHARE_BENCH_TIMING_H
#define VSSSHARE_BENCH_TIMING_H

#include <windows.h>
#include <vector>

namespace bench {

// QueryPerformanceCounter ticks; the counter is the same in every process,
// so ticks taken in worker processes compare with each other.
LONGLONG Ticks();
double TicksToSeconds(LONGLONG ticks);

double Median(std::vector<double> values);

// Per-operation medians of one library measurement and its floor.
struct SideBySide {
  double Library;
  double Floor;
  double Ratio() const { return Floor > 0 ? Library / Floor : 0; }
};

// Runs `repetitions` batches of each, alternating which goes first so that
// neither always runs on a warmer cache; each batch returns its seconds per
// operation.
template <typename LibraryBatch, typename FloorBatch>
SideBySide Measure(int repetitions, LibraryBatch library, FloorBatch floor) {
  std::vector<double> libraryTimes, floorTimes;
  for (int i = 0; i < repetitions; ++i) {
    if (i % 2 == 0) {
      libraryTimes.push_back(library());
      floorTimes.push_back(floor());
    } else {
      floorTimes.push_back(floor());
      libraryTimes.push_back(library());
    }
  }
  SideBySide result = {Median(libraryTimes), Median(floorTimes)};
  return result;
}

// Prints the message to stderr and ends the benchmark with exit code 1.
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench

#endif
