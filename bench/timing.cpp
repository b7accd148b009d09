/*
 * Converts performance-counter ticks to seconds, reduces batch results to a median and ends the
 * program on a fatal error.
 */
#include "timing.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>

namespace bench {

LONGLONG Ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double TicksToSeconds(LONGLONG ticks) {
  static LONGLONG frequency = 0;
  // The frequency is fixed while the system runs, so one query serves all later calls.
  if (frequency == 0) {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    frequency = value.QuadPart;
  }
  return static_cast<double>(ticks) / static_cast<double>(frequency);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  // Values 1, 2, 3, 8 give (2 + 3) / 2 = 2.5.
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("vssshare_bench: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  fflush(stdout);
  fflush(stderr);
  exit(1);
}

}  // namespace bench
