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
  }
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

// A table nobody has open is gone with its entries; the next one is empty.
// Shares that running processes held through entries in it stay counted in
// the record (when that outlives the table), now explained by no entry.
void Model::ForgetUnusedTables() {
  for (int n = 0; n < kNameSets; ++n) {
    if (TableExists(n)) continue;
    for (HolderEntry &e : Tables[n]) {
      if (e.Used && EntryAlive(e)) Slots[e.Slot].LeftDirectShares[n] += static_cast<int>(e.Shares);
      else if (e.Used) UnexplainedCounts[n] += e.Shares;
      e = HolderEntry();
    }
  }
}

// Alive until its process ends, whether the library that made the entry is
// still loaded there or not.
bool Model::EntryAlive(const HolderEntry &entry) const {
  const ProcessModel &p = Slots[entry.Slot];
  return p.Running && p.Generation == entry.Generation;
}

int Model::NewCopy(int maker) {
  ShadowCopy copy;
  copy.Maker = maker;
  copy.Alive = true;
  Copies.push_back(copy);
  return static_cast<int>(Copies.size()) - 1;
}

void Model::EndCopy(int copy) { Copies[copy].Alive = false; }

int Model::LiveCopies() const {
  int live = 0;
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
  // behind; its share stays counted, through its entry (alive as long as the
  // process runs) or, without one, directly.
  if (p.OwnCopy >= 0) p.LeftCopies.push_back(p.OwnCopy);
  if (p.Record != kNoNames) p.LeftDirectShares[p.Record] += p.DirectShares;
  ReleaseProof(slot);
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
  p = left;
  ForgetUnusedTables();
}

void Model::Unload(int slot) { Detach(slot); }

void Model::ProcessGone(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.OwnCopy >= 0) p.LeftCopies.push_back(p.OwnCopy);
  if (AtEnd == CopyAtProcessEnd::Ended)
    for (int copy : p.LeftCopies) EndCopy(copy);
  // Shares no entry explained stay counted for good.
  for (int n = 0; n < kNameSets; ++n) UnexplainedCounts[n] += static_cast<uint32_t>(p.LeftDirectShares[n]);
  if (p.Loaded && p.Record != kNoNames) UnexplainedCounts[p.Record] += static_cast<uint32_t>(p.DirectShares);
  // Records and entries are not touched: what the process held stays counted
  // until a repair takes it back, and "0:" stays defined (a DOS device
  // definition outlives its process), its mark too.
  for (ProofOfLife &proof : Proofs)
    if (proof.Slot == slot && proof.Generation == p.Generation) proof.Open = false;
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

bool Model::InitIsKnown(int slot, int32_t mode) const {
  const ProcessModel &p = Slots[slot];
  int names = NamesOfMode(mode);
  if (names == kNoNames || !p.Initialised) return true;
  // A repeated init: only for a process that holds nothing, and never an open
  // that can fail (what a failed open keeps of the old state is not pinned down).
  if (p.Role != ProcessRole::None || p.Shares != 0 || p.OwnCopy >= 0 || p.Entry >= 0) return false;
  return mode != 2 || SectionExists(kGlobalNames);
}

int32_t Model::Init(int slot, int32_t mode) {
  ProcessModel &p = Slots[slot];
  int names = NamesOfMode(mode);
  if (names == kNoNames) return kOk;
  // Handles of an earlier init are not closed: they keep their objects alive.
  if (p.Initialised && p.Record != kNoNames) ++p.LeakedObjects[p.Record];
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
    // Another table: the proof named after the old names is let go of.
    if (p.Holders != names) ReleaseProof(slot);
    p.Mutex = names;
    p.Record = names;
    p.Holders = names;
  }
  p.Initialised = true;
  ForgetUnusedTables();
  return kOk;
}

// --- DOS devices, as a process of namespace `ns` sees them --------------

int Model::DeviceSeenFrom(int ns) const {
  if (ns != kGlobalNamespace && Zero[ns] != kDeviceFree) return Zero[ns];
  return Zero[kGlobalNamespace];
}

DeviceMark Model::SeenMark(int ns) const {
  if (ns != kGlobalNamespace && Marks[ns].Defined) return Marks[ns];
  return Marks[kGlobalNamespace];
}

// A user cannot define a name that exists in its own namespace or the
// global one; LocalSystem defines in the global one. Wine does not stack.
bool Model::DefineZero(int ns, int target) {
  if (Zero[ns] != kDeviceFree || Zero[kGlobalNamespace] != kDeviceFree) return false;
  Zero[ns] = target;
  return true;
}

// Removals reach only the process's own namespace.
bool Model::RemoveZeroTo(int ns, int target) {
  if (Zero[ns] == kDeviceFree || Zero[ns] != target) return false;
  Zero[ns] = kDeviceFree;
  return true;
}

// "VSS0:" follows the same rules as "0:": a user defines only where the
// name exists neither in its namespace nor in the global one (Wine keeps no
// second definition of a name), and removes only in its own namespace, and
// only exactly the definition it names.
bool Model::DefineMark(int ns, const DeviceMark &mark) {
  if (Marks[ns].Defined || Marks[kGlobalNamespace].Defined) return false;
  Marks[ns] = mark;
  return true;
}

void Model::RemoveMark(int ns, const DeviceMark &mark) {
  if (Marks[ns].Defined && Marks[ns] == mark) Marks[ns] = DeviceMark();
}

// A mark is "<proof>;<proof>;...|<device path>" in a target of 512
// characters; a list that does not fit is not written.
bool Model::MarkFits(const DeviceMark &mark) const {
  const int kChars = 512;
  int n = 0;
  for (int proof : mark.Proofs) {
    int length = static_cast<int>(strlen("VSSHolder04.00000000.00000000")) + (Proofs[proof].Global ? 7 : 0);
    if (n + length + 1 >= kChars) return false;
    n += (n > 0 ? 1 : 0) + length;
  }
  int path = static_cast<int>(strlen("\\Device\\HarddiskVolumeShadowCopy") + std::to_string(mark.Copy + 1).size());
  return n + 1 + path < kChars;
}

// Lists the process's proof in the mark of the definition of `copy` it made
// or reads through: added to the mark it sees when that names the same
// device (rewritten: removed, then defined anew), or a mark of its own
// otherwise. Only a process that keeps holder entries, and so has a proof;
// not LocalSystem with local object names (its proof would not be seen by
// every process that sees the definition). True when it is listed.
bool Model::MarkDefinition(int slot, int copy) {
  ProcessModel &p = Slots[slot];
  if (!HoldersInUse(p) || p.Proof < 0) return false;
  if (p.Namespace == kGlobalNamespace && p.Holders != kGlobalNames) return false;
  int ns = p.Namespace;
  DeviceMark seen = SeenMark(ns);
  bool existing = seen.Defined && seen.Copy == copy;
  if (existing && seen.Lists(p.Proof)) return true;
  DeviceMark mark;
  mark.Defined = true;
  mark.Copy = copy;
  if (existing) mark.Proofs = seen.Proofs;
  mark.Proofs.push_back(p.Proof);
  if (!MarkFits(mark)) return false;
  if (existing) RemoveMark(ns, seen);
  return DefineMark(ns, mark);
}

// The mark of the definition of `copy` the process sees: removed with the
// definition, or rewritten without the process's proof when the definition
// stays (removed when it would list nobody).
void Model::UnmarkDefinition(int slot, int copy, bool removed) {
  const ProcessModel &p = Slots[slot];
  int ns = p.Namespace;
  DeviceMark seen = SeenMark(ns);
  if (!seen.Defined || seen.Copy != copy) return;
  if (removed) {
    RemoveMark(ns, seen);
    return;
  }
  if (p.Proof < 0 || !seen.Lists(p.Proof)) return;
  DeviceMark rest = seen;
  rest.Proofs.clear();
  for (int proof : seen.Proofs)
    if (proof != p.Proof) rest.Proofs.push_back(proof);
  RemoveMark(ns, seen);
  if (!rest.Proofs.empty()) DefineMark(ns, rest);
}

// The library forgets its proof at an unload or an init under other names;
// the proof stays open (its handle left behind) while an entry or a mark of
// the process still needs it.
void Model::ReleaseProof(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.Proof < 0) return;
  if (p.Entry < 0 && !p.ExposureMarked && !p.OwnDeviceMarked) Proofs[p.Proof].Open = false;
  p.Proof = -1;
}

// Only "no such object" proves a death: every process the mark lists has
// closed its proof (most often by ending).
bool Model::MarkProvesDeath(const DeviceMark &mark) const {
  if (mark.Proofs.empty()) return false;
  for (int proof : mark.Proofs)
    if (Proofs[proof].Open) return false;
  return true;
}

// "0:" in the way of a start: taken back when the mark beside it names
// exactly that device and every process it lists is gone.
bool Model::TakeBackDeadDefinition(int slot) {
  int ns = Slots[slot].Namespace;
  int current = DeviceSeenFrom(ns);
  DeviceMark mark = SeenMark(ns);
  if (current == kDeviceFree || !mark.Defined || current < 0 || mark.Copy != current) return false;
  if (!MarkProvesDeath(mark)) return false;
  int from = Zero[ns] == current ? ns : kGlobalNamespace;
  if (!RemoveZeroTo(ns, current)) return false;
  RemoveMark(ns, mark);
  ++Repaired.DeadDefinitionsTaken;
  // Every live reader whose listing was written keeps the definition; one
  // whose listing could not be written (a user reading a service joiner's
  // global "0:" cannot rewrite the global mark; LocalSystem with local
  // object names never marks; a mark cannot be defined beside another) is
  // not counted by the mark, and loses it here.
  bool cutOff = false;
  for (ProcessModel &reader : Slots)
    if (reader.Running && reader.Loaded && reader.OwnDevice && reader.OwnDeviceNamespace == from &&
        reader.OwnDeviceCopy == current) {
      reader.CutOffCopy = current;
      cutOff = true;
    }
  if (cutOff) ++Repaired.UnlistedReadersCutOff;
  return true;
}

// --- holder entries and shares -------------------------------------------

// The process's entry in its table, claimed in the first free slot when it
// has none; -1 when the table is full.
int Model::ClaimEntry(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.Entry >= 0) return p.Entry;
  std::vector<HolderEntry> &table = Tables[p.Holders];
  for (int i = 0; i < kHolderSlots; ++i) {
    if (table[i].Used) continue;
    HolderEntry e;
    e.Used = true;
    e.Slot = slot;
    e.Generation = p.Generation;
    e.ProcessId = p.ProcessId;
    e.Namespace = p.Namespace;
    table[i] = e;
    p.Entry = i;
    return i;
  }
  return -1;
}

HolderEntry *Model::OwnEntry(int slot) {
  ProcessModel &p = Slots[slot];
  if (!HoldersInUse(p)) return nullptr;
  // The proof of life comes first, even when the table turns out full.
  if (p.Proof < 0) {
    ProofOfLife proof;
    proof.Slot = slot;
    proof.Generation = p.Generation;
    proof.ProcessId = p.ProcessId;
    proof.Global = p.Holders == kGlobalNames;
    proof.Open = true;
    Proofs.push_back(proof);
    p.Proof = static_cast<int>(Proofs.size()) - 1;
  }
  int entry = ClaimEntry(slot);
  return entry >= 0 ? &Tables[p.Holders][entry] : nullptr;
}

void Model::FreeEntry(int names, int index) {
  HolderEntry &e = Tables[names][index];
  ProcessModel &holder = Slots[e.Slot];
  if (EntryAlive(e) && holder.Holders == names && holder.Entry == index) holder.Entry = -1;
  e = HolderEntry();
}

bool Model::CountedInCurrentRecord(const ProcessModel &p, const Share &share) const {
  return share.Where != ShareWhere::Alone && share.Record == p.RecordEpoch && p.Record != kNoNames;
}

void Model::TakeShare(int slot, bool madeCopy) {
  ProcessModel &p = Slots[slot];
  Share share;
  share.Record = p.RecordEpoch;
  ++p.Shares;
  if (p.Record == kNoNames) {
    share.Where = ShareWhere::Alone;
    p.ShareList.push_back(share);
    return;
  }
  ++Records[p.Record].UserCount;
  HolderEntry *e = OwnEntry(slot);
  if (e == nullptr) {
    ++p.DirectShares;
    share.Where = ShareWhere::InRecord;
    p.ShareList.push_back(share);
    return;
  }
  share.Where = ShareWhere::ThroughEntry;
  p.ShareList.push_back(share);
  ++e->Shares;
  if (madeCopy) e->MadeCopy = true;
}

// Back where it was counted: a share of no record, or of another record,
// changes no record. One taken back by a start on an idle record (the
// entry's shares are 0) changes only the entry.
void Model::GiveShareBack(int slot, const Share &share, bool endsCopy, Fate fate) {
  ProcessModel &p = Slots[slot];
  if (!CountedInCurrentRecord(p, share)) return;
  SharedRecord &r = Records[p.Record];
  if (share.Where == ShareWhere::InRecord) {
    if (endsCopy) r.DriveLetter = 0;
    r.UserCount = LessOrZero(r.UserCount, 1);
    if (p.DirectShares > 0) --p.DirectShares;
    return;
  }
  if (!HoldersInUse(p) || p.Entry < 0) return;
  int names = p.Holders;
  HolderEntry &e = Tables[names][p.Entry];
  bool held = e.Shares != 0;
  bool claims = held && e.MadeCopy;
  if (held) {
    --e.Shares;
    r.UserCount = LessOrZero(r.UserCount, 1);
  }
  if (endsCopy) {
    if (claims) r.DriveLetter = 0;
    e.MadeCopy = e.Lost = e.OwnDevice = e.Left = false;
  }
  if (fate != Fate::None) e.OwnDevice = false;
  if (fate == Fate::Left && e.Shares == 0) {
    // The entry now stands for the definition alone; it is no longer the
    // process's.
    e.MadeCopy = e.Lost = e.OwnDevice = false;
    e.Left = true;
    p.Entry = -1;
    return;
  }
  if (e.Shares == 0 && !e.MadeCopy && !e.OwnDevice && !e.Left) FreeEntry(names, p.Entry);
}

// The entry of the process that made the copy in use; a lost copy's mark is
// not one.
int Model::CopyOwnerEntry(int names) const {
  for (int i = 0; i < kHolderSlots; ++i) {
    const HolderEntry &e = Tables[names][i];
    if (e.Used && e.MadeCopy && !e.Lost) return i;
  }
  return -1;
}

int Model::LostCopyEntry(int names) const {
  for (int i = 0; i < kHolderSlots; ++i) {
    const HolderEntry &e = Tables[names][i];
    if (e.Used && e.Lost) return i;
  }
  return -1;
}

// Another entry than `except` reads through (or stands for) the definition
// of `copy` in `ns`.
bool Model::OthersNote(int names, int except, int ns, int copy, bool left) const {
  for (int i = 0; i < kHolderSlots; ++i) {
    const HolderEntry &e = Tables[names][i];
    if (i == except || !e.Used || e.Namespace != ns || e.Copy != copy) continue;
    if (left ? e.Left : e.OwnDevice) return true;
  }
  return false;
}

// A definition of "0:" let go of by the entry that noted it (or by the
// process itself when it has none): kept while anybody else reads through
// it, removed (exactly) when it is in the letting process's namespace, left
// for its namespace otherwise.
Model::Fate Model::LetGoOfDefinition(int slot, int names, int entry, int ns, int copy) {
  if (entry >= 0 && (OthersNote(names, entry, ns, copy, false) || OthersNote(names, entry, ns, copy, true)))
    return Fate::Kept;
  int own = Slots[slot].Namespace;
  if (ns != own) return Fate::Left;
  // A removal that fails leaves the definition, and its mark with it.
  if (copy >= 0 && DeviceSeenFrom(own) == copy && !RemoveZeroTo(own, copy)) return Fate::Removed;
  UnmarkDefinition(slot, copy, true);
  return Fate::Removed;
}

// What is left of a dead entry once the record no longer counts it.
void Model::Remains(int names, int index, int slot, bool defined) {
  HolderEntry &e = Tables[names][index];
  bool left = defined && LetGoOfDefinition(slot, names, index, e.Namespace, e.Copy) == Fate::Left;
  if (!left) {
    FreeEntry(names, index);
    return;
  }
  ++Repaired.DefinitionsLeft;
  e.Shares = 0;
  e.MadeCopy = e.Lost = e.OwnDevice = false;
  e.Left = true;
}

// A dead process that did not make the copy in use: its shares go.
void Model::RetireHolder(int names, int index, int slot) {
  SharedRecord &r = Records[names];
  HolderEntry &e = Tables[names][index];
  r.UserCount = LessOrZero(r.UserCount, e.Shares);
  ++Repaired.HoldersRetired;
  Remains(names, index, slot, e.OwnDevice);
}

// Every other entry whose process has ended, but a lost copy's mark and
// definitions left behind: first those that did not make the copy, so that
// what is left when a dead owner is found counts only live users (and
// counts no entry explains).
void Model::SweepDeadHolders(int names, int slot) {
  int self = Slots[slot].Entry;
  SharedRecord &r = Records[names];
  std::vector<HolderEntry> &table = Tables[names];
  for (int pass = 0; pass < 2; ++pass) {
    bool owners = pass == 1;
    for (int i = 0; i < kHolderSlots; ++i) {
      HolderEntry &e = table[i];
      if (!e.Used || i == self || e.Lost || e.Left || e.MadeCopy != owners || EntryAlive(e)) continue;
      if (!owners) {
        RetireHolder(names, i, slot);
        continue;
      }
      // A dead owner's copy is gone with its process.
      ++Repaired.OwnersRetired;
      uint32_t left = LessOrZero(r.UserCount, e.Shares);
      if (left == 0) {
        int before = DeviceSeenFrom(Slots[slot].Namespace);
        r = SharedRecord();
        Remains(names, i, slot, true);
        if (before != DeviceSeenFrom(Slots[slot].Namespace)) ++Repaired.DevicesRemoved;
      } else {
        r.UserCount = left;
        e.Shares = 0;
        e.OwnDevice = e.Left = false;
        e.Lost = true;
        ++Repaired.CopiesLost;
      }
    }
  }
}

void Model::ClearLostCopyIfUnused(int names, int slot) {
  int lost = LostCopyEntry(names);
  if (lost < 0 || Records[names].UserCount != 0) return;
  Records[names] = SharedRecord();
  ++Repaired.MarksCleared;
  Remains(names, lost, slot, true);
}

// At every start and end of a process with holder entries: dead readers of
// joiners' definitions in its namespace are retired, then definitions left
// behind there that nobody reads through any more are taken back.
void Model::TakeBackDefinitionsHere(int slot) {
  ProcessModel &p = Slots[slot];
  int names = p.Holders;
  std::vector<HolderEntry> &table = Tables[names];
  for (int i = 0; i < kHolderSlots; ++i) {
    HolderEntry &e = table[i];
    if (i == p.Entry || !e.Used || !e.OwnDevice || e.MadeCopy || e.Lost || e.Namespace != p.Namespace) continue;
    if (!EntryAlive(e)) RetireHolder(names, i, slot);
  }
  for (int i = 0; i < kHolderSlots; ++i) {
    HolderEntry &e = table[i];
    if (i == p.Entry || !e.Used || !e.Left || e.MadeCopy || e.Lost || e.Namespace != p.Namespace) continue;
    if (OthersNote(names, i, e.Namespace, e.Copy, false)) continue;
    LetGoOfDefinition(slot, names, i, e.Namespace, e.Copy);
    FreeEntry(names, i);
  }
}

// A copy about to be made on an idle record: no other entry claims a copy
// or holds shares any more.
void Model::TakeBackClaims(int names, int self) {
  for (int i = 0; i < kHolderSlots; ++i) {
    HolderEntry &e = Tables[names][i];
    if (i == self || !e.Used || e.Left) continue;
    if (!e.MadeCopy && e.Shares == 0) continue;
    e.Shares = 0;
    e.MadeCopy = false;
    e.Lost = false;
  }
}

int32_t Model::Start(int slot, uint8_t letter, bool nullDevicePath) {
  ProcessModel &p = Slots[slot];
  RefusedByName = false;
  uint8_t upper = letter;
  if (upper >= 'a' && upper <= 'z') upper = static_cast<uint8_t>(upper - 'a' + 'A');
  if (upper < 'A' || upper > 'Z' || nullDevicePath) return kBadArgument;
  if (p.Record == kNoNames) return MakeCopy(slot, upper);

  int names = p.Record;
  SharedRecord &r = Records[names];
  if (HoldersInUse(p)) {
    TakeBackDefinitionsHere(slot);
    // A dead owner changes what a start does: its copy is gone, whether the
    // start would join it or be refused because of it. A copy already known
    // lost is refused only while live users hold it: its dead users go
    // first. Nothing else a start looks at depends on who is alive.
    if (r.UserCount != 0) {
      int owner = CopyOwnerEntry(names);
      bool ownerDead = owner >= 0 && owner != p.Entry && !EntryAlive(Tables[names][owner]);
      if (LostCopyEntry(names) >= 0 || ownerDead) SweepDeadHolders(names, slot);
    }
    ClearLostCopyIfUnused(names, slot);
  }
  if (r.UserCount != 0) {
    if (HoldersInUse(p) && LostCopyEntry(names) >= 0) return kCopyLost;
    if (r.DriveLetter != upper) return kOtherVolume;
    int32_t reached = ReachCopy(slot, names);
    if (reached != kOk) return reached;
    TakeShare(slot, false);
    p.Role = ProcessRole::Joined;
    p.LocalLetter = static_cast<char>(upper);
    return kOk;
  }
  return MakeCopy(slot, upper);
}

// A joiner reads the copy under "0:" as its own namespace resolves it.
int32_t Model::ReachCopy(int slot, int names) {
  ProcessModel &p = Slots[slot];
  int owner = HoldersInUse(p) ? CopyOwnerEntry(names) : -1;
  if (owner < 0 || Tables[names][owner].Copy < 0) return kOk;  // joined unchecked
  int copy = Tables[names][owner].Copy;
  if (owner == p.Entry || (p.OwnDevice && p.OwnDeviceCopy == copy)) return kOk;
  int ns = p.Namespace;
  int seen = DeviceSeenFrom(ns);
  if (seen != kDeviceFree && seen != copy && TakeBackDeadDefinition(slot)) seen = DeviceSeenFrom(ns);
  if (seen == copy) {
    // Through the owner's definition, or another joiner's, which it notes.
    const HolderEntry &o = Tables[names][owner];
    if (o.Namespace == ns) return kOk;
    int through = -1;
    if (OthersNote(names, -1, ns, copy, false) || OthersNote(names, -1, ns, copy, true))
      through = ns;
    else if (o.Namespace != kGlobalNamespace &&
             (OthersNote(names, -1, kGlobalNamespace, copy, false) || OthersNote(names, -1, kGlobalNamespace, copy, true)))
      through = kGlobalNamespace;
    if (through < 0) return kOk;  // a definition nobody of the library made
    HolderEntry *e = OwnEntry(slot);
    if (e == nullptr) return kOk;
    e->OwnDevice = true;
    e->Namespace = through;
    e->Copy = copy;
    p.OwnDeviceMarked = MarkDefinition(slot, copy);
    p.OwnDevice = true;
    p.OwnDeviceNamespace = through;
    p.OwnDeviceCopy = copy;
    return kOk;
  }
  if (seen != kDeviceFree) {
    RefusedByName = true;  // names something else: ERROR_ALREADY_EXISTS
    return kDeviceFailed;
  }
  // Undefined here: the joiner defines it in its own namespace.
  HolderEntry *e = OwnEntry(slot);
  if (e != nullptr) {
    e->OwnDevice = true;
    e->Namespace = ns;
    e->Copy = copy;
  }
  bool defined = DefineZero(ns, copy);
  if (!defined && TakeBackDeadDefinition(slot)) defined = DefineZero(ns, copy);
  if (!defined) {
    if (e != nullptr) {
      e->OwnDevice = false;
      if (e->Shares == 0 && !e->MadeCopy && !e->Left && !e->Lost) FreeEntry(p.Holders, p.Entry);
    }
    return kDeviceFailed;
  }
  p.OwnDeviceMarked = MarkDefinition(slot, copy);
  ++Repaired.OwnDefined[ns];
  p.DeviceDefined = true;
  p.OwnDevice = true;
  p.OwnDeviceNamespace = ns;
  p.OwnDeviceCopy = copy;
  return kOk;
}

// A new copy; the stand-in makes it without faults in the random mix.
int32_t Model::MakeCopy(int slot, uint8_t letter) {
  ProcessModel &p = Slots[slot];
  int copy = NewCopy(slot);
  int ns = p.Namespace;
  if (HoldersInUse(p)) TakeBackClaims(p.Holders, p.Entry);
  if (p.Record != kNoNames) Records[p.Record].DriveLetter = letter;
  // The entry is claimed, and notes the definition, before "0:" is defined
  // (so that a repair could remove it); a start that gets no further gives
  // the note back.
  HolderEntry *e = OwnEntry(slot);
  if (e != nullptr) {
    e->Namespace = ns;
    e->Copy = copy;
  }
  bool defined = DefineZero(ns, copy);
  if (!defined && TakeBackDeadDefinition(slot)) defined = DefineZero(ns, copy);
  if (!defined) {
    // The new copy is released without completion (nobody read it);
    // anything held before stays held.
    if (e != nullptr && e->Shares == 0 && !e->MadeCopy && !e->OwnDevice && !e->Left && !e->Lost)
      FreeEntry(p.Holders, p.Entry);
    EndCopy(copy);
    return kDeviceFailed;
  }
  // An earlier copy of this process is no longer reachable through "0:": it
  // is completed and released.
  if (p.OwnCopy >= 0) {
    ++BackupCompleteCalls;
    EndCopy(p.OwnCopy);
  }
  p.ExposureMarked = MarkDefinition(slot, copy);
  p.DeviceDefined = true;
  p.OwnCopy = copy;
  p.Role = ProcessRole::Owner;
  p.MadeCopy = true;
  p.Shares = 0;
  p.ShareList.clear();
  TakeShare(slot, true);
  p.LocalLetter = static_cast<char>(letter);
  return kOk;
}

int32_t Model::LeaveCopy(int slot) {
  ProcessModel &p = Slots[slot];
  int names = p.Record;
  // A joined end looks at nobody's liveness; a copy already known lost says
  // so, and the last of its users clears the mark.
  bool lost = HoldersInUse(p) && LostCopyEntry(names) >= 0;
  Share share = p.ShareList.back();
  p.ShareList.pop_back();
  --p.Shares;
  bool leaves = p.Shares == 0 || (p.Shares == 1 && p.MadeCopy);
  Fate fate = Fate::None;
  bool deviceFailed = false;
  if (leaves && p.OwnDevice) {
    int entry = HoldersInUse(p) ? p.Entry : -1;
    int ns = p.OwnDeviceNamespace, copy = p.OwnDeviceCopy;
    if (entry >= 0 && (OthersNote(p.Holders, entry, ns, copy, false) || OthersNote(p.Holders, entry, ns, copy, true))) {
      fate = Fate::Kept;
    } else if (ns != p.Namespace) {
      fate = Fate::Left;
      ++Repaired.DefinitionsLeft;
    } else {
      fate = Fate::Removed;
    }
    if (fate != Fate::Removed) {
      // The definition stays for others (or for its namespace): this
      // process no longer reads through it, so its proof leaves the mark.
      UnmarkDefinition(slot, copy, false);
      p.OwnDeviceMarked = false;
    } else if (copy >= 0 && DeviceSeenFrom(ns) == copy && !RemoveZeroTo(ns, copy)) {
      deviceFailed = true;  // it stays, and so does its mark
    } else {
      UnmarkDefinition(slot, copy, true);
      p.OwnDeviceMarked = false;
    }
    p.OwnDevice = false;
  }
  GiveShareBack(slot, share, false, fate);
  if (p.Shares == 0) {
    p.Role = ProcessRole::None;
    p.LocalLetter = 0;
    p.MadeCopy = false;
    p.ShareList.clear();
  } else if (leaves) {
    p.Role = ProcessRole::Owner;
  }
  if (lost) {
    ClearLostCopyIfUnused(names, slot);
    return kCopyLost;
  }
  return deviceFailed ? kDeviceFailed : kOk;
}

// A copy made while the process had no record, or whose claim a start on
// an idle record took back, is not the one the record counts.
bool Model::RecordCountsOwnCopy(const ProcessModel &p) const {
  if (p.ShareList.empty() || !CountedInCurrentRecord(p, p.ShareList.front())) return false;
  if (p.ShareList.front().Where != ShareWhere::ThroughEntry) return true;
  return HoldersInUse(p) && p.Entry >= 0 && Tables[p.Holders][p.Entry].MadeCopy;
}

int32_t Model::End(int slot) {
  ProcessModel &p = Slots[slot];
  if (HoldersInUse(p)) TakeBackDefinitionsHere(slot);
  if (p.Role == ProcessRole::None) return kNotStarted;
  int names = p.Record;
  if (p.Role == ProcessRole::Joined) return LeaveCopy(slot);

  if (RecordCountsOwnCopy(p)) {
    // Only live users hold an owner's end back.
    if (Records[names].UserCount > 1 && HoldersInUse(p)) SweepDeadHolders(names, slot);
    if (Records[names].UserCount > 1) return kStillInUse;
  }
  int32_t rc = kOk;
  // The owner removes exactly its own "0:", while "0:" as it resolves it
  // names its copy; any other (one defined after the test removed the
  // owner's) is not its to remove, and the end says so (-106, cause
  // ERROR_FILE_NOT_FOUND) but is carried out all the same.
  if (p.DeviceDefined) {
    if (DeviceSeenFrom(p.Namespace) == p.OwnCopy && RemoveZeroTo(p.Namespace, p.OwnCopy)) {
      UnmarkDefinition(slot, p.OwnCopy, true);
      p.ExposureMarked = false;
    } else {
      rc = kDeviceFailed;
    }
  }
  ++BackupCompleteCalls;
  EndCopy(p.OwnCopy);
  Share share = p.ShareList.empty() ? Share() : p.ShareList.back();
  GiveShareBack(slot, share, true, Fate::None);
  p.OwnCopy = -1;
  p.Role = ProcessRole::None;
  p.LocalLetter = 0;
  p.Shares = 0;
  p.ShareList.clear();
  p.MadeCopy = false;
  return rc;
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

void Model::RemoveDevice(int ns, bool withMark) {
  if (Zero[ns] >= 0) Copies[Zero[ns]].Tampered = true;
  Zero[ns] = kDeviceFree;
  if (withMark) Marks[ns] = DeviceMark();
}

void Model::DefineTestDevice(int ns) {
  if (Zero[ns] == kDeviceFree) Zero[ns] = kDeviceOfTheTest;
}

int Model::DeviceLeftOver() const {
  for (int ns = 0; ns < kNamespaces; ++ns) {
    int t = Zero[ns];
    if (t == kDeviceFree) continue;
    if (t == kDeviceOfTheTest) return ns;
    bool held = false;
    for (const ProcessModel &p : Slots) {
      if (!p.Running || !p.Loaded) continue;
      if (p.OwnCopy == t && p.Namespace == ns && p.DeviceDefined) held = true;
      if (p.OwnDevice && p.OwnDeviceNamespace == ns && p.OwnDeviceCopy == t) held = true;
    }
    for (int n = 0; n < kNameSets; ++n)
      for (const HolderEntry &e : Tables[n])
        if (e.Used && e.Namespace == ns && e.Copy == t && (e.MadeCopy || e.Lost || e.OwnDevice || e.Left)) held = true;
    // A start of that namespace takes it back once its maker has ended.
    DeviceMark mark = SeenMark(ns);
    if (mark.Defined && mark.Copy == t) held = true;
    if (!held) return ns;
  }
  return -1;
}

int Model::CopyInUse(int names) const {
  int owner = CopyOwnerEntry(names);
  return owner >= 0 ? Tables[names][owner].Copy : -1;
}

bool Model::HoldsShareOfCopyInUse(int slot) const {
  const ProcessModel &p = Slots[slot];
  if (!p.Running || !p.Loaded || !HoldersInUse(p) || p.Entry < 0) return false;
  // A copy whose owner has died is gone, repaired or not: a start may take
  // its "0:" back through the mark.
  int owner = CopyOwnerEntry(p.Holders);
  return Tables[p.Holders][p.Entry].Shares > 0 && owner >= 0 && EntryAlive(Tables[p.Holders][owner]);
}

uint32_t Model::CountedWithoutEntry(int names) const {
  uint32_t counted = UnexplainedCounts[names];
  for (const ProcessModel &p : Slots) {
    if (!p.Running) continue;
    if (p.Loaded && p.Record == names) counted += static_cast<uint32_t>(p.DirectShares);
    counted += static_cast<uint32_t>(p.LeftDirectShares[names]);
  }
  return counted;
}

uint32_t Model::HeldByLive(int names) const {
  uint32_t held = 0;
  for (const HolderEntry &e : Tables[names])
    if (e.Used && EntryAlive(e)) held += e.Shares;
  for (const ProcessModel &p : Slots) {
    if (!p.Running) continue;
    if (p.Loaded && p.Record == names) held += static_cast<uint32_t>(p.DirectShares);
    held += static_cast<uint32_t>(p.LeftDirectShares[names]);
  }
  return held;
}

uint32_t Model::HeldByDead(int names) const { return LessOrZero(Records[names].UserCount, HeldByLive(names)); }

// A start repairs when it finds the copy's owner dead or the copy lost; an
// owner's end only while the owner lives. What no entry of a dead process
// explains stays.
Model::Stuck Model::RecordStuck(int names) const {
  if (!SectionExists(names) || Records[names].UserCount == 0 || HeldByLive(names) != 0) return Stuck::No;
  // The next start repairs these: a dead owner, or a lost copy's dead users.
  if (CopyOwnerEntry(names) >= 0 || LostCopyEntry(names) >= 0) return Stuck::No;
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
      if (e.Used && e.Slot == slot && EntryAlive(e) && !current && e.Shares > 0) return true;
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
    if (e.OwnDevice) text += ":own";
    if (e.Left) text += ":left";
  }
  return text.empty() ? "none" : text;
}

std::string Model::Describe() const {
  std::string out;
  char line[320];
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
      snprintf(line, sizeof line, " [%d] slot %d pid %u shares %u%s%s%s%s ns %d copy %d %s;", i, e.Slot, e.ProcessId,
               e.Shares, e.MadeCopy ? " made" : "", e.Lost ? " lost" : "", e.OwnDevice ? " own" : "",
               e.Left ? " left" : "", e.Namespace, e.Copy, EntryAlive(e) ? "alive" : "dead");
      out += line;
      any = true;
    }
    out += TableExists(n) ? (any ? "\n" : " none\n") : " (no table)\n";
  }
  for (int ns = 0; ns < kNamespaces; ++ns) {
    const DeviceMark &m = Marks[ns];
    std::string listed;
    for (int proof : m.Proofs) {
      const ProofOfLife &f = Proofs[proof];
      snprintf(line, sizeof line, " %d(slot %d gen %d pid %u %s%s)", proof, f.Slot, f.Generation, f.ProcessId,
               f.Global ? "global " : "", f.Open ? "open" : "gone");
      listed += line;
    }
    snprintf(line, sizeof line, "  namespace %d: \"0:\" %d; mark %s copy %d proofs%s\n", ns, Zero[ns],
             m.Defined ? "defined" : "none", m.Copy, listed.empty() ? " none" : listed.c_str());
    out += line;
  }
  snprintf(line, sizeof line, "  live copies %d of %d made\n", LiveCopies(), CopiesMade());
  out += line;
  for (int i = 0; i < Processes(); ++i) {
    const ProcessModel &p = Slots[i];
    snprintf(line, sizeof line,
             "  slot %d: %s%s pid %u init=%d mutex=%d record=%d holders=%d role=%s letter=%d shares=%d made=%d "
             "own=%d entry=%d direct=%d leaked=%d/%d left=%d left-direct=%d/%d ns=%d epoch=%d defined=%d "
             "own-device=%d/%d/%d proof=%d marked=%d/%d cut-off=%d shares=%s\n",
             i, p.Running ? "running" : "stopped", p.Loaded ? " loaded" : "", p.ProcessId, p.Initialised ? 1 : 0,
             p.Mutex, p.Record, p.Holders, RoleName(p.Role), p.LocalLetter, p.Shares, p.MadeCopy ? 1 : 0,
             p.OwnCopy, p.Entry, p.DirectShares, p.LeakedObjects[0], p.LeakedObjects[1],
             static_cast<int>(p.LeftCopies.size()), p.LeftDirectShares[0], p.LeftDirectShares[1], p.Namespace,
             p.RecordEpoch, p.DeviceDefined ? 1 : 0, p.OwnDevice ? 1 : 0, p.OwnDeviceNamespace, p.OwnDeviceCopy,
             p.Proof, p.ExposureMarked ? 1 : 0, p.OwnDeviceMarked ? 1 : 0, p.CutOffCopy, SharesText(p).c_str());
    out += line;
  }
  return out;
}

}  // namespace stress
