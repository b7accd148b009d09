#include "model.h"

#include <stdio.h>
#include <string.h>

namespace stress {

namespace {

const int32_t kOk = 0;
const int32_t kBadArgument = -1;
const int32_t kOtherVolume = -2;
const int32_t kNotStarted = -4;
const int32_t kStillInUse = -5;
const int32_t kCompletionFailed = -102;
const int32_t kDeviceFailed = -106;
const int32_t kCopyLost = -107;

// Causes of -106 (vssshare.h), and the error of a removal that found nothing.
const uint32_t kFileNotFound = 2;            // ERROR_FILE_NOT_FOUND
const uint32_t kAccessDenied = 5;            // ERROR_ACCESS_DENIED: a dead copy's global "0:", for a user
const uint32_t kDeviceInUse = 183;           // ERROR_ALREADY_EXISTS: "0:" names something else
const uint32_t kCopyStillExists = 2404;      // ERROR_DEVICE_IN_USE: a shadow copy that exists
const uint32_t kCopyUnverified = 1200;       // ERROR_BAD_DEVICE

int NamesOfMode(int32_t mode) {
  if (mode == 0) return kLocalNames;
  if (mode == 1 || mode == 2) return kGlobalNames;
  return kNoNames;
}

uint32_t LessOrZero(uint32_t value, uint32_t taken) { return value > taken ? value - taken : 0; }

// Ends that were carried out; unloading goes on after them.
bool CarriedOut(int32_t rc) { return rc == kOk || rc == kCompletionFailed || rc == kDeviceFailed || rc == kCopyLost; }

std::string SharesText(const ProcessModel &p) {
  std::string text;
  for (const Share &share : p.ShareList) {
    text += share.Where == ShareWhere::Alone ? "a" : share.Where == ShareWhere::InRecord ? "r" : "e";
    text += std::to_string(share.Record);
    text += (share.Own ? "o" : "c") + std::to_string(share.Copy);
  }
  return text.empty() ? "-" : text;
}

std::string CopiesText(const std::vector<int> &copies) {
  std::string text;
  for (int copy : copies) text += (text.empty() ? "" : ",") + std::to_string(copy);
  return text.empty() ? "-" : text;
}

}  // namespace

const char *RoleName(ProcessRole role) {
  switch (role) {
    case ProcessRole::None: return "none";
    case ProcessRole::Owner: return "owner";
    case ProcessRole::Joined: return "joined";
  }
  return "?";
}

Model::Model(int processes, CopyAtProcessEnd atEnd) : AtEnd(atEnd), Slots(processes) {
  for (int n = 0; n < kNameSets; ++n) Tables[n].resize(kHolderSlots);
}

int Model::References(int names) const {
  int refs = 0;
  for (const ProcessModel &p : Slots) {
    if (!p.Running) continue;
    if (p.Loaded && p.Record == names) ++refs;
    refs += p.LeakedObjects[names];
  }
  return refs;
}

// The table lives as long as its record: every init that has the record
// has the table too, a second init leaves both open, and an unload closes
// both (even when the process's entry stays counted).
bool Model::TableExists(int names) const { return SectionExists(names); }

bool Model::ProcessIs(int slot, int generation) const {
  return slot >= 0 && Slots[slot].Running && Slots[slot].Generation == generation;
}

// The event goes with its holder's last handle: at the latest when the
// process ends, however it ends.
bool Model::ProofHeld(int names, int slot) const {
  const SlotProof &proof = Proofs[names][slot];
  return ProcessIs(proof.Slot, proof.Generation);
}

// A table nobody has open is gone with its entries, and its record with it;
// the next ones are empty. The slots' proofs of life are objects of their
// own: one that a process still holds (an unload whose end was refused)
// holds that slot of the next table too.
void Model::ForgetUnusedTables() {
  for (int n = 0; n < kNameSets; ++n) {
    if (TableExists(n)) continue;
    for (HolderEntry &e : Tables[n]) e = HolderEntry();
  }
}

int Model::NewCopy(int maker, uint8_t letter) {
  ShadowCopy copy;
  copy.Maker = maker;
  copy.Generation = Slots[maker].Generation;
  copy.Letter = letter;
  copy.Alive = true;
  Copies.push_back(copy);
  return static_cast<int>(Copies.size()) - 1;
}

bool Model::DeviceExists(int copy) const {
  if (copy < 0 || copy >= CopiesMade()) return false;
  const ShadowCopy &c = Copies[copy];
  return c.Alive && ProcessIs(c.Maker, c.Generation);
}

// A device that ends under a "0:" that names it makes that mapping a leftover.
void Model::DeviceEnds(int copy) {
  if (!DeviceExists(copy)) return;
  for (int ns = 0; ns < kNamespaces; ++ns)
    for (const Mapping &m : Lists[ns])
      if (m.Target == copy) ++Left.Ended;
}

void Model::EndCopy(int copy) {
  if (copy < 0) return;
  DeviceEnds(copy);
  Copies[copy].Alive = false;
}

int Model::LiveCopies() const {
  int live = StrandedLive;
  for (const ShadowCopy &c : Copies) live += c.Alive ? 1 : 0;
  return live;
}

void Model::Launch(int slot, uint32_t pid, int ns) {
  ProcessModel fresh;
  fresh.Running = true;
  fresh.Loaded = true;
  fresh.Generation = ++LastGeneration;
  fresh.ProcessId = pid;
  fresh.Namespace = ns;
  Slots[slot] = fresh;
}

void Model::Load(int slot) { Slots[slot].Loaded = true; }

// The library's state goes with the library; what it leaked or left counted
// stays with the process.
void Model::Detach(int slot) {
  ProcessModel &p = Slots[slot];
  while (p.Role != ProcessRole::None) {
    if (!CarriedOut(End(slot))) break;  // an owner's -5 stops the loop
  }
  // An owner stopped by other users leaves its copy's requester object
  // behind; its share stays counted, through its entry (whose slot's proof
  // of life the process keeps open as long as it runs) or, without one,
  // directly.
  if (p.OwnCopy >= 0) p.LeftCopies.push_back(p.OwnCopy);
  if (p.Record != kNoNames) p.LeftDirectShares[p.Record] += p.DirectShares;
  if (p.Former.Names != kNoNames) p.LeftDirectShares[p.Former.Names] += p.Former.DirectShares;
  // Uses and reads of the shares the unload did not give back stay the
  // process's until it ends.
  for (const Share &share : p.ShareList)
    if (!share.Own) p.KeptUses.push_back(share.Copy);
  for (int copy : p.ReadsOf) p.KeptReads.push_back(copy);
  ProcessModel left;
  left.Running = true;
  left.Generation = p.Generation;
  left.ProcessId = p.ProcessId;
  left.Namespace = p.Namespace;
  for (int n = 0; n < kNameSets; ++n) {
    left.LeakedObjects[n] = p.LeakedObjects[n];
    left.LeftDirectShares[n] = p.LeftDirectShares[n];
  }
  left.LeftCopies = p.LeftCopies;
  left.KeptUses = p.KeptUses;
  left.KeptReads = p.KeptReads;
  p = left;
  ForgetUnusedTables();
}

void Model::Unload(int slot) { Detach(slot); }

void Model::ProcessGone(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.OwnCopy >= 0) p.LeftCopies.push_back(p.OwnCopy);
  // Every copy device the process still held ends with it, whatever the
  // stand-in's counts say.
  for (int copy = 0; copy < CopiesMade(); ++copy)
    if (Copies[copy].Maker == slot) DeviceEnds(copy);
  if (AtEnd == CopyAtProcessEnd::Ended)
    for (int copy : p.LeftCopies) EndCopy(copy);
  // Shares no entry explained stay counted for good.
  for (int n = 0; n < kNameSets; ++n) UnexplainedCounts[n] += static_cast<uint32_t>(p.LeftDirectShares[n]);
  if (p.Loaded && p.Record != kNoNames) UnexplainedCounts[p.Record] += static_cast<uint32_t>(p.DirectShares);
  if (p.Loaded && p.Former.Names != kNoNames)
    UnexplainedCounts[p.Former.Names] += static_cast<uint32_t>(p.Former.DirectShares);
  // Records and entries are not touched: what the process held stays counted
  // until a repair takes it back, and "0:" stays defined (a DOS device
  // definition outlives its process). Its slots' proofs of life are gone.
  ProcessModel gone;
  gone.Generation = p.Generation;
  gone.Namespace = p.Namespace;
  p = gone;
  ForgetUnusedTables();
}

void Model::Exit(int slot) {
  if (Slots[slot].Loaded) Detach(slot);
  ProcessGone(slot);
}

void Model::Kill(int slot) { ProcessGone(slot); }

void Model::Adopt(const std::vector<std::vector<int>> &lists, int copiesMade, int liveCopies, int completions) {
  for (ProcessModel &p : Slots) {
    ProcessModel gone;
    gone.Generation = p.Generation;
    gone.Namespace = p.Namespace;
    p = gone;
  }
  Copies.assign(static_cast<size_t>(copiesMade), ShadowCopy());
  StrandedLive = liveCopies;
  BackupCompleteCalls = completions;
  for (int n = 0; n < kNameSets; ++n) {
    Records[n] = SharedRecord();
    for (HolderEntry &e : Tables[n]) e = HolderEntry();
    for (SlotProof &proof : Proofs[n]) proof = SlotProof();
    UnexplainedCounts[n] = 0;
  }
  for (int ns = 0; ns < kNamespaces; ++ns) {
    Lists[ns].clear();
    for (int target : lists[ns]) {
      Mapping m;
      m.Target = target;
      Lists[ns].push_back(m);
    }
  }
}

bool Model::InitIsKnown(int slot, int32_t mode) const {
  const ProcessModel &p = Slots[slot];
  int names = NamesOfMode(mode);
  if (names == kNoNames || !p.Initialised) return true;
  // A repeated init never an open that can fail (what a failed open keeps
  // of the old state is not pinned down).
  return mode != 2 || SectionExists(kGlobalNames);
}

int32_t Model::Init(int slot, int32_t mode) {
  ProcessModel &p = Slots[slot];
  int names = NamesOfMode(mode);
  if (names == kNoNames) return kOk;
  // Handles of an earlier init are not closed: they keep their objects alive.
  if (p.Initialised && p.Record != kNoNames) ++p.LeakedObjects[p.Record];
  // Under other names, the record that counts shares the process holds is
  // kept for the ends that give them back (one such record: what an older
  // one counts stays counted until the process ends, and so does its entry
  // with its slot's proof of life). Without shares there the one kept
  // before stays kept.
  if (p.Record != kNoNames && p.Record != names && (mode != 2 || SectionExists(kGlobalNames))) {
    bool holdsHere = false;
    for (const Share &share : p.ShareList)
      if (share.Where != ShareWhere::Alone && share.Record == p.RecordEpoch) holdsHere = true;
    if (holdsHere) {
      if (p.Former.Names != kNoNames) p.LeftDirectShares[p.Former.Names] += p.Former.DirectShares;
      p.Former.Names = p.Record;
      p.Former.Epoch = p.RecordEpoch;
      p.Former.Entry = p.Entry;
      p.Former.DirectShares = p.DirectShares;
    } else {
      p.LeftDirectShares[p.Record] += p.DirectShares;
    }
    p.Entry = -1;
    p.DirectShares = 0;
  }
  bool exists = SectionExists(names);
  if (mode == 2 && !exists) {
    p.Mutex = kNoNames;
    p.Record = kNoNames;
    p.Holders = kNoNames;
  } else {
    if (!exists) {
      // A new section is zeroed; nothing left counted in the old one matters.
      Records[names] = SharedRecord();
      UnexplainedCounts[names] = 0;
      for (ProcessModel &other : Slots) other.LeftDirectShares[names] = 0;
    }
    // Under other names it is another record: shares counted before are not
    // this one's to give back. Under the same names it is the same.
    if (p.Record != names) ++p.RecordEpoch;
    p.Mutex = names;
    p.Record = names;
    p.Holders = names;
  }
  p.Initialised = true;
  ForgetUnusedTables();
  return kOk;
}

// --- DOS devices, as a process of namespace `ns` sees them --------------

bool Model::HasForeign(int ns) const {
  for (const Mapping &m : Lists[ns])
    if (m.Target == kForeignDevice) return true;
  return false;
}

bool Model::LeftoverIn(int ns) const {
  for (const Mapping &m : Lists[ns])
    if (m.Target >= 0 && !DeviceExists(m.Target)) return true;
  return false;
}

// Anywhere in the list the process sees (QueryDosDeviceW gives it whole).
bool Model::Sees(int ns, int target) const {
  for (const Mapping &m : Lists[ResolvedIn(ns)])
    if (m.Target == target) return true;
  return false;
}

// A user cannot define a name that exists in its own namespace; its own
// name overrides a global one. LocalSystem pushes a new mapping over
// whatever the global name has.
bool Model::DefineZero(int ns, int target, bool byOwner) {
  if (ns != kGlobalNamespace && !Lists[ns].empty()) return false;
  if (OnlyDeadGlobalSeen(ns)) ++Left.DefinedOver;
  Mapping m;
  m.Target = target;
  m.ByOwner = byOwner;
  Lists[ns].insert(Lists[ns].begin(), m);
  return true;
}

// A removal of exactly the mapping to `target` (the first such, current one
// first), as a process of `ns` makes it: a user's reaches only its own
// list; a name it resolves to the global list is not its to remove. 0, or
// the error.
uint32_t Model::RemoveZeroTo(int ns, int target) {
  if (ns != kGlobalNamespace && Lists[ns].empty())
    return Lists[kGlobalNamespace].empty() ? kFileNotFound : kAccessDenied;
  std::vector<Mapping> &list = Lists[ns];
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Target != target) continue;
    list.erase(list.begin() + static_cast<long>(i));
    return 0;
  }
  return kFileNotFound;
}

// The device rule: every mapping of "0:" a process meets in its way (the
// whole list it sees) that names a shadow copy whose device is gone is no
// one's, and the process removes it exactly, if it can: a user's process
// those of its own logon session's list (after which, when that list is
// empty, it sees the global one), LocalSystem the global ones. A dead
// copy's global mapping that a user's process sees stays, for a LocalSystem
// process to take back.
void Model::TakeBackDeadMappings(int ns, Meeting when) {
  int *taken = when == Meeting::AtStart ? &Left.TakenAtStart : &Left.TakenAtEnd;
  for (bool removed = true; removed;) {
    removed = false;
    std::vector<Mapping> seen = Lists[ResolvedIn(ns)];
    for (const Mapping &m : seen) {
      if (m.Target < 0 || DeviceExists(m.Target) || RemoveZeroTo(ns, m.Target) != 0) continue;
      removed = true;
      ++*taken;
    }
  }
  if (ns != kGlobalNamespace && ResolvedIn(ns) == kGlobalNamespace && LeftoverIn(kGlobalNamespace))
    ++Left.LeftForSystem;
}

// What "0:" in a process's way is, by its current mapping: another
// program's (183), a copy that exists (2404); under a dead copy's mapping
// that this process may not remove, what lies below it.
uint32_t Model::CauseOfMappingInWay(int ns) const {
  int seen = DeviceSeenFrom(ns);
  if (seen < 0) return kDeviceInUse;
  return DeviceExists(seen) ? kCopyStillExists : kAccessDenied;
}

// A user's process that resolves "0:" to a global mapping that names a
// copy whose device is gone (which it may not remove) defines its own
// session's "0:" over it: its own name overrides the global one.
bool Model::OnlyDeadGlobalSeen(int ns) const {
  if (ns == kGlobalNamespace || !Lists[ns].empty() || Lists[kGlobalNamespace].empty()) return false;
  int seen = Lists[kGlobalNamespace][0].Target;
  return seen >= 0 && !DeviceExists(seen);
}

// What keeps a start from defining "0:": nothing (0) where it resolves to
// no mapping, or only to `replacing` (this process's own copy, which the
// new one replaces); otherwise the dead copies' mappings it may remove are
// taken back and it looks again.
uint32_t Model::InTheWay(int ns, int replacing, bool *blocked) {
  *blocked = false;
  for (int look = 0; look < 2; ++look) {
    int seen = DeviceSeenFrom(ns);
    if (seen == kDeviceFree || (replacing >= 0 && seen == replacing)) return 0;
    if (look == 0) TakeBackDeadMappings(ns, Meeting::AtStart);
  }
  if (OnlyDeadGlobalSeen(ns)) return 0;
  *blocked = true;
  return CauseOfMappingInWay(ns);
}

// --- holder entries and shares -------------------------------------------

// The process's entry in its table, claimed when it has none: the first
// free slot whose proof of life nobody holds (a slot whose event exists is
// someone's, whatever its entry says). With none, the dead that did not
// make the copy are retired and it looks again; -1 when there is still none.
int Model::ClaimEntry(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.Entry >= 0) return p.Entry;
  int names = p.Holders;
  std::vector<HolderEntry> &table = Tables[names];
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < kHolderSlots; ++i) {
      if ((pass < 2 && table[i].Used) || ProofHeld(names, i)) continue;
      // With no slot that looks free even once the dead that made no copy
      // have gone, a slot nobody holds is taken whatever its entry says;
      // what that entry held goes as a dead holder's shares go.
      if (pass == 2 && table[i].Used) {
        Records[names].UserCount = LessOrZero(Records[names].UserCount, table[i].Shares);
        ++Repaired.HoldersRetired;
      }
      HolderEntry e;
      e.Used = true;
      e.Slot = slot;
      e.Generation = p.Generation;
      e.ProcessId = p.ProcessId;
      table[i] = e;
      Proofs[names][i].Slot = slot;
      Proofs[names][i].Generation = p.Generation;
      p.Entry = i;
      return i;
    }
    if (pass == 0) SweepDeadHolders(names, -1, false);
  }
  return -1;
}

HolderEntry *Model::OwnEntry(int slot) {
  ProcessModel &p = Slots[slot];
  if (!HoldersInUse(p)) return nullptr;
  int entry = ClaimEntry(slot);
  return entry >= 0 ? &Tables[p.Holders][entry] : nullptr;
}

// The slot goes with its proof of life: its holder lets go of the event as
// it frees the entry.
void Model::FreeEntry(int names, int index) {
  HolderEntry &e = Tables[names][index];
  if (ProcessIs(e.Slot, e.Generation)) {
    ProcessModel &holder = Slots[e.Slot];
    if (holder.Holders == names && holder.Entry == index) holder.Entry = -1;
    const SlotProof &proof = Proofs[names][index];
    if (proof.Slot == e.Slot && proof.Generation == e.Generation) Proofs[names][index] = SlotProof();
  }
  e = HolderEntry();
}

bool Model::CountedInCurrentRecord(const ProcessModel &p, const Share &share) const {
  return share.Where != ShareWhere::Alone && share.Record == p.RecordEpoch && p.Record != kNoNames;
}

// The copy in use is the one this process made, counted in this record.
bool Model::MadeCopyInUse(const ProcessModel &p) const {
  if (p.OwnCopy < 0) return false;
  for (const Share &share : p.ShareList)
    if (share.Own && CountedInCurrentRecord(p, share)) return true;
  return false;
}

int Model::OwnShares(const ProcessModel &p) const {
  int own = 0;
  for (const Share &share : p.ShareList) own += share.Own ? 1 : 0;
  return own;
}

bool Model::HoldsShareOf(const ProcessModel &p, int copy) const {
  for (const Share &share : p.ShareList)
    if (share.Copy == copy) return true;
  return false;
}

// The role and the volume are the latest share's: an end of the last share
// of the copy this process made is an owner's, any other end a joined one.
void Model::FollowLatestShare(ProcessModel &p) {
  p.Shares = static_cast<int>(p.ShareList.size());
  if (p.ShareList.empty()) {
    p.Role = ProcessRole::None;
    p.LocalLetter = 0;
    return;
  }
  const Share &latest = p.ShareList.back();
  p.Role = latest.Own && OwnShares(p) == 1 ? ProcessRole::Owner : ProcessRole::Joined;
  p.LocalLetter = latest.Letter;
}

// The latest share goes. Back to reading an earlier share's copy, which it
// could make or join another beside only once an operator had taken its
// mapping out of the way (or once that copy had ended).
void Model::PopShare(ProcessModel &p) {
  Share share = p.ShareList.back();
  p.ShareList.pop_back();
  if (!p.ShareList.empty() && p.ShareList.back().Copy != share.Copy && share.DisturbedBefore)
    p.ReadingDisturbed = true;
  FollowLatestShare(p);
}

// `madeCopy`: the share of a copy the start has just made; `own`: a share of
// the copy this process made (that one, or a later start's of it).
void Model::TakeShare(int slot, bool madeCopy, bool own, int copy, uint8_t letter) {
  ProcessModel &p = Slots[slot];
  Share share;
  share.Record = p.RecordEpoch;
  share.Copy = copy;
  share.Own = own;
  share.Letter = static_cast<char>(letter);
  if (p.Record == kNoNames) {
    share.Where = ShareWhere::Alone;
    p.ShareList.push_back(share);
    FollowLatestShare(p);
    return;
  }
  HolderEntry *e = OwnEntry(slot);
  ++Records[p.Record].UserCount;
  if (e == nullptr) {
    ++p.DirectShares;
    share.Where = ShareWhere::InRecord;
    p.ShareList.push_back(share);
    FollowLatestShare(p);
    return;
  }
  share.Where = ShareWhere::ThroughEntry;
  p.ShareList.push_back(share);
  FollowLatestShare(p);
  ++e->Shares;
  if (madeCopy) {
    e->MadeCopy = true;
    e->Copy = p.OwnCopy;
  }
}

// Back where it was counted: a share of no record, or of another record,
// changes no record. The owner's last end also clears the letter and the
// claim; an entry that holds nothing and claims nothing is freed.
void Model::GiveShareBack(int slot, const Share &share, bool endsCopy) {
  ProcessModel &p = Slots[slot];
  if (!CountedInCurrentRecord(p, share)) return;
  SharedRecord &r = Records[p.Record];
  if (share.Where == ShareWhere::InRecord) {
    // Another entry's claim of a copy of its own keeps the letter.
    if (endsCopy && !(HoldersInUse(p) && CopyOwnerEntry(p.Holders, p.Entry) >= 0)) r.DriveLetter = 0;
    r.UserCount = LessOrZero(r.UserCount, 1);
    if (p.DirectShares > 0) --p.DirectShares;
    return;
  }
  if (!HoldersInUse(p) || p.Entry < 0) return;
  int names = p.Holders;
  HolderEntry &e = Tables[names][p.Entry];
  bool claims = e.MadeCopy;
  if (e.Shares != 0) {
    --e.Shares;
    r.UserCount = LessOrZero(r.UserCount, 1);
  }
  if (endsCopy) {
    if (claims && CopyOwnerEntry(names, p.Entry) < 0) r.DriveLetter = 0;
    e.MadeCopy = e.Lost = false;
    e.Copy = -1;
  }
  if (e.Shares == 0 && !e.MadeCopy && !e.Lost) FreeEntry(names, p.Entry);
}

// The entry of another process that claims the copy in use; a lost copy's
// mark is not one.
int Model::CopyOwnerEntry(int names, int self) const {
  for (int i = 0; i < kHolderSlots; ++i) {
    const HolderEntry &e = Tables[names][i];
    if (i != self && e.Used && e.MadeCopy && !e.Lost) return i;
  }
  return -1;
}

int Model::LostCopyEntry(int names, int self) const {
  for (int i = 0; i < kHolderSlots; ++i) {
    const HolderEntry &e = Tables[names][i];
    if (i != self && e.Used && e.Lost) return i;
  }
  return -1;
}

bool Model::OtherClaim(int names, int except, int self) const {
  for (int i = 0; i < kHolderSlots; ++i) {
    const HolderEntry &e = Tables[names][i];
    if (i != except && i != self && e.Used && e.MadeCopy && !e.Lost) return true;
  }
  return false;
}

// Every other entry whose slot's proof of life is gone, but a lost copy's
// mark: first those that did not make the copy (their shares go), so that
// what is left when a dead owner is found counts only live users (and
// counts no entry explains); then, with `owners`, dead claims: a dead
// owner's copy is gone with its process, the record idle again when nobody
// else counts, otherwise the entry stays as the mark of a lost copy.
bool Model::SweepDeadHolders(int names, int self, bool owners) {
  bool retired = false;
  SharedRecord &r = Records[names];
  std::vector<HolderEntry> &table = Tables[names];
  for (int pass = 0; pass < (owners ? 2 : 1); ++pass) {
    bool claims = pass == 1;
    for (int i = 0; i < kHolderSlots; ++i) {
      HolderEntry &e = table[i];
      if (!e.Used || i == self || e.Lost || e.MadeCopy != claims || EntryAlive(names, i)) continue;
      retired = true;
      // Shares under which a lost copy left the record idle are counted no more.
      uint32_t counted = e.Uncounted ? 0 : e.Shares;
      if (!claims) {
        r.UserCount = LessOrZero(r.UserCount, counted);
        ++Repaired.HoldersRetired;
        FreeEntry(names, i);
        continue;
      }
      ++Repaired.OwnersRetired;
      // Another claim is the record's: this one only gives its shares back.
      if (OtherClaim(names, i, self)) {
        r.UserCount = LessOrZero(r.UserCount, counted);
        FreeEntry(names, i);
        continue;
      }
      uint32_t left = LessOrZero(r.UserCount, counted);
      if (left == 0) {
        r = SharedRecord();
        FreeEntry(names, i);
      } else {
        r.UserCount = left;
        e.Shares = 0;
        e.Lost = true;
        ++Repaired.CopiesLost;
      }
    }
  }
  return retired;
}

// A lost copy whose users have all ended: the mark goes and the record is idle.
void Model::ClearLostCopyIfUnused(int names, int self) {
  int lost = LostCopyEntry(names, self);
  if (lost < 0 || EntryAlive(names, lost)) return;
  // Its users hold its use, whatever the count says.
  if (Records[names].UserCount != 0) {
    for (int i = 0; i < Processes(); ++i)
      if (Uses(i, Tables[names][lost].Copy)) return;
  }
  Records[names] = SharedRecord();
  ++Repaired.LostCopiesCleared;
  FreeEntry(names, lost);
  // What entries still hold is counted no more; a dead holder's entry stays
  // until a sweep finds it, a live one's until its process lets it go.
  for (HolderEntry &e : Tables[names])
    if (e.Used && e.Shares != 0) e.Uncounted = true;
}

// A process uses `copy` while it holds a share of it, through whatever
// record or none, with a holder slot or without (it holds the copy's use,
// or its read when it reads through a definition it did not make: an
// owner's end asks about both), and while an unload left either open; a
// process that has ended uses nothing.
bool Model::Uses(int slot, int copy) const {
  const ProcessModel &q = Slots[slot];
  if (copy < 0 || !q.Running) return false;
  for (int c : q.KeptUses)
    if (c == copy) return true;
  for (int c : q.KeptReads)
    if (c == copy) return true;
  if (!q.Loaded) return false;
  return HoldsShareOf(q, copy);
}

// Nothing else keeps another's copy: not the record's count, not the
// entries, not a slot held by a process that holds no share of it.
bool Model::OthersUseCopy(int slot, int copy) const {
  for (int i = 0; i < Processes(); ++i)
    if (i != slot && Uses(i, copy)) return true;
  return false;
}

static bool Contains(const std::vector<int> &list, int value) {
  for (int v : list)
    if (v == value) return true;
  return false;
}

static void Erase(std::vector<int> &list, int value) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != value) continue;
    list.erase(list.begin() + static_cast<long>(i));
    return;
  }
}

// Another live process holds the read of `copy`: it reads the copy through
// a definition of "0:" it did not make (a joiner that found "0:" already
// naming the copy, or the copy's owner at a later share of it that found
// "0:" naming its copy without defining it).
bool Model::OthersReadThroughOthers(int slot, int copy) const {
  for (int i = 0; i < Processes(); ++i) {
    const ProcessModel &q = Slots[i];
    if (i == slot || !q.Running) continue;
    if (Contains(q.KeptReads, copy)) return true;
    if (q.Loaded && Contains(q.ReadsOf, copy)) return true;
  }
  return false;
}

// One copy read under "0:" at a time: a process that still holds shares of
// another copy it joined (counted under the names it used before a
// VSS_Init) uses that one until it has given them back, and a join of
// another is refused (-106, 2404) before it defines anything.
bool Model::UsesAnotherJoinedCopy(int slot, int copy) const {
  const ProcessModel &p = Slots[slot];
  if (copy == p.OwnCopy) return false;
  for (const Share &share : p.ShareList)
    if (!share.Own && share.Copy != copy) return true;
  return false;
}

// A join holds the copy's use or, when it reads through a definition it
// did not make, its read; and notes what it defined.
void Model::UseJoinedCopy(int slot, int copy, bool borrowed, bool defined) {
  ProcessModel &p = Slots[slot];
  if (p.OwnCopy == copy) return;
  if (defined && !Contains(p.DefinedFor, copy)) p.DefinedFor.push_back(copy);
  if (borrowed && !Contains(p.DefinedFor, copy) && !Contains(p.ReadsOf, copy)) p.ReadsOf.push_back(copy);
}

// Its last share of a copy it joined: it stops using that copy, and a
// LocalSystem joiner's own global "0:" for it goes, exactly that one,
// unless someone reads the copy through a definition it did not make. A
// user's stays in its own session's names, where the device rule takes it
// back once the copy has ended.
void Model::LetGoOfJoinedCopy(int slot, int copy) {
  ProcessModel &p = Slots[slot];
  Erase(p.ReadsOf, copy);
  if (!Contains(p.DefinedFor, copy)) return;
  Erase(p.DefinedFor, copy);
  if (p.Namespace != kGlobalNamespace) return;
  if (copy < 0 || OthersReadThroughOthers(slot, copy) || !Sees(p.Namespace, copy)) return;
  RemoveZeroTo(p.Namespace, copy);
  ++Left.JoinersRemoved;
}

// What the process knows of itself goes back where anyone may have written
// over it: its entry, a slot for shares counted without one, and the
// letter of the copy it made.
void Model::RestoreWhatItKnows(int slot) {
  ProcessModel &p = Slots[slot];
  if (!HoldersInUse(p)) return;
  if (p.Entry < 0) {
    int counted = 0;
    for (const Share &share : p.ShareList)
      if (share.Where == ShareWhere::InRecord && CountedInCurrentRecord(p, share)) ++counted;
    if (counted > 0 && ClaimEntry(slot) >= 0) {
      HolderEntry &e = Tables[p.Holders][p.Entry];
      e.Shares = static_cast<uint32_t>(counted);
      if (MadeCopyInUse(p)) {
        e.MadeCopy = true;
        e.Copy = p.OwnCopy;
      }
      for (Share &share : p.ShareList)
        if (share.Where == ShareWhere::InRecord && CountedInCurrentRecord(p, share)) share.Where = ShareWhere::ThroughEntry;
      p.DirectShares = 0;
      ++Repaired.SlotsClaimedLater;
    }
  }
  if (MadeCopyInUse(p) && Records[p.Record].DriveLetter != Copies[p.OwnCopy].Letter)
    Records[p.Record].DriveLetter = Copies[p.OwnCopy].Letter;
}

// After its copy ended with nobody else using it: with no other claim, no
// lost copy and no live holder of shares left, and no live copy under "0:"
// here (an older build's copy is found only there), the record is idle,
// whatever its count says.
void Model::SettleEndedCopy(int slot) {
  ProcessModel &p = Slots[slot];
  int names = p.Record;
  SharedRecord &r = Records[names];
  if (r.UserCount == 0 && r.DriveLetter == 0) return;
  SweepDeadHolders(names, p.Entry, true);
  if (CopyOwnerEntry(names, p.Entry) >= 0 || LostCopyEntry(names, p.Entry) >= 0) return;
  for (int i = 0; i < kHolderSlots; ++i)
    if (i != p.Entry && Tables[names][i].Used && Tables[names][i].Shares != 0) return;
  int seen = DeviceSeenFrom(p.Namespace);
  if (seen == kForeignDevice || (seen >= 0 && DeviceExists(seen))) return;
  Records[names] = SharedRecord();
  ++Repaired.RecordsSettled;
}

int32_t Model::Start(int slot, uint8_t letter, bool nullDevicePath) {
  ProcessModel &p = Slots[slot];
  DeviceCause = 0;
  uint8_t upper = letter;
  if (upper >= 'a' && upper <= 'z') upper = static_cast<uint8_t>(upper - 'a' + 'A');
  if (upper < 'A' || upper > 'Z' || nullDevicePath) return kBadArgument;
  RestoreWhatItKnows(slot);
  bool joining = false, fresh = false, disturbedBefore = p.ReadingDisturbed;
  int32_t rc = StartOnce(slot, upper, &joining, &fresh);
  // A join refused over what an entry claims may rest on an entry nobody
  // holds any more: once what nobody holds is taken back, the start
  // decides again, once.
  if (joining && (rc == kDeviceFailed || rc == kCopyLost || rc == kOtherVolume) && HoldersInUse(p) &&
      SweepDeadHolders(p.Holders, p.Entry, true)) {
    ClearLostCopyIfUnused(p.Holders, p.Entry);
    ++Repaired.DecidedAgain;
    rc = StartOnce(slot, upper, &joining, &fresh);
  }
  // A start that made a copy, or joined another's, has just seen "0:" name
  // that copy: what an operator did before is behind it.
  if (rc == kOk && !p.ShareList.empty()) {
    p.ShareList.back().DisturbedBefore = disturbedBefore;
    if (fresh) p.ReadingDisturbed = false;
  }
  return rc;
}

int32_t Model::StartOnce(int slot, uint8_t upper, bool *joining, bool *fresh) {
  ProcessModel &p = Slots[slot];
  *joining = false;
  *fresh = true;
  if (p.Record == kNoNames) return MakeCopy(slot, upper);

  // What is in use, as the kernel says: the copy a claim names is live
  // while its device exists. A claim whose device is gone, or a lost copy's
  // mark, sends the start to take back what the dead held and look again.
  int names = p.Record;
  enum class Found { Idle, Own, Live, Unclaimed, Ended } found = Found::Ended;
  int claimed = -1;
  for (int look = 0;; ++look) {
    // Its own copy first: what the count says is anyone's to write.
    if (MadeCopyInUse(p)) {
      found = Found::Own;
      break;
    }
    if (Records[names].UserCount == 0) {
      found = Found::Idle;
      break;
    }
    int owner = CopyOwnerEntry(names, p.Entry);
    if (owner >= 0 && Tables[names][owner].Copy >= 0) {
      claimed = Tables[names][owner].Copy;
      if (DeviceExists(claimed)) {
        found = Found::Live;
        break;
      }
    } else if (LostCopyEntry(names, p.Entry) < 0) {
      found = Found::Unclaimed;
      break;
    }
    if (look == 1) {
      found = Found::Ended;
      break;
    }
    SweepDeadHolders(names, p.Entry, true);
    ClearLostCopyIfUnused(names, p.Entry);
  }
  *joining = found != Found::Idle && found != Found::Own;
  *fresh = found != Found::Own;
  if (found == Found::Idle) return MakeCopy(slot, upper);
  if (found == Found::Ended) return kCopyLost;
  // What the kernel says beats the record: its own copy is of the volume
  // it made it of, and a claimed copy that is a live copy of the volume
  // asked for is joined whatever letter the record shows.
  if (found == Found::Own && Copies[p.OwnCopy].Letter != upper) return kOtherVolume;
  bool verified = found == Found::Live && DeviceExists(claimed) && Copies[claimed].Letter == upper;
  if (found == Found::Live && Records[names].DriveLetter != upper && !verified) return kOtherVolume;
  int32_t reached = kOk;
  bool readsOthers = false, defined = false;
  // A share of its own copy looks at "0:" as a join of it does: one that an
  // operator removed is defined again (the owner's own, removed at its
  // last end), one covered refuses the start.
  if (found == Found::Own) reached = ReachCopy(slot, p.OwnCopy, upper, &readsOthers, true);
  if (found == Found::Live) reached = ReachCopy(slot, claimed, upper, &readsOthers);
  if (found == Found::Unclaimed) {
    // Reached through "0:", checked as a copy of the volume asked for; a
    // copy that cannot be reached beside another volume's letter is that
    // volume's.
    reached = ReachUnclaimedCopy(slot, upper, &claimed);
    if (reached != kOk && Records[names].DriveLetter != upper) {
      DeviceCause = 0;
      return kOtherVolume;
    }
    if (reached == kOk && UsesAnotherJoinedCopy(slot, claimed)) {
      DeviceCause = kCopyStillExists;
      reached = kDeviceFailed;
    }
    readsOthers = true;
  }
  if (reached != kOk) return reached;
  if (found != Found::Own) {
    defined = !readsOthers;
    p.JoinedCopy = claimed;
    UseJoinedCopy(slot, claimed, readsOthers, false);
    if (defined) UseJoinedCopy(slot, claimed, false, true);
  } else if (readsOthers && !Contains(p.ReadsOf, p.OwnCopy)) {
    // A later share of its own copy that found "0:" naming it without
    // defining it may read through another's definition (an operator may
    // have removed its own): it holds the copy's read while it holds more
    // than one share of its copy.
    p.ReadsOf.push_back(p.OwnCopy);
  }
  bool own = found == Found::Own;
  TakeShare(slot, false, own, own ? p.OwnCopy : claimed, upper);
  return kOk;
}

// A joiner reads the copy under "0:" as its own namespace resolves it: a
// "0:" that names the copy's device is read through as it is; one that
// names anything else is in the way (once a dead copy's mapping it can
// remove is taken back); where it sees none, it defines its own, to a live
// copy of the volume asked for only.
int32_t Model::ReachCopy(int slot, int copy, uint8_t letter, bool *readsOthers, bool own) {
  ProcessModel &p = Slots[slot];
  int ns = p.Namespace;
  *readsOthers = false;
  int seen = DeviceSeenFrom(ns);
  if (seen != kDeviceFree && seen != copy) {
    TakeBackDeadMappings(ns, Meeting::AtStart);
    seen = DeviceSeenFrom(ns);
  }
  if (seen == copy) {
    *readsOthers = true;
    if (!own && UsesAnotherJoinedCopy(slot, copy)) {
      DeviceCause = kCopyStillExists;
      return kDeviceFailed;
    }
    return kOk;
  }
  if (seen != kDeviceFree && !OnlyDeadGlobalSeen(ns)) {
    DeviceCause = CauseOfMappingInWay(ns);
    if (DeviceCause == kAccessDenied) ++Left.StartsBlocked;
    return kDeviceFailed;
  }
  if (!DeviceExists(copy)) return kCopyLost;
  if (Copies[copy].Letter != letter) {
    DeviceCause = kCopyUnverified;
    return kDeviceFailed;
  }
  if (!own && UsesAnotherJoinedCopy(slot, copy)) {
    DeviceCause = kCopyStillExists;
    return kDeviceFailed;
  }
  // Nothing is seen here, so nothing is in the way of the definition. It
  // lasts as long as the copy: others may come to read through it.
  DefineZero(ns, copy, own);
  if (!own) ++Repaired.OwnDefined[ns];
  p.DeviceDefined = true;
  return kOk;
}

// A copy the record counts but no entry claims: joined only through a "0:"
// that names a live copy of the volume asked for (a dead copy's mapping in
// the way is taken back first, and it looks once more).
int32_t Model::ReachUnclaimedCopy(int slot, uint8_t letter, int *copy) {
  int ns = Slots[slot].Namespace;
  for (int look = 0; look < 2; ++look) {
    int seen = DeviceSeenFrom(ns);
    DeviceCause = kCopyUnverified;
    if (seen == kForeignDevice) DeviceCause = kDeviceInUse;
    if (seen < 0) return kDeviceFailed;
    if (DeviceExists(seen)) {
      if (Copies[seen].Letter != letter) return kDeviceFailed;
      *copy = seen;
      DeviceCause = 0;
      return kOk;
    }
    TakeBackDeadMappings(ns, Meeting::AtStart);
  }
  DeviceCause = kCopyUnverified;
  return kDeviceFailed;
}

// A new copy; the stand-in makes it without faults in the random mix. What
// is in the way of "0:" is known before the service is asked for anything:
// a start never defines over anything, and no copy is made for nothing. A
// process that works alone and starts again replaces its own copy, whose
// mapping is not in its way.
int32_t Model::MakeCopy(int slot, uint8_t letter) {
  ProcessModel &p = Slots[slot];
  int ns = p.Namespace;
  // Its own copy, counted in no record: it worked alone when it made it.
  bool replacing = p.OwnCopy >= 0 && p.DeviceDefined && OwnShares(p) > 0;
  for (const Share &share : p.ShareList)
    if (share.Own && share.Where != ShareWhere::Alone) replacing = false;
  // No start ends a copy that another process uses: a new copy would end
  // the one this process made and still holds. One counted in another
  // record than the current one is not replaced at all: its end settles
  // that record.
  if (p.OwnCopy >= 0) {
    if (OthersUseCopy(slot, p.OwnCopy)) return kStillInUse;
    if (!replacing) {
      DeviceCause = kCopyStillExists;
      return kDeviceFailed;
    }
  }
  int replaced = replacing ? p.OwnCopy : -1;
  bool blocked = false;
  uint32_t cause = InTheWay(ns, replaced, &blocked);
  if (cause != 0) {
    DeviceCause = cause;
    if (cause == kAccessDenied) ++Left.StartsBlocked;
    return kDeviceFailed;
  }
  int copy = NewCopy(slot, letter);
  // The claims of holders that have ended go, and the mark of a lost copy
  // nobody uses: at most one entry claims the copy in use.
  if (HoldersInUse(p)) {
    SweepDeadHolders(p.Holders, p.Entry, true);
    ClearLostCopyIfUnused(p.Holders, p.Entry);
  }
  if (p.Record != kNoNames) Records[p.Record].DriveLetter = letter;
  // Its own earlier mapping still stands: a user's definition fails, a
  // LocalSystem one pushes the new mapping over it (the old one is taken
  // out below, once its copy has ended).
  if (!DefineZero(ns, copy, true)) {
    // The new copy is released without completion (nobody read it);
    // anything held before stays held.
    EndCopy(copy);
    DeviceCause = kDeviceInUse;
    return kDeviceFailed;
  }
  // An earlier copy of this process is no longer reachable through "0:": it
  // is completed and released, and its mapping goes from under the new one.
  if (p.OwnCopy >= 0) {
    ++BackupCompleteCalls;
    EndCopy(p.OwnCopy);
  }
  if (replacing) RemoveZeroTo(ns, replaced);
  // The replaced copy's shares go with it; every other share it holds (of
  // a copy it joined under other names) stays counted where it was, for
  // its ends after those of the new copy.
  if (replacing) {
    std::vector<Share> kept;
    for (const Share &share : p.ShareList)
      if (!share.Own) kept.push_back(share);
    p.ShareList = kept;
    Erase(p.ReadsOf, replaced);
  }
  p.DeviceDefined = true;
  p.OwnCopy = copy;
  TakeShare(slot, true, true, copy, letter);
  return kOk;
}

// A joined end gives one share back. A definition of "0:" the joiner made
// stays: it lasts as long as the copy. A copy that ended with its owner (a
// lost copy's mark, and the device the joiner read is gone) is given back
// all the same and says so; the dead copies' mappings it meets go.
int32_t Model::LeaveCopy(int slot) {
  ProcessModel &p = Slots[slot];
  int names = p.Record;
  Share share = p.ShareList.back();
  bool lost = HoldersInUse(p) && LostCopyEntry(names, p.Entry) >= 0 && !share.Own && share.Copy >= 0 &&
              !DeviceExists(share.Copy);
  PopShare(p);
  GiveShareBack(slot, share, false);
  if (share.Own) {
    // Back to one share of its copy: its own "0:" is what it reads, or
    // nothing is.
    if (OwnShares(p) == 1) Erase(p.ReadsOf, share.Copy);
  } else if (!HoldsShareOf(p, share.Copy)) {
    LetGoOfJoinedCopy(slot, share.Copy);
  }
  if (!lost) return kOk;
  ClearLostCopyIfUnused(names, p.Entry);
  TakeBackDeadMappings(p.Namespace, Meeting::AtEnd);
  return kCopyLost;
}

// The owner's last end removes exactly its own "0:", wherever it is in the
// list it sees; where there is none (an operator removed it) the end says so
// (-106, ERROR_FILE_NOT_FOUND), and where the one it sees is a global one
// its user's process may not remove it says that (ERROR_ACCESS_DENIED). The
// copy ends all the same, and then every dead copy's mapping it may remove
// goes.
int32_t Model::TearDown(int slot) {
  ProcessModel &p = Slots[slot];
  int32_t rc = kOk;
  if (p.DeviceDefined) {
    uint32_t error = Sees(p.Namespace, p.OwnCopy) ? RemoveZeroTo(p.Namespace, p.OwnCopy) : kFileNotFound;
    if (error != 0) {
      rc = kDeviceFailed;
      DeviceCause = error;
    }
  }
  ++BackupCompleteCalls;
  EndCopy(p.OwnCopy);
  Share share = p.ShareList.empty() ? Share() : p.ShareList.back();
  bool counted = CountedInCurrentRecord(p, share);
  GiveShareBack(slot, share, true);
  Erase(p.ReadsOf, p.OwnCopy);
  p.OwnCopy = -1;
  // The shares of copies it joined under other names stay, for its next ends.
  if (!p.ShareList.empty()) PopShare(p);
  if (counted && HoldersInUse(p)) SettleEndedCopy(slot);
  TakeBackDeadMappings(p.Namespace, Meeting::AtEnd);
  return rc;
}

// The objects of the record the process's shares were counted in before an
// init under other names trade places with the current ones.
void Model::SwapRecord(ProcessModel &p) {
  RecordHandles now;
  now.Names = p.Record;
  now.Epoch = p.RecordEpoch;
  now.Entry = p.Entry;
  now.DirectShares = p.DirectShares;
  p.Mutex = p.Record = p.Holders = p.Former.Names;
  p.RecordEpoch = p.Former.Epoch;
  p.Entry = p.Former.Entry;
  p.DirectShares = p.Former.DirectShares;
  p.Former = now;
}

// A share is given back in the record that counted it, also after an init
// under other names: the kept record is the current one for that end.
int32_t Model::End(int slot) {
  ProcessModel &p = Slots[slot];
  bool former = false;
  if (p.Former.Names != kNoNames && !p.ShareList.empty()) {
    const Share &latest = p.ShareList.back();
    former = latest.Where != ShareWhere::Alone && latest.Record == p.Former.Epoch && latest.Record != p.RecordEpoch;
  }
  if (former) SwapRecord(p);
  int32_t rc = EndHere(slot);
  if (!former) return rc;
  SwapRecord(p);
  bool holdsThere = false;
  for (const Share &share : p.ShareList)
    if (share.Where != ShareWhere::Alone && share.Record == p.Former.Epoch) holdsThere = true;
  if (!holdsThere) p.Former = RecordHandles();
  return rc;
}

int32_t Model::EndHere(int slot) {
  ProcessModel &p = Slots[slot];
  DeviceCause = 0;
  RestoreWhatItKnows(slot);
  if (p.Role == ProcessRole::None) return kNotStarted;
  if (p.Role == ProcessRole::Joined) {
    int32_t rc = LeaveCopy(slot);
    // A LocalSystem process may remove the global mappings of copies that
    // have ended, which no user's process may: its every end takes them back.
    if (p.Namespace == kGlobalNamespace) TakeBackDeadMappings(kGlobalNamespace, Meeting::AtEnd);
    return rc;
  }
  // The count is repaired once the shares of holders that have ended are
  // out of it; but only the copy's own users keep it: another live process
  // that holds a share of it.
  if (HoldersInUse(p) && Records[p.Record].UserCount > 1) SweepDeadHolders(p.Record, p.Entry, true);
  if (OthersUseCopy(slot, p.OwnCopy)) return kStillInUse;
  return TearDown(slot);
}

StatusReport Model::Status(int slot) const {
  const ProcessModel &p = Slots[slot];
  StatusReport s;
  if (p.Record != kNoNames) {
    s.Letter = static_cast<char>(Records[p.Record].DriveLetter);
    s.Count = static_cast<int32_t>(Records[p.Record].UserCount);
  } else {
    s.Letter = p.LocalLetter;
    s.Count = p.LocalLetter != 0 ? 1 : 0;
  }
  return s;
}

// Holders that read through the list of `ns` have what they read changed
// by an operator.
void Model::DisturbReaders(int ns) {
  for (ProcessModel &p : Slots)
    if (p.Running && p.Loaded && p.Shares > 0 && ResolvedIn(p.Namespace) == ns) p.ReadingDisturbed = true;
}

// The current mapping goes; the one below it, if any, comes back.
void Model::RemoveDevice(int ns) {
  if (Lists[ns].empty()) return;
  DisturbReaders(ns);
  int target = Lists[ns][0].Target;
  if (target >= 0 && !DeviceExists(target)) ++Left.RemovedByOperator;
  if (target == kForeignDevice)
    ++Operator.ForeignRemoved;
  else
    ++Operator.Removed;
  Lists[ns].erase(Lists[ns].begin());
}

// Exactly the foreign mapping, wherever it is in the list.
void Model::RemoveForeignDevice(int ns) {
  for (size_t i = 0; i < Lists[ns].size(); ++i) {
    if (Lists[ns][i].Target != kForeignDevice) continue;
    Lists[ns].erase(Lists[ns].begin() + static_cast<long>(i));
    ++Operator.ForeignRemoved;
    return;
  }
}

// A user's tool defines only where its process sees nothing; a LocalSystem
// one pushes its mapping over whatever the global name has.
void Model::DefineForeignDevice(int ns) {
  if (ns != kGlobalNamespace && DeviceSeenFrom(ns) != kDeviceFree) return;
  if (!Lists[ns].empty()) ++Operator.ForeignPushed;
  DisturbReaders(ns);
  for (ProcessModel &p : Slots)
    if (p.Running && p.Loaded && p.Shares > 0 && p.Namespace == ns) p.ReadingDisturbed = true;
  DefineZero(ns, kForeignDevice, false);
  ++Operator.ForeignDefined;
}

int Model::CopyHeld(int slot) const {
  const ProcessModel &p = Slots[slot];
  if (!p.Running || !p.Loaded || p.Shares == 0 || p.ShareList.empty()) return -1;
  return p.ShareList.back().Copy;
}

bool Model::HoldsShareOfLiveCopy(int slot) const {
  int copy = CopyHeld(slot);
  return copy >= 0 && DeviceExists(copy);
}

uint32_t Model::CountedWithoutEntry(int names) const {
  uint32_t counted = UnexplainedCounts[names];
  for (const ProcessModel &p : Slots) {
    if (!p.Running) continue;
    if (p.Loaded && p.Record == names) counted += static_cast<uint32_t>(p.DirectShares);
    if (p.Loaded && p.Former.Names == names) counted += static_cast<uint32_t>(p.Former.DirectShares);
    counted += static_cast<uint32_t>(p.LeftDirectShares[names]);
  }
  return counted;
}

uint32_t Model::UncountedInEntries(int names) const {
  uint32_t shares = 0;
  for (const HolderEntry &e : Tables[names])
    if (e.Used && e.Uncounted) shares += e.Shares;
  return shares;
}

uint32_t Model::HeldByLive(int names) const {
  uint32_t held = 0;
  for (int i = 0; i < kHolderSlots; ++i) {
    const HolderEntry &e = Tables[names][i];
    if (e.Used && !e.Uncounted && EntryAlive(names, i)) held += e.Shares;
  }
  for (const ProcessModel &p : Slots) {
    if (!p.Running) continue;
    if (p.Loaded && p.Record == names) held += static_cast<uint32_t>(p.DirectShares);
    if (p.Loaded && p.Former.Names == names) held += static_cast<uint32_t>(p.Former.DirectShares);
    held += static_cast<uint32_t>(p.LeftDirectShares[names]);
  }
  return held;
}

uint32_t Model::HeldByDead(int names) const { return LessOrZero(Records[names].UserCount, HeldByLive(names)); }

// A start repairs when it finds the claimed copy's device gone or a lost
// copy's mark; an owner's end only while the owner lives. Without either,
// what the dead left stays.
Model::Stuck Model::RecordStuck(int names) const {
  if (!SectionExists(names) || Records[names].UserCount == 0 || HeldByLive(names) != 0) return Stuck::No;
  if (CopyOwnerEntry(names, -1) >= 0 || LostCopyEntry(names, -1) >= 0) return Stuck::No;
  return Stuck::NoOwnerEntry;
}

bool Model::HoldsLeftShares(int slot) const {
  const ProcessModel &p = Slots[slot];
  if (!p.Running) return false;
  for (int n = 0; n < kNameSets; ++n) {
    if (p.LeftDirectShares[n] > 0) return true;
    for (int i = 0; i < kHolderSlots; ++i) {
      const HolderEntry &e = Tables[n][i];
      bool current = p.Loaded && p.Holders == n && p.Entry == i;
      if (e.Used && e.Slot == slot && e.Generation == p.Generation && !current && e.Shares > 0) return true;
    }
  }
  return false;
}

std::string Model::HoldersText(int names) const {
  if (!TableExists(names)) return "absent";
  std::string text;
  for (const HolderEntry &e : Tables[names]) {
    if (!e.Used) continue;
    if (!text.empty()) text += " ";
    text += std::to_string(e.ProcessId) + ":" + std::to_string(e.Shares);
    if (e.MadeCopy) text += ":made";
    if (e.Lost) text += ":lost";
  }
  return text.empty() ? "none" : text;
}

std::string Model::Describe() const {
  std::string out;
  char line[640];
  static const char *kNames[] = {"local", "global"};
  for (int n = 0; n < kNameSets; ++n) {
    snprintf(line, sizeof line, "  record %-6s: %s count %u letter %d (held by live %u, unexplained %u)\n",
             kNames[n], SectionExists(n) ? "exists" : "absent", Records[n].UserCount, Records[n].DriveLetter,
             HeldByLive(n), UnexplainedCounts[n]);
    out += line;
    out += "  holders " + std::string(kNames[n]) + ":";
    bool any = false;
    for (int i = 0; i < kHolderSlots; ++i) {
      const HolderEntry &e = Tables[n][i];
      if (!e.Used) continue;
      snprintf(line, sizeof line, " [%d] slot %d pid %u shares %u%s%s%s copy %d %s;", i, e.Slot, e.ProcessId,
               e.Shares, e.MadeCopy ? " made" : "", e.Lost ? " lost" : "", e.Uncounted ? " uncounted" : "", e.Copy,
               EntryAlive(n, i) ? "alive" : "dead");
      out += line;
      any = true;
    }
    out += TableExists(n) ? (any ? "\n" : " none\n") : " (no table)\n";
    std::string proofs;
    for (int i = 0; i < kHolderSlots; ++i)
      if (ProofHeld(n, i)) proofs += " " + std::to_string(i) + "(slot " + std::to_string(Proofs[n][i].Slot) + ")";
    out += "  proofs of life " + std::string(kNames[n]) + ":" + (proofs.empty() ? " none" : proofs) + "\n";
  }
  for (int ns = 0; ns < kNamespaces; ++ns) {
    snprintf(line, sizeof line, "  namespace %d: \"0:\"", ns);
    out += line;
    if (Lists[ns].empty()) out += " free";
    for (const Mapping &m : Lists[ns]) {
      int t = m.Target;
      const char *state = t == kForeignDevice ? "foreign" : DeviceExists(t) ? "live copy" : "ended copy";
      snprintf(line, sizeof line, " %d (%s%s)", t, state, m.ByOwner ? ", owner's" : "");
      out += line;
    }
    snprintf(line, sizeof line, ", seen %d\n", DeviceSeenFrom(ns));
    out += line;
  }
  snprintf(line, sizeof line, "  live copies %d of %d made (%d stranded before the last adoption)\n", LiveCopies(),
           CopiesMade(), StrandedLive);
  out += line;
  for (int i = 0; i < Processes(); ++i) {
    const ProcessModel &p = Slots[i];
    snprintf(line, sizeof line,
             "  slot %d: %s%s pid %u init=%d mutex=%d record=%d holders=%d role=%s letter=%d shares=%d own-shares=%d "
             "own=%d joined=%d entry=%d direct=%d leaked=%d/%d left=%d left-direct=%d/%d ns=%d epoch=%d defined=%d "
             "shares=%s former=%d/%d/%d/%d defined-for=%s reads=%s kept=%s/%s\n",
             i, p.Running ? "running" : "stopped", p.Loaded ? " loaded" : "", p.ProcessId, p.Initialised ? 1 : 0,
             p.Mutex, p.Record, p.Holders, RoleName(p.Role), p.LocalLetter, p.Shares, OwnShares(p),
             p.OwnCopy, p.JoinedCopy, p.Entry, p.DirectShares, p.LeakedObjects[0], p.LeakedObjects[1],
             static_cast<int>(p.LeftCopies.size()), p.LeftDirectShares[0], p.LeftDirectShares[1], p.Namespace,
             p.RecordEpoch, p.DeviceDefined ? 1 : 0, SharesText(p).c_str(), p.Former.Names, p.Former.Epoch,
             p.Former.Entry, p.Former.DirectShares, CopiesText(p.DefinedFor).c_str(), CopiesText(p.ReadsOf).c_str(),
             CopiesText(p.KeptUses).c_str(), CopiesText(p.KeptReads).c_str());
    out += line;
  }
  return out;
}

}  // namespace stress
