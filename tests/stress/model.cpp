#include "model.h"

#include <stdio.h>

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

void Model::Launch(int slot, uint32_t pid) {
  ProcessModel fresh;
  fresh.Running = true;
  fresh.Loaded = true;
  fresh.Generation = ++LastGeneration;
  fresh.ProcessId = pid;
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
  // definition outlives its process).
  ProcessModel gone;
  gone.Generation = p.Generation;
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
    p.Mutex = names;
    p.Record = names;
    p.Holders = names;
  }
  p.Initialised = true;
  ForgetUnusedTables();
  return kOk;
}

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
    table[i] = e;
    p.Entry = i;
    return i;
  }
  return -1;
}

void Model::FreeEntry(int names, int index) {
  HolderEntry &e = Tables[names][index];
  ProcessModel &holder = Slots[e.Slot];
  if (EntryAlive(e) && holder.Holders == names && holder.Entry == index) holder.Entry = -1;
  e = HolderEntry();
}

void Model::TakeShare(int slot, bool madeCopy) {
  ProcessModel &p = Slots[slot];
  if (p.Record == kNoNames) return;
  ++Records[p.Record].UserCount;
  int entry = HoldersInUse(p) ? ClaimEntry(slot) : -1;
  if (entry < 0) {
    ++p.DirectShares;
    return;
  }
  HolderEntry &e = Tables[p.Holders][entry];
  ++e.Shares;
  if (madeCopy) {
    e.MadeCopy = true;
    e.Copy = p.OwnCopy;
  }
}

void Model::GiveShareBack(int slot, bool endsCopy) {
  ProcessModel &p = Slots[slot];
  if (p.Record == kNoNames) return;
  SharedRecord &r = Records[p.Record];
  r.UserCount = LessOrZero(r.UserCount, 1);
  if (endsCopy) r.DriveLetter = 0;
  HolderEntry *e = HoldersInUse(p) && p.Entry >= 0 ? &Tables[p.Holders][p.Entry] : nullptr;
  if (e == nullptr || e->Shares == 0) {
    // A share taken without an entry goes back the same way.
    if (p.DirectShares > 0) --p.DirectShares;
    return;
  }
  --e->Shares;
  if (endsCopy) {
    e->MadeCopy = false;
    e->Copy = -1;
  }
  // An entry goes with its last share.
  if (e->Shares == 0 && !e->MadeCopy) FreeEntry(p.Holders, p.Entry);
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

// Only the dead owner's own definition goes: one that anybody else made
// since, or none, is left as it is.
void Model::RemoveDeviceOf(int names, int index) {
  int copy = Tables[names][index].Copy;
  if (copy >= 0 && DeviceTarget == copy) {
    DeviceTarget = kDeviceFree;
    ++Repaired.DevicesRemoved;
  }
}

// Every other entry whose process has ended, but a lost copy's mark: first
// those that did not make the copy, so that what is left when a dead owner
// is found counts only live users (and counts no entry explains).
void Model::SweepDeadHolders(int names, int self) {
  SharedRecord &r = Records[names];
  std::vector<HolderEntry> &table = Tables[names];
  for (int pass = 0; pass < 2; ++pass) {
    bool owners = pass == 1;
    for (int i = 0; i < kHolderSlots; ++i) {
      HolderEntry &e = table[i];
      if (!e.Used || i == self || e.Lost || e.MadeCopy != owners || EntryAlive(e)) continue;
      if (!owners) {
        r.UserCount = LessOrZero(r.UserCount, e.Shares);
        FreeEntry(names, i);
        ++Repaired.HoldersRetired;
        continue;
      }
      // A dead owner's copy is gone with its process.
      ++Repaired.OwnersRetired;
      uint32_t left = LessOrZero(r.UserCount, e.Shares);
      if (left == 0) {
        RemoveDeviceOf(names, i);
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
}

void Model::ClearLostCopyIfUnused(int names) {
  int lost = LostCopyEntry(names);
  if (lost < 0 || Records[names].UserCount != 0) return;
  RemoveDeviceOf(names, lost);
  Records[names] = SharedRecord();
  FreeEntry(names, lost);
  ++Repaired.MarksCleared;
}

int32_t Model::Start(int slot, uint8_t letter, bool nullDevicePath) {
  ProcessModel &p = Slots[slot];
  uint8_t upper = letter;
  if (upper >= 'a' && upper <= 'z') upper = static_cast<uint8_t>(upper - 'a' + 'A');
  if (upper < 'A' || upper > 'Z' || nullDevicePath) return kBadArgument;
  if (p.Record == kNoNames) return MakeCopy(slot, upper);

  int names = p.Record;
  SharedRecord &r = Records[names];
  if (HoldersInUse(p)) {
    // A dead owner changes what a start does: its copy is gone, whether the
    // start would join it or be refused because of it. A copy already known
    // lost is refused only while live users hold it: its dead users go
    // first. Nothing else a start looks at depends on who is alive.
    if (r.UserCount != 0) {
      int owner = CopyOwnerEntry(names);
      bool ownerDead = owner >= 0 && owner != p.Entry && !EntryAlive(Tables[names][owner]);
      if (LostCopyEntry(names) >= 0 || ownerDead) SweepDeadHolders(names, p.Entry);
    }
    ClearLostCopyIfUnused(names);
  }
  if (r.UserCount != 0) {
    if (HoldersInUse(p) && LostCopyEntry(names) >= 0) return kCopyLost;
    if (r.DriveLetter != upper) return kOtherVolume;
    TakeShare(slot, false);
    ++p.Shares;
    p.Role = ProcessRole::Joined;
    p.LocalLetter = static_cast<char>(upper);
    return kOk;
  }
  return MakeCopy(slot, upper);
}

// A new copy; the stand-in makes it without faults in the random mix.
int32_t Model::MakeCopy(int slot, uint8_t letter) {
  ProcessModel &p = Slots[slot];
  int copy = NewCopy(slot);
  if (p.Record != kNoNames) Records[p.Record].DriveLetter = letter;
  // The entry is claimed before "0:" is defined (so that a repair could
  // remove the definition); a start that gets no further gives it back.
  int entry = HoldersInUse(p) ? ClaimEntry(slot) : -1;
  if (DeviceDefined()) {
    // Wine refuses a second definition of "0:": the new copy is released
    // without completion (nobody read it), anything held before stays held.
    if (entry >= 0) {
      HolderEntry &e = Tables[p.Holders][entry];
      if (e.Shares == 0 && !e.MadeCopy) FreeEntry(p.Holders, entry);
    }
    EndCopy(copy);
    return kDeviceFailed;
  }
  DeviceTarget = copy;
  // An earlier copy of this process is no longer reachable through "0:": it
  // is completed and released.
  if (p.OwnCopy >= 0) {
    ++BackupCompleteCalls;
    EndCopy(p.OwnCopy);
  }
  p.OwnCopy = copy;
  p.Role = ProcessRole::Owner;
  p.MadeCopy = true;
  p.Shares = 0;
  TakeShare(slot, true);
  ++p.Shares;
  p.LocalLetter = static_cast<char>(letter);
  return kOk;
}

int32_t Model::End(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.Role == ProcessRole::None) return kNotStarted;
  int names = p.Record;

  if (p.Role == ProcessRole::Joined) {
    // A joined end looks at nobody's liveness; a copy already known lost
    // says so, and the last of its users clears the mark.
    bool lost = HoldersInUse(p) && LostCopyEntry(names) >= 0;
    GiveShareBack(slot, false);
    if (--p.Shares == 0) {
      p.Role = ProcessRole::None;
      p.LocalLetter = 0;
      p.MadeCopy = false;
    } else if (p.Shares == 1 && p.MadeCopy) {
      p.Role = ProcessRole::Owner;
    }
    if (!lost) return kOk;
    ClearLostCopyIfUnused(names);
    return kCopyLost;
  }

  // Only live users hold an owner's end back.
  if (names != kNoNames && Records[names].UserCount > 1 && HoldersInUse(p)) SweepDeadHolders(names, p.Entry);
  if (names != kNoNames && Records[names].UserCount > 1) return kStillInUse;
  int32_t rc = kOk;
  // Removing "0:" removes whatever definition is there; with none it fails.
  if (DeviceDefined())
    DeviceTarget = kDeviceFree;
  else
    rc = kDeviceFailed;
  ++BackupCompleteCalls;
  EndCopy(p.OwnCopy);
  GiveShareBack(slot, true);
  p.OwnCopy = -1;
  p.Role = ProcessRole::None;
  p.LocalLetter = 0;
  p.Shares = 0;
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

void Model::RemoveDevice() { DeviceTarget = kDeviceFree; }

void Model::DefineTestDevice() {
  if (!DeviceDefined()) DeviceTarget = kDeviceOfTheTest;
}

bool Model::DeviceLeftOver() const {
  if (!DeviceDefined()) return false;
  for (const ProcessModel &p : Slots)
    if (p.Running && p.Loaded && p.OwnCopy >= 0 && p.OwnCopy == DeviceTarget) return false;
  for (int n = 0; n < kNameSets; ++n)
    for (const HolderEntry &e : Tables[n])
      if (e.Used && (e.MadeCopy || e.Lost) && e.Copy == DeviceTarget) return false;
  return true;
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
      snprintf(line, sizeof line, " [%d] slot %d pid %u shares %u%s%s copy %d %s;", i, e.Slot, e.ProcessId,
               e.Shares, e.MadeCopy ? " made" : "", e.Lost ? " lost" : "", e.Copy, EntryAlive(e) ? "alive" : "dead");
      out += line;
      any = true;
    }
    out += TableExists(n) ? (any ? "\n" : " none\n") : " (no table)\n";
  }
  snprintf(line, sizeof line, "  \"0:\": %s (%d); live copies %d of %d made\n",
           DeviceTarget == kDeviceFree ? "free" : DeviceTarget == kDeviceOfTheTest ? "the test's" : "copy",
           DeviceTarget, LiveCopies(), CopiesMade());
  out += line;
  for (int i = 0; i < Processes(); ++i) {
    const ProcessModel &p = Slots[i];
    snprintf(line, sizeof line,
             "  slot %d: %s%s pid %u init=%d mutex=%d record=%d holders=%d role=%s letter=%d shares=%d made=%d "
             "own=%d entry=%d direct=%d leaked=%d/%d left=%d left-direct=%d/%d\n",
             i, p.Running ? "running" : "stopped", p.Loaded ? " loaded" : "", p.ProcessId, p.Initialised ? 1 : 0,
             p.Mutex, p.Record, p.Holders, RoleName(p.Role), p.LocalLetter, p.Shares, p.MadeCopy ? 1 : 0,
             p.OwnCopy, p.Entry, p.DirectShares, p.LeakedObjects[0], p.LeakedObjects[1],
             static_cast<int>(p.LeftCopies.size()), p.LeftDirectShares[0], p.LeftDirectShares[1]);
    out += line;
  }
  return out;
}

}  // namespace stress
