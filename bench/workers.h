// Throughput across processes: N worker processes (this program, started
// with --worker) run M join/leave pairs each, or M of the floor under them:
// two wait-and-release pairs of the bare mutex and one liveness probe (the
// open and close of a named object that exists), all released at once.
#ifndef VSSSHARE_BENCH_WORKERS_H
#define VSSSHARE_BENCH_WORKERS_H

#include <windows.h>

namespace bench {

enum WorkerMode { kJoinLeave, kBareMutex };

const int kMaxWorkers = 16;
// The letter every process of the benchmark starts.
const char kLetter = 'C';
const char kMutexName[] = "VSSMutex04";

// The floor of one joined start and end, done directly: the two lock pairs
// they cannot do without, and under the first the joined start's looks at
// what "0:" names and at whether the copy's device exists, the copy's use
// (here its read: the joiner reads through the owner's "0:") and the proof
// of life (`slotName`) its share holds until the end closes both. False
// when a call failed.
bool FloorPairs(HANDLE mutex, const char *slotName);

// Starts `processes` workers, waits until all are ready, releases them and
// returns the pairs per second of all of them together, from the first
// worker's first pair to the last worker's last. Ends the benchmark (Fail)
// when a worker fails, reports a failed call, or does not end in time.
double RunWorkers(WorkerMode mode, int processes, int pairsEach);

// The --worker mode; argv holds what follows --worker on the command line:
// join|mutex, the worker's index, its pair count and the run's name.
// Returns the process exit code.
int WorkerMain(int argc, char **argv);

}  // namespace bench

#endif
