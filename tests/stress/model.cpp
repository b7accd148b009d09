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
  if (copy < 0) return false;
  const ShadowCopy &c = Copies[copy];
  const ProcessModel &maker = Slots[c.Maker];
  return c.Alive && maker.Running && maker.Generation == c.Generation;
}

// A device that ends under a "0:" that names it makes that mapping a leftover.
void Model::DeviceEnds(int copy) {
  if (!DeviceExists(copy)) return;
  for (int ns = 0; ns < kNamespaces; ++ns)
    for (const Mapping &m : Lists[ns])
      if (m.Target == copy) ++Left.Ended;
}

void Model::EndCopy(int copy) {
  DeviceEnds(copy);
  Copies[copy].Alive = false;
}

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
  // Every copy device the process still held ends with it, whatever the
  // stand-in's counts say.
  for (int copy = 0; copy < CopiesMade(); ++copy)
    if (Copies[copy].Maker == slot) DeviceEnds(copy);
  if (AtEnd == CopyAtProcessEnd::Ended)
    for (int copy : p.LeftCopies) EndCopy(copy);
  // Shares no entry explained stay counted for good.
  for (int n = 0; n < kNameSets; ++n) UnexplainedCounts[n] += static_cast<uint32_t>(p.LeftDirectShares[n]);
  if (p.Loaded && p.Record != kNoNames) UnexplainedCounts[p.Record] += static_cast<uint32_t>(p.DirectShares);
  // Records and entries are not touched: what the process held stays counted
  // until a repair takes it back, and "0:" stays defined (a DOS device
  // definition outlives its process).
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

int Model::MappingCount() const {
  int count = 0;
  for (int ns = 0; ns < kNamespaces; ++ns) count += static_cast<int>(Lists[ns].size());
  return count;
}

// Anywhere in the list the process sees (QueryDosDeviceW gives it whole).
bool Model::Sees(int ns, int target) const {
  for (const Mapping &m : Lists[ResolvedIn(ns)])
    if (m.Target == target) return true;
  return false;
}

// A user cannot define a name that exists in its own namespace or the
// global one; LocalSystem pushes a new mapping over whatever the global
// name has.
bool Model::DefineZero(int ns, int target, bool byOwner) {
  if (ns != kGlobalNamespace && (!Lists[ns].empty() || !Lists[kGlobalNamespace].empty())) return false;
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

// What a start says of the "0:" still in its way: of its current mapping.
uint32_t Model::CauseOfMappingInWay(int ns) const {
  int seen = DeviceSeenFrom(ns);
  if (seen < 0) return kDeviceInUse;
  return DeviceExists(seen) ? kCopyStillExists : kAccessDenied;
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
  // One that cannot be removed stays; once its copy has ended, whoever
  // meets it in the way takes it back.
  if (copy >= 0 && Sees(own, copy)) {
    bool leftover = !DeviceExists(copy);
    if (RemoveZeroTo(own, copy) == 0 && leftover) ++Left.TakenThroughEntries;
  }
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
        int before = MappingCount();
        r = SharedRecord();
        Remains(names, i, slot, true);
        if (before != MappingCount()) ++Repaired.DevicesRemoved;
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
  ++Repaired.LostCopiesCleared;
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
  DeviceCause = 0;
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
    int32_t reached = ReachCopy(slot, names, upper);
    if (reached != kOk) return reached;
    TakeShare(slot, false);
    p.Role = ProcessRole::Joined;
    p.LocalLetter = static_cast<char>(upper);
    return kOk;
  }
  return MakeCopy(slot, upper);
}

// A joiner reads the copy under "0:" as its own namespace resolves it: a
// "0:" that names the copy is read through as it is; one that names
// anything else is in the way (once a dead copy's mapping it can remove is
// taken back); where it sees none, it defines its own, to a live copy of
// the volume asked for only.
int32_t Model::ReachCopy(int slot, int names, uint8_t letter) {
  ProcessModel &p = Slots[slot];
  int owner = HoldersInUse(p) ? CopyOwnerEntry(names) : -1;
  if (owner < 0 || Tables[names][owner].Copy < 0) return kOk;  // joined unchecked
  int copy = Tables[names][owner].Copy;
  if (owner == p.Entry || (p.OwnDevice && p.OwnDeviceCopy == copy)) return kOk;
  int ns = p.Namespace;
  int seen = DeviceSeenFrom(ns);
  if (seen != kDeviceFree && seen != copy) {
    TakeBackDeadMappings(ns, Meeting::AtStart);
    seen = DeviceSeenFrom(ns);
  }
  if (seen == copy) {
    // Through another joiner's definition where one is noted, in its own
    // namespace first, then in the global one, wherever the owner lives (a
    // look-up cannot tell a session's mapping from a global one of the same
    // target), which it then notes too; otherwise through the owner's, or
    // one nobody of the library made: nothing to note.
    auto noted = [&](int space) {
      return OthersNote(names, -1, space, copy, false) || OthersNote(names, -1, space, copy, true);
    };
    int through = -1;
    if (noted(ns))
      through = ns;
    else if (noted(kGlobalNamespace))
      through = kGlobalNamespace;
    // What it reads through is the current mapping where its namespace
    // resolves "0:". The owner's outlives its readers, whatever they are
    // noted for. Another joiner's is kept only for the readers noted in its
    // namespace: once an operator has removed a definition that entries
    // still note, a reader may be noted for that one and read another,
    // which goes with the last reader the library knows of.
    int resolvedIn = ResolvedIn(ns);
    if (Lists[resolvedIn][0].ByOwner) {
      if (through >= 0) ++Left.NotedOverOwners;
    } else if (through != resolvedIn) {
      p.ReadsUnnoted = true;
      ++Left.UnnotedReads;
    }
    if (through < 0) return kOk;
    HolderEntry *e = OwnEntry(slot);
    if (e == nullptr) return kOk;
    e->OwnDevice = true;
    e->Namespace = through;
    e->Copy = copy;
    p.OwnDevice = true;
    p.OwnDeviceNamespace = through;
    p.OwnDeviceCopy = copy;
    return kOk;
  }
  if (seen != kDeviceFree) {
    DeviceCause = CauseOfMappingInWay(ns);
    if (DeviceCause == kAccessDenied) ++Left.StartsBlocked;
    return kDeviceFailed;
  }
  // The joiner would define "0:" for every process of its namespace: only to
  // a live copy of the volume asked for. A copy whose device is gone ended
  // with its maker; nothing is defined or counted.
  if (!DeviceExists(copy)) return kCopyLost;
  if (Copies[copy].Letter != letter) {
    DeviceCause = kCopyUnverified;
    return kDeviceFailed;
  }
  HolderEntry *e = OwnEntry(slot);
  if (e != nullptr) {
    e->OwnDevice = true;
    e->Namespace = ns;
    e->Copy = copy;
  }
  // Nothing is seen here, so nothing is in the way of the definition.
  DefineZero(ns, copy, false);
  ++Repaired.OwnDefined[ns];
  p.DeviceDefined = true;
  p.OwnDevice = true;
  p.OwnDeviceNamespace = ns;
  p.OwnDeviceCopy = copy;
  return kOk;
}

// A new copy; the stand-in makes it without faults in the random mix. It is
// exposed only where "0:" is free once the dead copies' mappings in the way
// are taken back: a start never defines over anything. A process that
// works alone and starts again replaces its own copy, whose mapping is not
// in its way.
int32_t Model::MakeCopy(int slot, uint8_t letter) {
  ProcessModel &p = Slots[slot];
  int copy = NewCopy(slot, letter);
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
  bool replacing = p.Role == ProcessRole::Owner && p.DeviceDefined;
  uint32_t cause = 0;
  if (DeviceSeenFrom(ns) != kDeviceFree) {
    TakeBackDeadMappings(ns, Meeting::AtStart);
    int seen = DeviceSeenFrom(ns);
    if (seen != kDeviceFree && !(replacing && seen == p.OwnCopy)) {
      cause = CauseOfMappingInWay(ns);
      if (cause == kAccessDenied) ++Left.StartsBlocked;
    }
  }
  // Its own earlier mapping still stands: a user's definition fails, a
  // LocalSystem one pushes the new mapping over it (the old one is taken
  // back below, once its copy has ended).
  if (cause == 0 && !DefineZero(ns, copy, true)) cause = kDeviceInUse;
  if (cause != 0) {
    // The new copy is released without completion (nobody read it);
    // anything held before stays held.
    if (e != nullptr && e->Shares == 0 && !e->MadeCopy && !e->OwnDevice && !e->Left && !e->Lost)
      FreeEntry(p.Holders, p.Entry);
    EndCopy(copy);
    DeviceCause = cause;
    return kDeviceFailed;
  }
  // An earlier copy of this process is no longer reachable through "0:": it
  // is completed and released, and its mapping, if it is still seen, goes.
  if (p.OwnCopy >= 0) {
    ++BackupCompleteCalls;
    EndCopy(p.OwnCopy);
  }
  if (replacing) TakeBackDeadMappings(ns, Meeting::AtStart);
  p.DeviceDefined = true;
  p.OwnCopy = copy;
  p.Role = ProcessRole::Owner;
  p.MadeCopy = true;
  p.Shares = 0;
  p.ShareList.clear();
  p.ReadingDisturbed = false;
  p.ReadsUnnoted = false;
  TakeShare(slot, true);
  p.LocalLetter = static_cast<char>(letter);
  return kOk;
}

int32_t Model::LeaveCopy(int slot) {
  ProcessModel &p = Slots[slot];
  int names = p.Record;
  // A joined end looks at nobody's liveness; a copy already known lost says
  // so, and the last of its users clears it.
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
    // Removed exactly, where it is seen; one seen but not its to remove (a
    // global mapping, seen from a logon session) stays, and the end says so.
    if (fate == Fate::Removed && copy >= 0 && Sees(ns, copy)) {
      bool leftover = !DeviceExists(copy);
      uint32_t error = RemoveZeroTo(ns, copy);
      if (error != 0) {
        deviceFailed = true;
        DeviceCause = error;
      } else if (leftover) {
        ++Left.TakenThroughEntries;
      }
    }
    p.OwnDevice = false;
  }
  GiveShareBack(slot, share, false, fate);
  if (p.Shares == 0) {
    p.Role = ProcessRole::None;
    p.LocalLetter = 0;
    p.MadeCopy = false;
    p.ShareList.clear();
    p.ReadingDisturbed = false;
    p.ReadsUnnoted = false;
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
  DeviceCause = 0;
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
  // The owner removes exactly the mapping of its copy, wherever it is in the
  // list it sees; where there is none (an operator removed it) the end says
  // so (-106, ERROR_FILE_NOT_FOUND), and where the one it sees is a global
  // one its user's process may not remove (a LocalSystem joiner's, once an
  // operator removed the owner's) it says that (ERROR_ACCESS_DENIED); it is
  // carried out all the same.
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
  GiveShareBack(slot, share, true, Fate::None);
  p.OwnCopy = -1;
  p.Role = ProcessRole::None;
  p.LocalLetter = 0;
  p.Shares = 0;
  p.ShareList.clear();
  p.MadeCopy = false;
  p.ReadingDisturbed = false;
  p.ReadsUnnoted = false;
  // With its copy gone, no dead copy's mapping it can remove may come back
  // to the top of "0:" here.
  if (p.DeviceDefined) TakeBackDeadMappings(p.Namespace, Meeting::AtEnd);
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

// Every holder that read its copy through what an operator just changed
// (the mapping it resolved, or nothing that is now covered) reads whatever
// is left.
void Model::OperatorChanged(int ns) {
  for (ProcessModel &p : Slots) {
    if (!p.Running || !p.Loaded || p.Shares == 0) continue;
    int resolvedIn = ResolvedIn(p.Namespace);
    if (resolvedIn == ns || (p.Namespace == ns && DeviceSeenFrom(ns) == kDeviceFree)) p.ReadingDisturbed = true;
  }
}

// The current mapping goes; the one below it, if any, comes back.
void Model::RemoveDevice(int ns) {
  if (Lists[ns].empty()) return;
  OperatorChanged(ns);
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
    if (i == 0) OperatorChanged(ns);
    Lists[ns].erase(Lists[ns].begin() + static_cast<long>(i));
    ++Operator.ForeignRemoved;
    return;
  }
}

// A user's tool defines only where its process sees nothing; a LocalSystem
// one pushes its mapping over whatever the global name has.
void Model::DefineForeignDevice(int ns) {
  if (ns != kGlobalNamespace && DeviceSeenFrom(ns) != kDeviceFree) return;
  OperatorChanged(ns);
  if (!Lists[ns].empty()) ++Operator.ForeignPushed;
  DefineZero(ns, kForeignDevice, false);
  ++Operator.ForeignDefined;
}

int Model::CopyInUse(int names) const {
  int owner = CopyOwnerEntry(names);
  return owner >= 0 ? Tables[names][owner].Copy : -1;
}

bool Model::HoldsShareOfCopyInUse(int slot) const {
  const ProcessModel &p = Slots[slot];
  if (!p.Running || !p.Loaded || !HoldersInUse(p) || p.Entry < 0) return false;
  // A copy whose owner has died is gone, repaired or not: its device with it.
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
  snprintf(line, sizeof line, "  live copies %d of %d made\n", LiveCopies(), CopiesMade());
  out += line;
  for (int i = 0; i < Processes(); ++i) {
    const ProcessModel &p = Slots[i];
    snprintf(line, sizeof line,
             "  slot %d: %s%s pid %u init=%d mutex=%d record=%d holders=%d role=%s letter=%d shares=%d made=%d "
             "own=%d entry=%d direct=%d leaked=%d/%d left=%d left-direct=%d/%d ns=%d epoch=%d defined=%d "
             "own-device=%d/%d/%d disturbed=%d unnoted=%d shares=%s\n",
             i, p.Running ? "running" : "stopped", p.Loaded ? " loaded" : "", p.ProcessId, p.Initialised ? 1 : 0,
             p.Mutex, p.Record, p.Holders, RoleName(p.Role), p.LocalLetter, p.Shares, p.MadeCopy ? 1 : 0,
             p.OwnCopy, p.Entry, p.DirectShares, p.LeakedObjects[0], p.LeakedObjects[1],
             static_cast<int>(p.LeftCopies.size()), p.LeftDirectShares[0], p.LeftDirectShares[1], p.Namespace,
             p.RecordEpoch, p.DeviceDefined ? 1 : 0, p.OwnDevice ? 1 : 0, p.OwnDeviceNamespace, p.OwnDeviceCopy,
             p.ReadingDisturbed ? 1 : 0, p.ReadsUnnoted ? 1 : 0, SharesText(p).c_str());
    out += line;
  }
  return out;
}

}  // namespace stress
