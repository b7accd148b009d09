#include "model.h"

#include <stdio.h>

namespace stress {

namespace {

const int32_t kOk = 0;
const int32_t kBadArgument = -1;
const int32_t kOtherVolume = -2;
const int32_t kNotStarted = -4;
const int32_t kStillInUse = -5;
const int32_t kDeviceFailed = -106;

int NamesOfMode(int32_t mode) {
  if (mode == 0) return kLocalNames;
  if (mode == 1 || mode == 2) return kGlobalNames;
  return kNoNames;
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

Model::Model(int processes, CopyAtProcessEnd atEnd) : AtEnd(atEnd), Slots(processes) {}

int Model::References(int names) const {
  int refs = 0;
  for (const ProcessModel &p : Slots) {
    if (!p.Running) continue;
    if (p.Loaded && p.Record == names) ++refs;
    refs += p.LeakedObjects[names];
  }
  return refs;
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

void Model::Launch(int slot) {
  ProcessModel fresh;
  fresh.Running = true;
  fresh.Loaded = true;
  Slots[slot] = fresh;
}

void Model::Load(int slot) {
  ProcessModel &p = Slots[slot];
  p.Loaded = true;
}

// The library's state goes with the library; what it leaked stays with the
// process.
void Model::Detach(int slot) {
  ProcessModel &p = Slots[slot];
  while (p.Role != ProcessRole::None) {
    int32_t rc = End(slot);
    if (rc != kOk && rc != -102 && rc != kDeviceFailed) break;  // -5 (or -103) stops the loop
  }
  // An owner stopped by other users leaves its copy's requester object
  // behind; its share and the others' stay counted in the record (stale once
  // the process is gone).
  if (p.OwnCopy >= 0) p.LeftCopies.push_back(p.OwnCopy);
  p.OwnCopy = -1;
  p.Loaded = false;
  p.Mutex = kNoNames;
  p.Record = kNoNames;
  p.Initialised = false;
  p.Role = ProcessRole::None;
  p.LocalLetter = 0;
  p.JoinedShares = 0;
}

void Model::Unload(int slot) { Detach(slot); }

void Model::ProcessGone(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.OwnCopy >= 0) p.LeftCopies.push_back(p.OwnCopy);
  if (AtEnd == CopyAtProcessEnd::Ended)
    for (int copy : p.LeftCopies) EndCopy(copy);
  // Records are not touched: counts of the dead process stay in them, and
  // "0:" stays defined (a DOS device definition outlives its process).
  Slots[slot] = ProcessModel();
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
  if (p.Role != ProcessRole::None || p.JoinedShares != 0 || p.OwnCopy >= 0) return false;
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
  } else {
    if (!exists) Records[names] = SharedRecord();  // a new section is zeroed
    p.Mutex = names;
    p.Record = names;
  }
  p.Initialised = true;
  return kOk;
}

int32_t Model::Start(int slot, uint8_t letter, bool nullDevicePath) {
  ProcessModel &p = Slots[slot];
  uint8_t upper = letter;
  if (upper >= 'a' && upper <= 'z') upper = static_cast<uint8_t>(upper - 'a' + 'A');
  if (upper < 'A' || upper > 'Z' || nullDevicePath) return kBadArgument;

  if (p.Record != kNoNames && Records[p.Record].UserCount != 0) {
    SharedRecord &r = Records[p.Record];
    if (r.DriveLetter != upper) return kOtherVolume;
    ++r.UserCount;
    ++p.JoinedShares;
    p.Role = ProcessRole::Joined;
    p.LocalLetter = static_cast<char>(upper);
    return kOk;
  }

  // A new copy; the stand-in makes it without faults in the random mix.
  int copy = NewCopy(slot);
  if (p.Record != kNoNames) Records[p.Record].DriveLetter = upper;
  if (DeviceDefined()) {
    // Wine refuses a second definition of "0:": the new copy is released
    // without completion (nobody read it), anything held before stays held.
    EndCopy(copy);
    return kDeviceFailed;
  }
  DeviceCopy = copy;
  // An earlier copy of this process is no longer reachable through "0:": it
  // is completed and released.
  if (p.OwnCopy >= 0) {
    ++BackupCompleteCalls;
    EndCopy(p.OwnCopy);
  }
  p.OwnCopy = copy;
  p.Role = ProcessRole::Owner;
  if (p.Record != kNoNames) ++Records[p.Record].UserCount;
  p.LocalLetter = static_cast<char>(upper);
  return kOk;
}

int32_t Model::End(int slot) {
  ProcessModel &p = Slots[slot];
  if (p.Role == ProcessRole::None) return kNotStarted;
  SharedRecord *r = p.Record != kNoNames ? &Records[p.Record] : nullptr;

  if (p.Role == ProcessRole::Joined) {
    if (r && r->UserCount > 0) --r->UserCount;
    --p.JoinedShares;
    if (p.JoinedShares == 0) {
      if (p.OwnCopy >= 0) {
        p.Role = ProcessRole::Owner;
      } else {
        p.Role = ProcessRole::None;
        p.LocalLetter = 0;
      }
    }
    return kOk;
  }

  if (r && r->UserCount > 1) return kStillInUse;
  int32_t rc = kOk;
  // Removing "0:" removes whatever definition is there; with none it fails.
  if (DeviceDefined())
    DeviceCopy = -1;
  else
    rc = kDeviceFailed;
  ++BackupCompleteCalls;
  EndCopy(p.OwnCopy);
  p.OwnCopy = -1;
  if (r) {
    r->DriveLetter = 0;
    if (r->UserCount > 0) --r->UserCount;
  }
  p.Role = ProcessRole::None;
  p.LocalLetter = 0;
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

uint32_t Model::StaleCount(int names) const {
  uint32_t held = 0;
  for (const ProcessModel &p : Slots) {
    if (!p.Running || !p.Loaded || p.Record != names) continue;
    held += static_cast<uint32_t>(p.JoinedShares) + (p.OwnCopy >= 0 ? 1u : 0u);
  }
  uint32_t count = Records[names].UserCount;
  return count > held ? count - held : 0;
}

void Model::RemoveDevice() { DeviceCopy = -1; }

std::string Model::Describe() const {
  std::string out;
  char line[256];
  static const char *kNames[] = {"local", "global"};
  for (int n = 0; n < kNameSets; ++n) {
    snprintf(line, sizeof line, "  record %-6s: %s count %u letter %d\n", kNames[n],
             SectionExists(n) ? "exists" : "absent", Records[n].UserCount, Records[n].DriveLetter);
    out += line;
  }
  snprintf(line, sizeof line, "  \"0:\": %s (copy %d); live copies %d of %d made\n",
           DeviceDefined() ? "defined" : "free", DeviceCopy, LiveCopies(), CopiesMade());
  out += line;
  for (int i = 0; i < Processes(); ++i) {
    const ProcessModel &p = Slots[i];
    snprintf(line, sizeof line,
             "  slot %d: %s%s init=%d mutex=%d record=%d role=%s letter=%d joined=%d own=%d "
             "leaked=%d/%d left=%d\n",
             i, p.Running ? "running" : "stopped", p.Loaded ? " loaded" : "", p.Initialised ? 1 : 0,
             p.Mutex, p.Record, RoleName(p.Role), p.LocalLetter, p.JoinedShares, p.OwnCopy,
             p.LeakedObjects[0], p.LeakedObjects[1], static_cast<int>(p.LeftCopies.size()));
    out += line;
  }
  return out;
}

}  // namespace stress
