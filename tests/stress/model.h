// A reference model of vssshare's rules across processes, written from the
// library's documented behaviour (not from its sources), for the stress test:
// the test applies every operation to the model and to real host processes
// and compares what each reports.
//
// The model is sequential: the test sends one operation at a time and waits
// for its answer, so there is no interleaving to model. The test kills
// processes only between operations, so no mutex ever comes back abandoned
// and no update is ever found half done.
#ifndef VSSSHARE_STRESS_MODEL_H
#define VSSSHARE_STRESS_MODEL_H

#include <stdint.h>
#include <string>
#include <vector>

namespace stress {

// The two sets of coordination object names: "VSSMutex04"/"VSSShared04"/
// "VSSShared04.Holders" (mode 0) and the same with "Global\" (modes 1 and 2).
// Under Wine they are distinct objects, as on Windows.
enum NameSet { kLocalNames = 0, kGlobalNames = 1, kNameSets = 2, kNoNames = -1 };

enum class ProcessRole { None, Owner, Joined };

struct SharedRecord {
  uint32_t UserCount = 0;
  uint8_t DriveLetter = 0;
};

struct StatusReport {
  char Letter = 0;
  int32_t Count = 0;
};

// One shadow copy made through the stand-in service.
struct ShadowCopy {
  int Maker = -1;      // slot of the process that made it
  bool Alive = false;  // not yet ended (its requester object not released)
};

// What "0:" is defined to, besides a copy's device (a copy's index, >= 0).
const int kDeviceFree = -1;
const int kDeviceOfTheTest = -2;  // a definition the test made itself

const int kHolderSlots = 64;

// One slot of a holder table.
struct HolderEntry {
  bool Used = false;
  int Slot = -1;        // the process slot whose process holds it
  int Generation = 0;   // which run of that slot's process
  uint32_t ProcessId = 0;
  uint32_t Shares = 0;
  bool MadeCopy = false;  // its process made the copy in use
  bool Lost = false;      // its process died owning the copy while others used it
  int Copy = -1;          // with MadeCopy (or Lost): the copy it exposed under "0:"
};

// What the model knows about one process slot.
struct ProcessModel {
  bool Running = false;  // the host process exists
  bool Loaded = false;   // vssshare.dll is loaded in it
  int Generation = 0;    // tells this run of the slot's process from earlier ones
  uint32_t ProcessId = 0;

  // The library's state in this process; fresh at every load.
  int Mutex = kNoNames;    // name set of the coordination mutex held
  int Record = kNoNames;   // name set of the mapped shared record
  int Holders = kNoNames;  // name set of the mapped holder table
  bool Initialised = false;  // a valid VSS_Init since the load
  ProcessRole Role = ProcessRole::None;
  char LocalLetter = 0;
  int Shares = 0;          // starts held, each counted once in the record (when there is one)
  bool MadeCopy = false;   // the copy in use is the one this process made
  int OwnCopy = -1;        // copy this process made and still holds, -1 none
  int Entry = -1;          // its holder entry (a slot of table Holders), -1 none
  int DirectShares = 0;    // shares counted in the record without an entry (the table was full)

  // What outlives the library's own state until the process ends: handles of
  // an earlier VSS_Init (never closed), copies whose requester object the
  // library left behind when it was unloaded while others used the copy,
  // and the shares such an unload left counted with no entry to explain them.
  // (Shares it left counted through its entry stay in the entry, which the
  // process's proof of life keeps alive.)
  int LeakedObjects[kNameSets] = {0, 0};
  std::vector<int> LeftCopies;
  int LeftDirectShares[kNameSets] = {0, 0};
};

// How the stand-in counts a copy whose process ended without releasing it.
enum class CopyAtProcessEnd {
  Ended,      // the stand-in sees the process go and counts the copy ended
  StillLive,  // the stand-in keeps counting it
};

// What the repairs did since the model was made.
struct RepairCounts {
  int HoldersRetired = 0;  // dead processes that did not make the copy: shares taken back
  int OwnersRetired = 0;   // dead owners: their copy gone
  int CopiesLost = 0;      // of which with users left: the copy stays marked lost
  int MarksCleared = 0;    // lost copies whose last user ended
  int DevicesRemoved = 0;  // "0:" of a dead owner removed by a repair
  int Total() const { return HoldersRetired + OwnersRetired + MarksCleared; }
};

class Model {
 public:
  Model(int processes, CopyAtProcessEnd atEnd);

  int Processes() const { return static_cast<int>(Slots.size()); }
  const ProcessModel &Process(int slot) const { return Slots[slot]; }

  // Process life. Launch starts a host (process id `pid`) with the library
  // loaded (its attach has nothing the model sees).
  void Launch(int slot, uint32_t pid);
  void Load(int slot);
  void Unload(int slot);  // FreeLibrary: the detach ends what it can
  void Exit(int slot);    // normal exit: detach as for unload, then the process is gone
  void Kill(int slot);    // TerminateProcess: no detach

  int32_t Init(int slot, int32_t mode);
  int32_t Start(int slot, uint8_t letter, bool nullDevicePath);
  int32_t End(int slot);
  StatusReport Status(int slot) const;

  // Someone outside the library removes "0:", or defines it to a device of
  // its own while it is free (the test, as an administrator might).
  void RemoveDevice();
  void DefineTestDevice();

  // Whether Init(slot, mode) has an outcome the model knows; the test asks
  // before it sends one. A repeated init whose open may fail keeps part of
  // the old state, which the library does not describe precisely enough.
  bool InitIsKnown(int slot, int32_t mode) const;

  bool DeviceDefined() const { return DeviceTarget != kDeviceFree; }
  // The copy whose device "0:" points to (it may have ended since),
  // kDeviceOfTheTest, or kDeviceFree.
  int Device() const { return DeviceTarget; }
  // "0:" is defined and nothing in the library will ever remove it: no
  // running owner holds it, and no holder entry says it exposed it.
  bool DeviceLeftOver() const;
  int LiveCopies() const;
  int CopiesMade() const { return static_cast<int>(Copies.size()); }
  bool SectionExists(int names) const { return References(names) > 0; }
  bool TableExists(int names) const;
  SharedRecord RecordOf(int names) const { return Records[names]; }
  // The holder table as "<pid>:<shares>[:made][:lost]" in slot order, "none"
  // when every slot is free, "absent" without the table.
  std::string HoldersText(int names) const;

  // Shares counted in the record that running processes hold (through the
  // library loaded now, or left by an unload while others used the copy),
  // and the rest: counted for processes that have ended.
  uint32_t HeldByLive(int names) const;
  uint32_t HeldByDead(int names) const;
  // Of those, what no holder entry explains (shares taken while the table
  // was full, by a process that found no table, or held through a table that
  // went while the record stayed): never taken back, by design.
  uint32_t Unexplained(int names) const { return UnexplainedCounts[names]; }
  // The record counts users that nothing will ever give back: none of them
  // runs, and no start would repair the record, because the copy in use has
  // no owner's entry (counts no entry explains, perhaps beside dead users'
  // entries, which then no repair reaches either).
  enum class Stuck { No, NoOwnerEntry };
  Stuck RecordStuck(int names) const;
  // Whether the process holds shares of an unload that stopped at a refused
  // end; only its end gives them back.
  bool HoldsLeftShares(int slot) const;

  // BackupComplete calls the library has made: one for every end of a copy
  // it exposed (a copy that could not be exposed is released without one).
  int BackupCompletes() const { return BackupCompleteCalls; }
  const RepairCounts &Repairs() const { return Repaired; }

  std::string Describe() const;  // for failure reports

 private:
  int References(int names) const;
  bool EntryAlive(const HolderEntry &entry) const;
  bool HoldersInUse(const ProcessModel &p) const { return p.Holders != kNoNames; }
  void Detach(int slot);
  void ProcessGone(int slot);
  void ForgetUnusedTables();
  int NewCopy(int maker);
  void EndCopy(int copy);

  int ClaimEntry(int slot);
  void FreeEntry(int names, int index);
  void TakeShare(int slot, bool madeCopy);
  void GiveShareBack(int slot, bool endsCopy);
  int CopyOwnerEntry(int names) const;
  int LostCopyEntry(int names) const;
  void RemoveDeviceOf(int names, int index);
  void SweepDeadHolders(int names, int self);
  void ClearLostCopyIfUnused(int names);
  int32_t MakeCopy(int slot, uint8_t letter);

  CopyAtProcessEnd AtEnd;
  std::vector<ProcessModel> Slots;
  std::vector<ShadowCopy> Copies;
  SharedRecord Records[kNameSets];
  std::vector<HolderEntry> Tables[kNameSets];
  int DeviceTarget = kDeviceFree;
  int BackupCompleteCalls = 0;
  int LastGeneration = 0;
  uint32_t UnexplainedCounts[kNameSets] = {0, 0};
  RepairCounts Repaired;
};

const char *RoleName(ProcessRole role);

}  // namespace stress

#endif
