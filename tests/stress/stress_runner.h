// Random operations on K vsshost.exe processes, each checked against the
// reference model (model.h).
#ifndef VSSSHARE_STRESS_RUNNER_H
#define VSSSHARE_STRESS_RUNNER_H

#include <stdint.h>
#include <string>

#include "model.h"

namespace stress {

struct StressOptions {
  int Processes = 8;
  int Ops = 2000;  // operations in all, over every process
  uint32_t Seed = 1;
  bool Hostile = true;  // hostile phases in the walk
};

struct StressSummary {
  bool Agreed = false;      // no divergence from the model
  int OpsDone = 0;
  double Seconds = 0;
  std::string Divergence;   // what differed, the recent operations and the model's state
  // What the run went through, for the summary line.
  int Starts = 0, Joins = 0, JoinsBesideDead = 0, Refusals = 0, Teardowns = 0, StillInUse = 0;
  // Starts refused (-5) because the new copy would have ended the one the
  // process still holds, which others use; inits while holding shares, and
  // of them those under the other names.
  int StartsBusy = 0, InitsHoldingShares = 0, InitsElsewhereHoldingShares = 0;
  // Starts refused with -106: "0:" in the way named a copy that exists
  // (2404), anything else (183); a join's copy not verified (1200). A dead
  // copy's global mapping (5) is a divergence: a user's own name overrides it.
  int InWayLiveCopy = 0, InWayDeadGlobal = 0, InWayOther = 0, Unverified = 0;
  int LostAtStart = 0, LostAtEnd = 0;  // -107 results
  int Restarts = 0, Kills = 0, Unloads = 0, Recoveries = 0;
  // What the library's repairs did (as the model, which agreed, counts them).
  int HoldersRetired = 0, OwnersRetired = 0, CopiesLost = 0, LostCopiesCleared = 0, DecidedAgain = 0;
  int CopiesMade = 0, CopiesLeftLive = 0;
  int LeftUnexplained = 0;  // counts no entry explains, left after the wind-down
  int StartsBeforeInit = 0;
  int OwnDefined[3] = {0, 0, 0};  // joins that defined a "0:" of their own: global, session 1, session 2
  LeftoverCounts Leftovers;   // dead copies' mappings, and what became of them
  int LeftoversAtEnd = 0;     // namespaces whose "0:" names an ended copy after the wind-down
  OperatorCounts Operators;
  // The hostile writer: phases, writes into the sections, slots' proofs of
  // life it held; the results of starts meanwhile (got a copy, -2, -106,
  // -107, other); after each phase, namespaces whose next starts got a copy
  // or were refused; and joins it misdirected to another record's copy.
  int HostilePhases = 0, HostileWrites = 0, HostileSquats = 0, SingleWritePhases = 0;
  int HostileResults[6] = {0, 0, 0, 0, 0, 0};  // 0, -2, -106, -107, -5, other
  int SettledWithCopy = 0, MisdirectedReads = 0;
  int SettledRefused[4] = {0, 0, 0, 0};  // -2, -106, -107, other
};

// Runs the operations; a divergence stops the run. Failures of the host
// driver (a host that does not answer) are also reported through GoogleTest.
StressSummary RunStress(const StressOptions &options);

std::string SummaryLine(const StressOptions &options, const StressSummary &summary);

}  // namespace stress

#endif
