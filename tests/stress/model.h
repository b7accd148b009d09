// A reference model of vssshare's rules across processes, written from the
// library's documented behaviour (not from its sources), for the stress test:
// the test applies every operation to the model and to real host processes
// and compares what each reports.
//
// The rules are stated as a host observes them: what a start or an end
// returns and its cause, what "0:" names in each namespace, which copies'
// devices exist, who holds which shares. "0:" is a DOS device name, which
// outlives the process that defined it; a mapping that names a shadow copy
// whose device is gone is a leftover, and the next start or end that meets
// it takes it back when its process may remove it (the device rule,
// TakeBackDeadMappings). Nothing else removes a leftover: the test does not.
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

// One shadow copy made through the stand-in service. Its kernel device
// ("\Device\HarddiskVolumeShadowCopy<N>") lives exactly as long as its
// requester object: until the library releases it, or until the process
// that holds it ends, whichever comes first.
struct ShadowCopy {
  int Maker = -1;       // slot of the process that made it
  int Generation = 0;   // which run of that slot's process
  uint8_t Letter = 0;   // the volume it is a copy of
  bool Alive = false;   // its requester object not yet released
};

// What "0:" is defined to, besides a copy's device (a copy's index, >= 0).
const int kDeviceFree = -1;
const int kForeignDevice = -2;  // an operator's definition to a device that is no shadow copy

// One mapping of "0:" in a namespace's list (XP keeps every mapping of a
// name, the current one first).
struct Mapping {
  int Target = kDeviceFree;  // a copy's index, or kForeignDevice
  bool ByOwner = false;      // the exposure of the process that made that copy
};

// XP's DOS device namespaces, as the seam gives them to the hosts: the global
// one (where LocalSystem processes define, look up and remove, and where a
// definition over a name that exists pushes a new mapping over it) and the
// own ones of two user logon sessions (whose processes look up their own
// list when it has any mapping, else the global one, cannot define a name
// that exists in either, and remove only in their own: a name they resolve
// to the global list is not theirs to remove, ERROR_ACCESS_DENIED).
const int kGlobalNamespace = 0;
const int kNamespaces = 3;

// Where a share was counted, which is where giving it back goes.
enum class ShareWhere { Alone, InRecord, ThroughEntry };
struct Share {
  ShareWhere Where = ShareWhere::Alone;
  int Record = 0;  // the process's record epoch when it was counted
};

const int kHolderSlots = 64;

// One slot of a holder table.
struct HolderEntry {
  bool Used = false;
  int Slot = -1;        // the process slot whose process holds it
  int Generation = 0;   // which run of that slot's process
  uint32_t ProcessId = 0;
  uint32_t Shares = 0;
  bool MadeCopy = false;   // its process made the copy in use (the copy's claim)
  bool Lost = false;       // its process died owning the copy while others used it
  bool OwnDevice = false;  // it defined "0:" for a copy it joined, or reads through another joiner's
  bool Left = false;       // ended; only its definition of "0:" is left, for its namespace to take back
  int Namespace = 0;       // where the definition it notes lives
  int Copy = -1;           // the device its definition names (the copy it made, or joined)
};

// What the model knows about one process slot.
struct ProcessModel {
  bool Running = false;  // the host process exists
  int Namespace = kGlobalNamespace;  // its logon session's (LocalSystem: the global one)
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
  int Shares = 0;          // starts held (ShareList's size)
  std::vector<Share> ShareList;  // where each was counted, the latest last
  int RecordEpoch = 0;     // changes whenever an init makes another record the current one
  bool MadeCopy = false;   // the copy in use is the one this process made
  int OwnCopy = -1;        // copy this process made and still holds, -1 none
  int Entry = -1;          // its holder entry (a slot of table Holders), -1 none
  int DirectShares = 0;    // shares counted in the record without an entry (the table was full)
  bool DeviceDefined = false;  // it has defined "0:" since the load
  // A joiner's definition of "0:" (its own, or another joiner's it reads through).
  bool OwnDevice = false;
  int OwnDeviceNamespace = 0;
  int OwnDeviceCopy = -1;
  // An operator removed or covered the "0:" it read its copy through since
  // it began to hold it: what it reads now is whatever is left.
  bool ReadingDisturbed = false;
  // It joined reading another joiner's definition that the library does not
  // note it as reading (for instance, it was noted for one of its own
  // namespace that an operator had removed, and it sees a global one): that
  // definition goes with the last reader the library knows of, and may go
  // from under this one.
  bool ReadsUnnoted = false;

  // What outlives the library's own state until the process ends: handles of
  // an earlier VSS_Init (never closed), copies whose requester object the
  // library left behind when it was unloaded while others used the copy,
  // and the shares such an unload left counted with no entry to explain them.
  // (Shares it left counted through its entry stay in the entry, which
  // counts as alive while the process runs.)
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
  int CopiesLost = 0;      // of which with users left: the copy stays lost
  int LostCopiesCleared = 0;  // lost copies whose last user ended
  int DevicesRemoved = 0;  // "0:" of a dead owner removed by a repair
  int DefinitionsLeft = 0;       // definitions left behind in an entry for their namespace
  int OwnDefined[kNamespaces] = {0, 0, 0};  // joins that defined a "0:" of their own, by namespace
  int Total() const { return HoldersRetired + OwnersRetired + LostCopiesCleared; }
};

// Mappings of "0:" to copies that have ended, and what became of them.
struct LeftoverCounts {
  int TakenAtStart = 0;    // taken back by a start that met them
  int TakenAtEnd = 0;      // taken back by an owner's last end, after its own
  // A user's process met a dead copy's global mapping, which it cannot
  // remove: it stays for a LocalSystem process (each meeting counted).
  int LeftForSystem = 0;
  int StartsBlocked = 0;   // starts refused by such a mapping
  int TakenThroughEntries = 0;  // removed as the definition an entry noted (a reader's end, a repair)
  int RemovedByOperator = 0;
  int Ended = 0;           // mappings whose copy ended while they stood
  // Joins that read another joiner's definition the library does not note
  // them as reading (ProcessModel::ReadsUnnoted).
  int UnnotedReads = 0;
  // Joins that read the owner's definition and are noted as readers of a
  // joiner's one all the same (a look-up cannot tell them apart): that
  // definition stays as long as they do; nothing is lost.
  int NotedOverOwners = 0;
};

// What an operator did to "0:".
struct OperatorCounts {
  int Removed = 0;          // a "0:" of the library's removed
  int ForeignDefined = 0;   // a foreign "0:" defined (where it was free, or pushed over the global list)
  int ForeignPushed = 0;    // of which pushed over a global "0:" that had mappings
  int ForeignRemoved = 0;   // and removed later
};

class Model {
 public:
  Model(int processes, CopyAtProcessEnd atEnd);

  int Processes() const { return static_cast<int>(Slots.size()); }
  const ProcessModel &Process(int slot) const { return Slots[slot]; }

  // Process life. Launch starts a host (process id `pid`) with the library
  // loaded (its attach has nothing the model sees).
  void Launch(int slot, uint32_t pid, int ns);
  void Load(int slot);
  void Unload(int slot);  // FreeLibrary: the detach ends what it can
  void Exit(int slot);    // normal exit: detach as for unload, then the process is gone
  void Kill(int slot);    // TerminateProcess: no detach

  int32_t Init(int slot, int32_t mode);
  int32_t Start(int slot, uint8_t letter, bool nullDevicePath);
  int32_t End(int slot);
  StatusReport Status(int slot) const;

  // An operator (an administrator, another program) removes the current
  // "0:" in a namespace, whatever it names, or defines a foreign one: a
  // user's where a process of that namespace sees none, LocalSystem's
  // pushed over whatever the global "0:" has; and removes exactly that
  // foreign one later. The library has to live with any of them.
  void RemoveDevice(int ns);
  void DefineForeignDevice(int ns);
  void RemoveForeignDevice(int ns);

  // Whether Init(slot, mode) has an outcome the model knows; the test asks
  // before it sends one. A repeated init whose open may fail keeps part of
  // the old state, which the library does not describe precisely enough;
  // and a process that holds shares never inits again, so the giving back of
  // shares in a former record (an init under other names) is not modelled.
  bool InitIsKnown(int slot, int32_t mode) const;

  bool DeviceDefined(int ns) const { return !Lists[ns].empty(); }
  // The current mapping of "0:" in namespace `ns`: the copy whose device it
  // points to (it may have ended since), kForeignDevice, or kDeviceFree.
  int Device(int ns) const { return Lists[ns].empty() ? kDeviceFree : Lists[ns][0].Target; }
  // Every mapping of "0:" in `ns`, the current one first.
  const std::vector<Mapping> &Mappings(int ns) const { return Lists[ns]; }
  // Whether a mapping of `ns` is the operator's foreign one.
  bool HasForeign(int ns) const;
  // "0:" as a process of namespace `ns` resolves it (the current mapping of
  // its own list when that has any, else of the global one).
  int DeviceSeenFrom(int ns) const { return Device(ResolvedIn(ns)); }
  // The namespace whose list a process of `ns` sees.
  int ResolvedIn(int ns) const { return ns != kGlobalNamespace && !Lists[ns].empty() ? ns : kGlobalNamespace; }
  // Whether the kernel device of `copy` exists.
  bool DeviceExists(int copy) const;
  // A mapping of "0:" in `ns` names a copy that has ended: a leftover, which
  // the next start or end of a process that can remove it and meets it
  // takes back.
  bool LeftoverIn(int ns) const;
  // The copy in use in the record of `names` (its owner's entry claims it), or -1.
  int CopyInUse(int names) const;
  // The host holds a share of the copy in use of its record through its entry.
  bool HoldsShareOfCopyInUse(int slot) const;
  // Shares the record of `names` counts that no entry explains (for live or
  // dead processes).
  uint32_t CountedWithoutEntry(int names) const;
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
  const LeftoverCounts &Leftovers() const { return Left; }
  const OperatorCounts &Operators() const { return Operator; }

  std::string Describe() const;  // for failure reports

  // The cause the latest start or end that returned -106 gives.
  uint32_t DeviceFailureCause() const { return DeviceCause; }

 private:
  int References(int names) const;
  bool EntryAlive(const HolderEntry &entry) const;
  bool HoldersInUse(const ProcessModel &p) const { return p.Holders != kNoNames; }
  void Detach(int slot);
  void ProcessGone(int slot);
  void ForgetUnusedTables();
  int NewCopy(int maker, uint8_t letter);
  void EndCopy(int copy);
  void DeviceEnds(int copy);

  enum class Fate { None, Kept, Removed, Left };
  int ClaimEntry(int slot);
  void FreeEntry(int names, int index);
  HolderEntry *OwnEntry(int slot);
  void TakeShare(int slot, bool madeCopy);
  void GiveShareBack(int slot, const Share &share, bool endsCopy, Fate fate);
  bool CountedInCurrentRecord(const ProcessModel &p, const Share &share) const;
  int CopyOwnerEntry(int names) const;
  int LostCopyEntry(int names) const;
  void SweepDeadHolders(int names, int self);
  void ClearLostCopyIfUnused(int names, int slot);
  void RetireHolder(int names, int index, int slot);
  void Remains(int names, int index, int slot, bool defined);
  void TakeBackDefinitionsHere(int slot);
  void TakeBackClaims(int names, int self);
  bool OthersNote(int names, int except, int ns, int copy, bool left) const;
  Fate LetGoOfDefinition(int slot, int names, int entry, int ns, int copy);
  int32_t MakeCopy(int slot, uint8_t letter);
  int32_t ReachCopy(int slot, int names, uint8_t letter);
  int32_t LeaveCopy(int slot);
  bool RecordCountsOwnCopy(const ProcessModel &p) const;
  // DOS devices as a process of `ns` sees them.
  bool Sees(int ns, int target) const;
  bool DefineZero(int ns, int target, bool byOwner);
  uint32_t RemoveZeroTo(int ns, int target);
  int MappingCount() const;
  enum class Meeting { AtStart, AtEnd };
  void TakeBackDeadMappings(int ns, Meeting when);
  uint32_t CauseOfMappingInWay(int ns) const;
  void OperatorChanged(int ns);

  CopyAtProcessEnd AtEnd;
  std::vector<ProcessModel> Slots;
  std::vector<ShadowCopy> Copies;
  SharedRecord Records[kNameSets];
  std::vector<HolderEntry> Tables[kNameSets];
  std::vector<Mapping> Lists[kNamespaces];
  int BackupCompleteCalls = 0;
  int LastGeneration = 0;
  uint32_t UnexplainedCounts[kNameSets] = {0, 0};
  RepairCounts Repaired;
  LeftoverCounts Left;
  OperatorCounts Operator;
  uint32_t DeviceCause = 0;
};

const char *RoleName(ProcessRole role);

}  // namespace stress

#endif
