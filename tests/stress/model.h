// A reference model of vssshare's rules across processes, written from the
// library's documented behaviour (not from its sources), for the stress test:
// the test applies every operation to the model and to real host processes
// and compares what each reports.
//
// The rules are stated as a host observes them: what a start or an end
// returns and its cause, what "0:" names in each namespace, which copies'
// devices exist, who holds which shares. Nothing in the record or the holder
// table is a fact to the library: a holder is alive exactly while its
// slot's proof of life (the event named after the slot) exists, and a copy
// exists exactly while its kernel device does. "0:" is a DOS device name,
// which outlives the process that defined it: a joiner's definition lasts as
// long as its copy, the owner's last end removes exactly its own, and a
// mapping that names a shadow copy whose device is gone is no one's, taken
// back by whoever meets it and may remove it (the device rule). Nothing else
// removes a mapping: the test does not.
//
// A process keeps every share it holds, each of the copy it made (its own)
// or of the copy it joined, and each given back where it was counted by one
// of its own ends, the latest first: a start that makes a copy keeps the
// shares of a copy it joined under other names (only a process that worked
// alone replaces its copy, whose shares go with it). An end of the last
// share of its own copy is an owner's: refused (-5) while another process
// uses that copy (holds its use or its read), else the teardown, after
// which its joined shares are still held; any other end gives its share
// back as a joined one. An owner's end asks only about its own copy:
// counts and entries that no use explains keep no copy.
//
// The model is sequential: the test sends one operation at a time and waits
// for its answer, so there is no interleaving to model. The test kills
// processes only between operations, so no mutex ever comes back abandoned
// and no update is ever found half done.
//
// A hostile writer (the runner's) may rewrite the record and the table
// between operations, as any account that shares the copy can. What the
// library then does depends on what was written, which the model does not
// follow: from the writer's first write until the state is provably back in
// line the test checks only what a host is promised whatever the shared
// memory says (stress_runner.cpp: every result and cause is a documented
// one; a process that got a copy reads that copy while it holds shares and
// the copy lives, and the copy lives until its end unless its maker's
// process ended or a forged device path led it to another record's copy;
// no mapping goes while the kernel still has its copy's device, so none of
// a live copy and none of the operator's; after the writer stops, starts
// get their copy or are refused for a reason that stands). The model goes on following the processes' lives
// and the objects they hold open, which no written byte changes, so that it
// knows when the sections go. The state is back in line once every host
// process has ended (each exits, its detach running as at any exit) and the
// record and table of both name sets are gone with their last handle, and
// no slot's proof of life exists: then no library state is left anywhere
// but in what outlives processes, the mappings of "0:" and the stand-in's
// counts, which the model takes as read (Adopt) before exact checking
// resumes.
#ifndef VSSSHARE_STRESS_MODEL_H
#define VSSSHARE_STRESS_MODEL_H

#include <stdint.h>
#include <string>
#include <vector>

namespace stress {

// The two sets of coordination object names: "VSSMutex04"/"VSSShared04"/
// "VSSShared04.Holders2" (mode 0) and the same with "Global\" (modes 1 and
// 2), each with the slots' proofs of life ("VSSSlot04.<nn>"). Under Wine
// they are distinct objects, as on Windows.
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
  // The copy the start that took it made or joined, which the process reads
  // under "0:" while this is its latest share; whether it is a share of the
  // copy the process made (its own) or of one it joined; the volume it was
  // asked for; and whether an operator had touched what the process read
  // before that start.
  int Copy = -1;
  bool Own = false;
  char Letter = 0;
  bool DisturbedBefore = false;
};

// The record a process's shares were counted in before an init under other
// names, kept while it holds shares there: its ends give them back there.
struct RecordHandles {
  int Names = kNoNames;
  int Epoch = 0;
  int Entry = -1;
  int DirectShares = 0;
};

const int kHolderSlots = 64;

// One slot of a holder table. Flags: made (the copy's claim, which gives its
// device path) and lost (its process died owning the copy while others used
// it); nothing else.
struct HolderEntry {
  bool Used = false;
  int Slot = -1;        // the process slot whose process holds it
  int Generation = 0;   // which run of that slot's process
  uint32_t ProcessId = 0;
  uint32_t Shares = 0;
  bool MadeCopy = false;
  bool Lost = false;
  int Copy = -1;        // the copy whose device path a claim gives
  // The record no longer counts its shares: a lost copy nobody used any
  // more left the record idle under it (an entry that nobody's use
  // explains holds no lost copy), and the next sweep that finds it frees it.
  bool Uncounted = false;
};

// Who holds a slot's proof of life: the process that claimed the slot, for
// as long as it holds shares through it (an unload whose end was refused
// keeps it until the process ends), or nobody. It is named after the slot
// alone, so it outlives the table when such a process outlasts it: the
// next table's slot of that number is held too.
struct SlotProof {
  int Slot = -1;
  int Generation = 0;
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
  // The role follows the latest share: an owner's while it is a share of the
  // copy this process made, a joiner's while it is one of a copy it joined.
  ProcessRole Role = ProcessRole::None;
  char LocalLetter = 0;    // the volume of the latest share
  int Shares = 0;          // starts held (ShareList's size)
  // Every share it holds, each given back where it was counted by one of
  // its own ends, the latest first: a start that makes a copy keeps the
  // shares of a copy it joined under other names.
  std::vector<Share> ShareList;  // where each was counted, the latest last
  int RecordEpoch = 0;     // changes whenever an init makes another record the current one
  int OwnCopy = -1;        // copy this process made and still holds, -1 none
  int JoinedCopy = -1;     // the copy whose device it joined latest through another's claim or "0:"
  int Entry = -1;          // its holder entry (a slot of table Holders), -1 none
  int DirectShares = 0;    // shares counted in the record without an entry (no slot could be had)
  bool DeviceDefined = false;  // it has defined "0:" since the load
  // A process uses every copy it holds a share of, from the start that
  // counts it in until the end that gives its last share of that copy back.
  // Of the copies it joined, those it defined "0:" for; and the copies it
  // reads through a definition of "0:" it did not make (it holds their
  // read): a joiner that found "0:" already naming the copy, until its last
  // share of it, and an owner whose later start found "0:" naming its copy
  // without defining it, until it is back to one share of its copy. A
  // LocalSystem joiner's last end of a copy removes the global "0:" it
  // defined for it, unless another process reads the copy through a
  // definition it did not make.
  std::vector<int> DefinedFor;
  std::vector<int> ReadsOf;
  // Uses and reads an unload left open (it stopped at an owner's refused
  // end, above shares of other copies): they last until the process ends.
  std::vector<int> KeptUses;
  std::vector<int> KeptReads;
  // The record of an init under other names, while shares counted there are held.
  RecordHandles Former;
  // An operator removed or covered the mapping it reads through since its
  // latest start that looked at "0:" (one that made a copy or joined
  // another's): what it reads is then whatever is left.
  bool ReadingDisturbed = false;

  // What outlives the library's own state until the process ends: handles of
  // an earlier VSS_Init (never closed), copies whose requester object the
  // library left behind when it was unloaded while others used the copy,
  // and the shares such an unload left counted with no entry to explain them.
  // (Shares it left counted through its entry stay in the entry, whose
  // slot's proof of life the process keeps open until it ends.)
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
  int OwnDefined[kNamespaces] = {0, 0, 0};  // joins that defined a "0:" of their own, by namespace
  int DecidedAgain = 0;    // refused joins decided again after dead holders were taken back
  int SlotsClaimedLater = 0;  // shares counted without a slot, taken over by an entry at a later call
  int RecordsSettled = 0;  // records made idle by an owner's end that nobody else used
  int Total() const { return HoldersRetired + OwnersRetired + LostCopiesCleared; }
};

// Mappings of "0:" to copies that have ended, and what became of them.
struct LeftoverCounts {
  int TakenAtStart = 0;    // taken back by a start that met them
  int TakenAtEnd = 0;      // taken back at an end (an owner's last, a LocalSystem one, a lost copy's)
  // A user's process met a dead copy's global mapping, which it cannot
  // remove: it stays for a LocalSystem process (each meeting counted).
  int LeftForSystem = 0;
  int StartsBlocked = 0;   // starts refused by such a mapping (none: the user's own name overrides it)
  int DefinedOver = 0;     // a user's own "0:" defined over such mappings
  int JoinersRemoved = 0;  // a LocalSystem joiner's own global "0:" removed at its last end
  int RemovedByOperator = 0;
  int Ended = 0;           // mappings whose copy ended while they stood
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

  // Back in line after a hostile writer: no host process runs, so no
  // library state exists but the mappings of "0:" and the stand-in's
  // counts, which are taken as read: `lists` per namespace (copy indexes or
  // kForeignDevice, the current one first), the copies made so far, and of
  // them how many the stand-in still counts live, and its completions.
  void Adopt(const std::vector<std::vector<int>> &lists, int copiesMade, int liveCopies, int completions);

  // Whether Init(slot, mode) has an outcome the model knows; the test asks
  // before it sends one. A repeated init whose open may fail keeps part of
  // the old state, which the library does not describe precisely enough.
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
  // The copy the host holds shares of (made or joined), -1 for none.
  int CopyHeld(int slot) const;
  // The host holds shares of a copy whose device exists: it reads that copy
  // under "0:", unless an operator removed or covered what it read through.
  bool HoldsShareOfLiveCopy(int slot) const;
  // Shares the record of `names` counts that no entry explains (for live or
  // dead processes).
  uint32_t CountedWithoutEntry(int names) const;
  // Shares entries of `names` hold that its record no longer counts.
  uint32_t UncountedInEntries(int names) const;
  int LiveCopies() const;
  int CopiesMade() const { return static_cast<int>(Copies.size()); }
  bool SectionExists(int names) const { return References(names) > 0; }
  bool TableExists(int names) const;
  SharedRecord RecordOf(int names) const { return Records[names]; }
  // The holder table as "<pid>:<shares>[:made][:lost]" in slot order, "none"
  // when every slot is free, "absent" without the table.
  std::string HoldersText(int names) const;
  // Whether the proof of life of slot `slot` of `names` exists.
  bool ProofHeld(int names, int slot) const;

  // Shares counted in the record that running processes hold (through the
  // library loaded now, or left by an unload while others used the copy),
  // and the rest: counted for processes that have ended.
  uint32_t HeldByLive(int names) const;
  uint32_t HeldByDead(int names) const;
  // Of those, what no holder entry explains (shares taken while no slot
  // could be had, by a process that found no table, or held through a table
  // that went while the record stayed): never taken back, by design.
  uint32_t Unexplained(int names) const { return UnexplainedCounts[names]; }
  // The record counts users that nothing will ever give back: none of them
  // runs, and no start would repair the record, because no entry claims the
  // copy in use and none marks it lost (counts no entry explains, perhaps
  // beside dead users' entries, which then no repair reaches either).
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
  bool EntryAlive(int names, int index) const { return ProofHeld(names, index); }
  bool HoldersInUse(const ProcessModel &p) const { return p.Holders != kNoNames; }
  bool ProcessIs(int slot, int generation) const;
  void Detach(int slot);
  void ProcessGone(int slot);
  void ForgetUnusedTables();
  int NewCopy(int maker, uint8_t letter);
  void EndCopy(int copy);
  void DeviceEnds(int copy);

  int ClaimEntry(int slot);
  void FreeEntry(int names, int index);
  HolderEntry *OwnEntry(int slot);
  void TakeShare(int slot, bool madeCopy, bool own, int copy, uint8_t letter);
  void GiveShareBack(int slot, const Share &share, bool endsCopy);
  bool CountedInCurrentRecord(const ProcessModel &p, const Share &share) const;
  bool MadeCopyInUse(const ProcessModel &p) const;
  int CopyOwnerEntry(int names, int self) const;
  int LostCopyEntry(int names, int self) const;
  bool OtherClaim(int names, int except, int self) const;
  bool SweepDeadHolders(int names, int self, bool owners);
  void DisturbReaders(int ns);
  int32_t StartOnce(int slot, uint8_t upper, bool *joining, bool *fresh);
  void ClearLostCopyIfUnused(int names, int self);
  bool Uses(int slot, int copy) const;
  bool OthersUseCopy(int slot, int copy) const;
  bool OthersReadThroughOthers(int slot, int copy) const;
  bool UsesAnotherJoinedCopy(int slot, int copy) const;
  bool OnlyDeadGlobalSeen(int ns) const;
  void UseJoinedCopy(int slot, int copy, bool borrowed, bool defined);
  void LetGoOfJoinedCopy(int slot, int copy);
  int OwnShares(const ProcessModel &p) const;
  bool HoldsShareOf(const ProcessModel &p, int copy) const;
  void PopShare(ProcessModel &p);
  void FollowLatestShare(ProcessModel &p);
  void RestoreWhatItKnows(int slot);
  void SettleEndedCopy(int slot);
  void SwapRecord(ProcessModel &p);
  int32_t EndHere(int slot);
  int32_t MakeCopy(int slot, uint8_t letter);
  int32_t ReachCopy(int slot, int copy, uint8_t letter, bool *readsOthers, bool own = false);
  int32_t ReachUnclaimedCopy(int slot, uint8_t letter, int *copy);
  int32_t LeaveCopy(int slot);
  int32_t TearDown(int slot);
  // DOS devices as a process of `ns` sees them.
  bool Sees(int ns, int target) const;
  bool DefineZero(int ns, int target, bool byOwner);
  uint32_t RemoveZeroTo(int ns, int target);
  enum class Meeting { AtStart, AtEnd };
  void TakeBackDeadMappings(int ns, Meeting when);
  uint32_t InTheWay(int ns, int replacing, bool *blocked);
  uint32_t CauseOfMappingInWay(int ns) const;

  CopyAtProcessEnd AtEnd;
  std::vector<ProcessModel> Slots;
  std::vector<ShadowCopy> Copies;
  SharedRecord Records[kNameSets];
  std::vector<HolderEntry> Tables[kNameSets];
  SlotProof Proofs[kNameSets][kHolderSlots];
  std::vector<Mapping> Lists[kNamespaces];
  int BackupCompleteCalls = 0;
  int StrandedLive = 0;  // copies the stand-in counts live whose processes ended before an Adopt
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
