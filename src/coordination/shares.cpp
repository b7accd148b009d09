// The process's shares as runs of shares counted in the same place, so that
// one end gives back the latest share where that share was counted.
#include "shares.h"

void PushShare(ShareWhere where, bool own) {
  uint32_t record = where == kShareAlone ? 0 : State.RecordNumber;
  State.Shares++;
  if (State.ShareRunCount > 0) {
    ShareRun &top = State.ShareRuns[State.ShareRunCount - 1];
    // With every run in use (a host that switched records more often than
    // any use needs) the share joins the latest run.
    if ((top.Where == static_cast<uint32_t>(where) && top.Record == record && top.Own == (own ? 1u : 0u)) ||
        State.ShareRunCount == kShareRuns) {
      top.Count++;
      return;
    }
  }
  ShareRun run = {static_cast<uint32_t>(where), record, 1, own ? 1u : 0u};
  State.ShareRuns[State.ShareRunCount++] = run;
}

uint32_t SharesOf(bool own) {
  uint32_t shares = 0;
  for (uint32_t i = 0; i < State.ShareRunCount; ++i)
    if ((State.ShareRuns[i].Own != 0) == own) shares += State.ShareRuns[i].Count;
  return shares;
}

ShareRun LatestShare() {
  ShareRun none = {kShareAlone, 0, 0, 0};
  return State.ShareRunCount > 0 ? State.ShareRuns[State.ShareRunCount - 1] : none;
}

void PopShare() {
  if (State.ShareRunCount == 0) return;
  State.Shares--;
  if (--State.ShareRuns[State.ShareRunCount - 1].Count == 0) State.ShareRunCount--;
}

void ForgetShares() {
  State.Shares = 0;
  State.ShareRunCount = 0;
}

bool CountedInCurrentRecord(const ShareRun &share) {
  return share.Where != kShareAlone && share.Record == State.RecordNumber && State.SectionView != NULL;
}

ShareRun CopyShare() {
  for (uint32_t i = 0; i < State.ShareRunCount; ++i)
    if (State.ShareRuns[i].Own != 0) return State.ShareRuns[i];
  ShareRun none = {kShareAlone, 0, 0, 0};
  return none;
}
