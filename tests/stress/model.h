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
  bool Tampered = false;  // the test removed a definition of it
};

// What "0:" is defined to, besides a copy's device (a copy's index, >= 0).
const int kDeviceFree = -1;
const int kDeviceOfTheTest = -2;  // a definition the test made itself

// XP's DOS device namespaces, as the seam gives them to the hosts: the global
// one (where LocalSystem processes define and look up) and the own ones of
// two user logon sessions (whose processes look up their own first, then the
// global one, and cannot define a name that exists in either).
const int kGlobalNamespace = 0;
const int kNamespaces = 3;

// A process's proof of life: a named event it creates when it first claims a
// holder entry (under the names it then uses) and keeps until it unloads,
// re-inits under other names, or ends; longer when an entry or a mark that
// lists it still needs it (then until the process ends).
struct ProofOfLife {
  int Slot = -1;
  int Generation = 0;
  uint32_t ProcessId = 0;
  bool Global = false;  // named in the global object namespace ("Global\" prefix)
  bool Open = false;
};

// The mark the library defines beside its own definitions of "0:" ("VSS0:"
// in the same namespace): the proofs of life of the processes that read
// through that definition, in the order they were listed, and its device.
struct DeviceMark {
  bool Defined = false;
  std::vector<int> Proofs;  // indexes of the model's proofs
  int Copy = -1;
  bool operator==(const DeviceMark &o) const {
    return Defined == o.Defined && Proofs == o.Proofs && Copy == o.Copy;
  }
  bool Lists(int proof) const {
    for (int listed : Proofs)
      if (listed == proof) return true;
    return false;
  }
};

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
  int Proof = -1;          // its proof of life (a ProofOfLife index), -1 before its first entry
  // Its marking of the definition it made (as owner) or reads through (as
  // joiner) succeeded and has not been taken back: its proof must outlive
  // an unload.
  bool ExposureMarked = false;
  bool OwnDeviceMarked = false;
  // A copy whose "0:" it read through an unlisted reading, taken back by a
  // start that found every listed reader gone; -1 none.
  int CutOffCopy = -1;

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
  int DeadDefinitionsTaken = 0;  // "0:" of a process that ended, taken back through its mark
  // Of those, definitions that live joiners still read through without being
  // listed in the mark (their listing could not be written: a user cannot
  // rewrite a global mark, nor define one beside another; LocalSystem with
  // local object names never marks).
  int UnlistedReadersCutOff = 0;
  int DefinitionsLeft = 0;       // definitions left behind in an entry for their namespace
  int OwnDefined[kNamespaces] = {0, 0, 0};  // joins that defined a "0:" of their own, by namespace
  int Total() const { return HoldersRetired + OwnersRetired + MarksCleared; }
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

  // Someone outside the library removes "0:" in a namespace (and perhaps
  // the mark beside it), or defines it to a device of its own while it is
  // free (the test, as an administrator might).
  void RemoveDevice(int ns, bool withMark);
  void DefineTestDevice(int ns);

  // Whether Init(slot, mode) has an outcome the model knows; the test asks
  // before it sends one. A repeated init whose open may fail keeps part of
  // the old state, which the library does not describe precisely enough.
  bool InitIsKnown(int slot, int32_t mode) const;

  bool DeviceDefined(int ns) const { return Zero[ns] != kDeviceFree; }
  // The copy whose device "0:" in namespace `ns` points to (it may have
  // ended since), kDeviceOfTheTest, or kDeviceFree.
  int Device(int ns) const { return Zero[ns]; }
  // "0:" as a process of namespace `ns` resolves it (its own, then global).
  int DeviceSeenFrom(int ns) const;
  const DeviceMark &MarkIn(int ns) const { return Marks[ns]; }
  const ProofOfLife &ProofAt(int index) const { return Proofs[index]; }
  // A namespace whose "0:" is defined and that nothing in the library will
  // ever remove (no running process holds it, no holder entry notes it, no
  // mark names it); -1 when there is none.
  int DeviceLeftOver() const;
  // The copy in use in the record of `names` (its owner's entry claims it),
  // or -1; and whether the test has removed or shadowed a definition of it.
  int CopyInUse(int names) const;
  bool CopyTampered(int copy) const { return copy >= 0 && Copies[copy].Tampered; }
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

  std::string Describe() const;  // for failure reports

  // The latest start was refused because "0:" named something else where
  // the joiner looks (its cause is ERROR_ALREADY_EXISTS).
  bool JoinRefusedByName() const { return RefusedByName; }

 private:
  int References(int names) const;
  bool EntryAlive(const HolderEntry &entry) const;
  bool HoldersInUse(const ProcessModel &p) const { return p.Holders != kNoNames; }
  void Detach(int slot);
  void ProcessGone(int slot);
  void ForgetUnusedTables();
  int NewCopy(int maker);
  void EndCopy(int copy);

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
  int32_t ReachCopy(int slot, int names);
  int32_t LeaveCopy(int slot);
  bool RecordCountsOwnCopy(const ProcessModel &p) const;
  // DOS devices as a process of `ns` sees them.
  bool DefineZero(int ns, int target);
  bool RemoveZeroTo(int ns, int target);
  DeviceMark SeenMark(int ns) const;
  bool DefineMark(int ns, const DeviceMark &mark);
  void RemoveMark(int ns, const DeviceMark &mark);
  bool MarkFits(const DeviceMark &mark) const;
  bool MarkDefinition(int slot, int copy);
  void UnmarkDefinition(int slot, int copy, bool removed);
  void ReleaseProof(int slot);
  bool MarkProvesDeath(const DeviceMark &mark) const;
  bool TakeBackDeadDefinition(int slot);

  CopyAtProcessEnd AtEnd;
  std::vector<ProcessModel> Slots;
  std::vector<ShadowCopy> Copies;
  SharedRecord Records[kNameSets];
  std::vector<HolderEntry> Tables[kNameSets];
  int Zero[kNamespaces] = {kDeviceFree, kDeviceFree, kDeviceFree};
  DeviceMark Marks[kNamespaces];
  std::vector<ProofOfLife> Proofs;
  int BackupCompleteCalls = 0;
  int LastGeneration = 0;
  uint32_t UnexplainedCounts[kNameSets] = {0, 0};
  RepairCounts Repaired;
  bool RefusedByName = false;
};

const char *RoleName(ProcessRole role);

}  // namespace stress

#endif
