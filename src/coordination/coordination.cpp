// VSS_Init: the named mutex and the shared record.
#include <string.h>
#include "process_state.h"
#include "../control/vssshare_exports.h"
#include "../platform/platform.h"
#include "former_record.h"
#include "holders.h"

namespace {

const char kLocalMutexName[] = "VSSMutex04";
const char kLocalSectionName[] = "VSSShared04";
const char kGlobalMutexName[] = "Global\\VSSMutex04";
const char kGlobalSectionName[] = "Global\\VSSShared04";
const char *const kLocalHoldersName = holder_layout::kLocalTableName;
const char *const kGlobalHoldersName = holder_layout::kGlobalTableName;

// Stores a section attempt. A failed map keeps the former record, a failed
// create or open keeps both former view fields.
void StoreSection(const SharedSection &section, bool zeroIfNew, bool global) {
  State.SectionHandle = section.Handle;
  if (!section.MapTried) return;
  State.MappedView = section.View;
  if (section.View == NULL) return;
  // Under other names it is another record: the shares counted in the
  // former one are not this one's to give back.
  if (State.SectionView == NULL || global != State.RecordGlobalNames) ++State.RecordNumber;
  State.RecordGlobalNames = global;
  State.SectionView = static_cast<SharedRecord *>(section.View);
  if (zeroIfNew && !section.Existed) memset(section.View, 0, kSharedSectionBytes);
}

// The holder table goes with the record: a second init leaves the former
// table's handle and view open as it leaves the record's, so that a record
// never outlives the entries that explain its counts. Under the same names
// it is the same table, and this process's entry and its slot's proof of
// life carry over. An entry in another table stays there with its proof,
// kept for the ends that give its shares back there (former_record.cpp),
// or for as long as the process runs.
void StoreHolders(const SharedSection &section, bool global) {
  bool sameTable = State.Holders != NULL && section.View != NULL && global == State.GlobalNames;
  HolderEntry *entry = State.OwnEntry;
  uint32_t slot = entry != NULL ? SlotOf(entry) : 0;
  if (!sameTable) {
    State.SlotProof = NULL;
    State.Remembered.Shares = 0;
    State.Remembered.Flags = 0;
  }
  State.GlobalNames = global;
  State.Holders = static_cast<HolderTable *>(section.View);
  State.HoldersMappedView = section.View;
  State.HoldersHandle = section.Handle;
  State.OwnEntry = sameTable && entry != NULL ? &State.Holders->Entries[slot] : NULL;
}

// The holder table is of use only beside the mutex and the record this
// init has just had; without both the process keeps no entries.
bool HoldersWanted(const SharedSection &record) { return State.MutexHandle != NULL && record.View != NULL; }

const SharedSection kNoSection = {NULL, NULL, false, false};

}  // namespace

extern "C" int32_t __cdecl VSS_Init(int32_t mode) {
  switch (mode) {
    case VSSSHARE_MODE_LOCAL:
    case VSSSHARE_MODE_GLOBAL: {
      bool global = mode == VSSSHARE_MODE_GLOBAL;
      KeepRecordOfShares(global);
      State.MutexHandle = CreateSharedMutex(global ? kGlobalMutexName : kLocalMutexName, OwnAccount());
      SharedSection record =
          CreateSharedSection(global ? kGlobalSectionName : kLocalSectionName, kSharedSectionBytes, OwnAccount());
      StoreSection(record, true, global);
      // A new section is zero-filled by the system, which is an empty table.
      StoreHolders(HoldersWanted(record) ? CreateSharedSection(global ? kGlobalHoldersName : kLocalHoldersName,
                                                               sizeof(HolderTable), OwnAccount())
                                         : kNoSection,
                   global);
      break;
    }
    case VSSSHARE_MODE_OPEN_GLOBAL: {
      KeepRecordOfShares(true);
      State.MutexHandle = OpenSharedMutex(kGlobalMutexName);
      SharedSection record = OpenSharedSection(kGlobalSectionName, kSharedSectionBytes);
      StoreSection(record, false, true);
      StoreHolders(HoldersWanted(record) ? OpenSharedSection(kGlobalHoldersName, sizeof(HolderTable)) : kNoSection,
                   true);
      break;
    }
    default:
      break;
  }
  return VSSSHARE_OK;
}
