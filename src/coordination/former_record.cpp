// The record the process's shares were counted in before VSS_Init made
// other names current.
//
// A share is given back where it was counted. A process that re-inits
// under other names while it holds shares keeps the former objects open
// (coordination.cpp), and their handles are kept here, so that its ends go
// on giving those shares back there: an owner's end settles the record that
// counts its copy (or is refused while others use the copy there), whatever
// names the process uses now, and no record goes on claiming a copy that
// has ended.
#include "former_record.h"
#include "shares.h"

namespace {

RecordObjects Current() {
  RecordObjects now = {State.MutexHandle, State.SectionView,  State.Holders,     State.HoldersHandle,
                       State.OwnEntry,    State.SlotProof,    State.Remembered,  State.RecordNumber,
                       State.GlobalNames, State.RecordGlobalNames};
  return now;
}

void MakeCurrent(const RecordObjects &objects) {
  State.MutexHandle = objects.Mutex;
  State.SectionView = objects.Record;
  State.Holders = objects.Holders;
  State.HoldersHandle = objects.HoldersHandle;
  State.OwnEntry = objects.Entry;
  State.SlotProof = objects.SlotProof;
  State.Remembered = objects.Remembered;
  State.RecordNumber = objects.RecordNumber;
  State.GlobalNames = objects.GlobalNames;
  State.RecordGlobalNames = objects.RecordGlobalNames;
}

bool HoldsSharesOf(uint32_t record) {
  for (uint32_t i = 0; i < State.ShareRunCount; ++i)
    if (State.ShareRuns[i].Where != kShareAlone && State.ShareRuns[i].Record == record) return true;
  return false;
}

}  // namespace

void KeepRecordOfShares(bool global) {
  if (State.SectionView == NULL || global == State.RecordGlobalNames) return;
  if (!HoldsSharesOf(State.RecordNumber)) return;
  State.Former = Current();
  State.FormerKept = true;
}

bool EnterRecordOfLatestShare(RecordObjects *current) {
  ShareRun latest = LatestShare();
  if (!State.FormerKept || latest.Where == kShareAlone || latest.Record != State.Former.RecordNumber ||
      latest.Record == State.RecordNumber)
    return false;
  *current = Current();
  MakeCurrent(State.Former);
  return true;
}

void LeaveRecordOfLatestShare(const RecordObjects &current) {
  State.Former = Current();
  State.FormerKept = HoldsSharesOf(State.Former.RecordNumber);
  MakeCurrent(current);
}
