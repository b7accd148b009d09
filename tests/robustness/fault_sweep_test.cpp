// Every call the library makes into the platform, failed in turn: for each
// failable import F and n = 1, 2, ... the nth call of F along a whole path
// fails, until F is no longer called n times on that path. The path is the
// life of one process P (this test process, the library loaded with the
// import-table hooks) beside a second process H (vsshost.exe) that shares
// the copy: load, VSS_Init, VSS_Start, VSS_Status, the other process joining
// or owning, VSS_End, unload. The calls into the stand-in service are failed
// the same way, step by step and in every way a step can fail.
//
// After every step of every run:
//   - the result is one the function documents;
//   - another thread can take the coordination mutex at once;
//   - the shared record counts exactly the shares that the processes holding
//     a view of it were granted (and not given back), and names the volume
//     while that count is not 0;
//   - P's VSS_Status agrees with the record, or with its own share without one;
//   - the stand-in holds exactly one requester object and one shadow copy per
//     process that owns a copy, and no async object;
//   - "0:" is defined while some process owns a copy.
// After the run: nothing P took through the platform is left (except what a
// failed release could not give back), the named objects are gone, the
// stand-in holds nothing, "0:" is undefined. A run whose fault did not fire
// must give exactly the results of the run without a fault, and so must the
// runs of faults the library is meant to absorb. Where a fault decides the
// result of the step it hit, the table in ExpectedAtHit says what it is.
//
// A failed release (CloseHandle, UnmapViewOfFile, HeapFree, ReleaseMutex)
// cannot be undone by the library; the test gives the resource back itself
// so that the next run starts clean, after checking that exactly that
// resource was left.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakevss_control.h"
#include "host_process.h"
#include "platform_faults.h"
#include "robust_support.h"
#include "test_helpers.h"
#include "vssshare.h"

namespace {

using robust::Str;
using vsstest::CallRecord;
using vsstest::HostProcess;
using vsstest::Records;
using vsstest::VssShareLibrary;

// ---- The paths ----

struct Variant {
  const char *Name;
  int Mode;    // P's VSS_Init mode
  bool Joins;  // P joins H's copy; otherwise P owns and H joins
};

const Variant kVariants[] = {
    {"owner-local", VSSSHARE_MODE_LOCAL, false},
    {"owner-global", VSSSHARE_MODE_GLOBAL, false},
    {"owner-open-global", VSSSHARE_MODE_OPEN_GLOBAL, false},
    {"joiner-local", VSSSHARE_MODE_LOCAL, true},
    {"joiner-open-global", VSSSHARE_MODE_OPEN_GLOBAL, true},
};

// ---- Faults ----

struct Fault {
  enum Source { kNone, kPlatform, kService } From;
  std::string Function;  // kPlatform: the import
  DWORD LastError;       // kPlatform
  int Step;              // kService: FakeVssStep
  int Kind;              // kService: FakeVssFaultKind
  long Value;            // kService
  int Nth;

  std::string Name() const {
    char text[160];
    if (From == kPlatform)
      snprintf(text, sizeof text, "%s call %d (error %lu)", Function.c_str(), Nth, LastError);
    else if (From == kService)
      snprintf(text, sizeof text, "service step %d kind %d value 0x%08lX call %d", Step, Kind,
               static_cast<unsigned long>(Value), Nth);
    else
      snprintf(text, sizeof text, "no fault");
    return text;
  }
};

Fault NoFault() { return Fault{Fault::kNone, "", 0, 0, 0, 0, 0}; }

Fault PlatformFault(const std::string &function, DWORD lastError, int nth) {
  return Fault{Fault::kPlatform, function, lastError, 0, 0, 0, nth};
}

Fault ServiceFault(int step, int kind, long value, int nth) {
  return Fault{Fault::kService, "", 0, step, kind, value, nth};
}

// What the stand-in's log calls each step.
const char *const kStepMethods[FAKEVSS_STEP_COUNT] = {
    "CreateVssBackupComponents", ".InitializeForBackup", ".SetBackupState", ".GatherWriterMetadata",
    ".StartSnapshotSet",        ".AddToSnapshotSet",    ".PrepareForBackup", ".DoSnapshotSet",
    ".GetSnapshotProperties",   ".BackupComplete"};

int ServiceCalls(int step) {
  const std::string method = kStepMethods[step];
  int calls = 0;
  for (const std::string &line : FakeVss_LogLines()) {
    size_t at = line.find(method);
    if (at == std::string::npos) continue;
    size_t after = at + method.size();
    if (step == FAKEVSS_STEP_CREATE ? at == 0 : after < line.size() && (line[after] == '(' || line[after] == ' '))
      ++calls;
  }
  return calls;
}

// Faults the library absorbs: the results of every step are those of a run
// without a fault. A failed release leaves its resource behind (the library
// cannot do more than ignore it); COM's set-up results are ignored by design
// and the stand-in does not need COM; GetLastError is made to say only what
// cannot be told from the truth (ErrorsFor). Without a proof of life (no
// random number, no event) a process keeps no holder entry and counts
// itself in directly; a look at another's proof that fails proves nothing,
// so its holder counts as alive. The C runtime's own imports
// have no result the library passes on; they are called only while the DLL
// attaches, before the hooks are in its import table, so no run reaches them.
// A copy's use (or read) that P's join could not make: the join is refused,
// since a user that its copy's owner cannot see could lose the copy under
// it. The slot's proof of life is the other event a start makes; without
// it the start goes on without a slot. An owner without its copy's use
// goes on too: its end asks for the use by name.
bool FaultedACopysUse(const Fault &fault, bool joins) {
  if (!joins || fault.From != Fault::kPlatform || fault.Function != "CreateEventA") return false;
  for (const CallRecord &r : Records("CreateEventA"))
    if (r.Faulted) return r.Name.find("VSSUse04.") != std::string::npos || r.Name.find("VSSRead04.") != std::string::npos;
  return false;
}

bool AbsorbedFault(const Fault &fault, bool joins) {
  if (FaultedACopysUse(fault, joins)) return false;
  static const std::set<std::string> absorbed = {
      "CloseHandle",   "UnmapViewOfFile", "HeapFree",     "ReleaseMutex", "CoInitializeEx",
      "CoInitializeSecurity", "FreeLibrary", "GetModuleHandleA", "GetProcAddress", "LoadLibraryA",
      "TlsGetValue",   "VirtualProtect",  "VirtualQuery", "GetLastError", "CreateEventA", "OpenEventA",
      "SystemFunction036"};
  return fault.From == Fault::kPlatform && absorbed.count(fault.Function) != 0;
}

// An owner's last end asks the kernel whether any slot of the holder table is
// held, whatever the table says. A look at a slot's proof of life that fails
// otherwise than with "no such object" (or whose error is made to read as
// something else) proves nothing, so the slot counts as held: the end it hit
// may be refused, as an end while others use the copy is, and the next one
// (the unload's here) ends the copy.
std::vector<std::string> RefusedByALook(std::vector<std::string> results, const Fault &fault,
                                         const std::string &hitStep) {
  bool look = fault.From == Fault::kPlatform && (fault.Function == "OpenEventA" || fault.Function == "GetLastError");
  if (!look || hitStep.compare(1, 5, ".end#") != 0) return results;
  for (std::string &result : results)
    if (result == hitStep + " 0") result = hitStep + " -5";
  return results;
}

// The result of the step a fault hit, where the fault decides it; empty
// where it does not (the checks after each step still apply).
std::string ExpectedAtHit(const Fault &fault, const std::string &step, bool joins) {
  bool start = step == "P.start" || step == "H.start";
  bool end = step.compare(1, 4, ".end") == 0;
  if (fault.From == Fault::kPlatform) {
    const std::string &f = fault.Function;
    if (f == "WaitForSingleObject" && start) return "-103 -";
    if (f == "WaitForSingleObject" && end) return "-103";
    if ((f == "DefineDosDeviceW" || FaultedACopysUse(fault, joins)) && start) return "-106 -";
    if (f == "DefineDosDeviceW" && end) return "-106";
    if ((f == "HeapAlloc" || f == "RtlGetVersion" || f == "IsWow64Process") && start) return "-101 -";
    return "";
  }
  if (fault.From != Fault::kService) return "";
  // Only a negative status is a failure: a pending or cancelled operation
  // is not an error of the operation itself.
  bool harmless = fault.Kind == FAKEVSS_FAULT_STATUS &&
                  (fault.Value == FAKEVSS_S_ASYNC_PENDING || fault.Value == FAKEVSS_S_ASYNC_CANCELLED);
  if (fault.Step == FAKEVSS_STEP_BACKUP_COMPLETE) {
    if (end) return harmless ? "0" : "-102";
    return "";
  }
  if (!start) return "";
  // The library goes on after an unfinished preparation or snapshot, and the
  // service then refuses the step that needs it (WentOn checks the going on).
  if (harmless && fault.Step == FAKEVSS_STEP_GATHER_WRITER_METADATA) return "0 0:";
  return "-101 -";
}

// The cause GetLastError() gives after a failed start or end, as "0x%08lX";
// empty where the step's result does not fix it. Codes of the library's own
// rules are the same wherever they come from; the others are those of the
// failure the fault made, and only at the step it hit.
std::string Hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

std::string ExpectedCause(const Fault &fault, const std::string &result, bool atHit, bool joins) {
  int32_t rc = atoi(result.c_str());
  switch (rc) {
    case VSSSHARE_E_BAD_ARGUMENT: return Hex(VSSSHARE_CAUSE_BAD_ARGUMENT);
    case VSSSHARE_E_OTHER_VOLUME_IN_USE: return Hex(VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE);
    case VSSSHARE_E_NOT_STARTED: return Hex(VSSSHARE_CAUSE_NOT_STARTED);
    case VSSSHARE_E_STILL_IN_USE: return Hex(VSSSHARE_CAUSE_STILL_IN_USE);
    default: break;
  }
  if (!atHit || rc == VSSSHARE_OK) return "";
  if (fault.From == Fault::kPlatform) {
    const std::string &f = fault.Function;
    if (f == "WaitForSingleObject" || f == "DefineDosDeviceW" || f == "IsWow64Process" || FaultedACopysUse(fault, joins))
      return Hex(fault.LastError);
    if (f == "HeapAlloc") return Hex(VSSSHARE_CAUSE_NO_MEMORY);
    if (f == "RtlGetVersion") return Hex(VSSSHARE_CAUSE_UNSUPPORTED_EDITION);
    return "";
  }
  if (fault.From != Fault::kService) return "";
  if (fault.Kind == FAKEVSS_FAULT_NULL_OBJECT) return Hex(VSSSHARE_CAUSE_NO_OBJECT);
  // A pending or cancelled status is no failure: the step the service then
  // refuses gives the cause.
  if (fault.Kind == FAKEVSS_FAULT_STATUS && fault.Value == FAKEVSS_S_ASYNC_PENDING) return "";
  if (fault.Kind == FAKEVSS_FAULT_STATUS && fault.Value == FAKEVSS_S_ASYNC_CANCELLED) return "";
  return Hex(static_cast<DWORD>(fault.Value));
}

// For a pending or cancelled status of an operation: the requester object
// whose nth call of `step` it was went on to the next step of the conversation.
bool WentOn(int step, int nth) {
  const char *next = step == FAKEVSS_STEP_GATHER_WRITER_METADATA ? ".StartSnapshotSet"
                     : step == FAKEVSS_STEP_PREPARE_FOR_BACKUP   ? ".DoSnapshotSet"
                     : step == FAKEVSS_STEP_DO_SNAPSHOT_SET      ? ".GetSnapshotProperties"
                                                                 : NULL;
  if (next == NULL) return true;
  std::vector<std::string> lines = FakeVss_LogLines();
  int seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t dot = lines[i].find('.');
    if (dot == std::string::npos || lines[i].compare(dot, strlen(kStepMethods[step]), kStepMethods[step]) != 0)
      continue;
    if (++seen != nth) continue;
    std::string object = lines[i].substr(0, dot);
    for (size_t j = i + 1; j < lines.size(); ++j)
      if (lines[j].compare(0, object.size() + strlen(next), object + next) == 0) return true;
    return false;
  }
  return false;
}

// ---- One run ----

struct Party {
  bool Loaded = false;
  bool HasRecord = false;  // maps the record of the variant's name
  int Shares = 0;          // counted into the record (when it has one) and not given back
  bool OwnsCopy = false;   // holds a shadow copy it made
};

const DWORD kHostReplyMs = 20000;  // guards against a hang only

class PathRun {
 public:
  PathRun(const Variant &variant, const Fault &fault, HostProcess *host)
      : V(variant), F(fault), H(host), Global(variant.Mode != VSSSHARE_MODE_LOCAL) {}

  void Go();

  std::vector<std::string> Results;  // "<step> <result>"
  bool Fired = false;
  std::string HitStep;
  bool HitMark = false;  // the fault hit a call on the mark beside "0:", not on "0:"
  bool Stuck = false;  // a share was left counted by an unload whose end could not be made
  Party P, Q;          // Q is the host

 private:
  // Steps of P (in this process) and H (the host).
  void PLoad();
  void PInit();
  void PStart();
  void PStatus();
  void PEnd();
  void PUnload();
  void HLoad(int mode);
  void HStart();
  void HEnd();
  void HUnload();

  // `cause` is what GetLastError() gave straight after a failed start or end.
  void Record(const std::string &step, const std::string &result, const std::string &cause = "");
  void AfterStep(const std::string &step, const std::string &result);
  void CheckInitEffects();
  std::string ObjectHit() const;
  int CountOfHoldersCalls() const;
  void RepairSwallowedMutexReleases();
  void FinalChecks();
  int FaultCalls() const;
  long SnapshotsMade() const;
  long BackupCompleteCalls() const;
  vsstest::SharedRecordView NamedRecord() const { return vsstest::ReadSharedRecord(Global); }

  const Variant &V;
  const Fault &F;
  HostProcess *H;
  bool Global;
  VssShareLibrary Library;
  bool PEverLoaded = false;
  bool PHasMutex = false;
  bool PHasHolders = false;
  int Ends = 0, HostEnds = 0;
  size_t MutexReleasesSeen = 0;
  bool RemoveFailed = false;  // a removal of "0:" failed: the definition stays
};

// The mark beside "0:" only helps a later start take back a dead process's
// "0:": a call on it that fails changes no result.
bool FaultHitTheMark() {
  for (const char *function : {"DefineDosDeviceW", "QueryDosDeviceW"})
    for (const CallRecord &r : Records(function))
      if (r.Faulted && r.DeviceName != L"0:") return true;
  return false;
}

int PathRun::FaultCalls() const {
  if (F.From == Fault::kPlatform) return PEverLoaded ? vsstest::CallCount(F.Function.c_str()) : 0;
  if (F.From == Fault::kService) return ServiceCalls(F.Step);
  return 0;
}

long PathRun::SnapshotsMade() const {
  FakeVssCounters c;
  FakeVss_GetCounters(&c);
  return c.SnapshotsMade;
}

long PathRun::BackupCompleteCalls() const {
  FakeVssCounters c;
  FakeVss_GetCounters(&c);
  return c.BackupCompleteCalls;
}

void PathRun::Record(const std::string &step, const std::string &result, const std::string &cause) {
  Results.push_back(step + " " + result);
  bool hit = false;
  if (!Fired && F.From != Fault::kNone && FaultCalls() >= F.Nth) {
    Fired = hit = true;
    HitStep = step;
    HitMark = FaultHitTheMark();
    std::string expected = HitMark ? "" : ExpectedAtHit(F, step.substr(0, step.find('#')), V.Joins);
    if (!expected.empty()) EXPECT_EQ(expected, result) << "the step the fault hit: " << step;
  }
  if (!cause.empty()) {
    std::string expected = ExpectedCause(F, result, hit, V.Joins);
    if (!expected.empty()) EXPECT_EQ(expected, cause) << "the cause of " << step << " -> " << result;
  }
  AfterStep(step, result);
}

// The mutex is released by the thread that owns it: a release the fault
// swallowed is made here, on this thread, which is the one that called.
// Through a handle of its own, because the library may have closed its
// handle since (a release that failed at unload).
void PathRun::RepairSwallowedMutexReleases() {
  std::vector<CallRecord> releases = Records("ReleaseMutex");
  for (size_t i = MutexReleasesSeen; i < releases.size(); ++i) {
    if (!releases[i].Faulted) continue;
    HANDLE mutex = OpenMutexA(MUTEX_MODIFY_STATE, FALSE, Global ? "Global\\VSSMutex04" : "VSSMutex04");
    if (mutex == NULL) continue;  // gone with its last handle: nobody waits on it
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  MutexReleasesSeen = releases.size();
}

void PathRun::AfterStep(const std::string &step, const std::string &result) {
  SCOPED_TRACE("after " + step + " -> " + result);
  if (PEverLoaded) RepairSwallowedMutexReleases();
  EXPECT_TRUE(robust::MutexFree(Global)) << "the coordination mutex is left held";

  vsstest::SharedRecordView record = NamedRecord();
  uint32_t counted = (P.HasRecord ? P.Shares : 0) + (Q.HasRecord ? Q.Shares : 0);
  if (record.Present) {
    EXPECT_EQ(counted, record.Count) << "P holds " << P.Shares << " (record: " << P.HasRecord << "), H holds "
                                     << Q.Shares << " (record: " << Q.HasRecord << ")";
    if (record.Count != 0) EXPECT_EQ('C', record.Letter);
  } else {
    EXPECT_FALSE((P.Loaded && P.HasRecord) || (Q.Loaded && Q.HasRecord)) << "a mapped record is gone";
  }

  if (P.Loaded) {
    char letter = 'x';
    int32_t count = -7;
    EXPECT_EQ(VSSSHARE_OK, Library.Status(&letter, &count));
    if (P.HasRecord) {
      EXPECT_EQ(record.Letter, static_cast<uint8_t>(letter));
      EXPECT_EQ(static_cast<int32_t>(record.Count), count);
    } else {
      EXPECT_EQ(P.Shares > 0 ? 'C' : 0, letter);
      EXPECT_EQ(P.Shares > 0 ? 1 : 0, count);
    }
  }

  int owners = (P.OwnsCopy ? 1 : 0) + (Q.OwnsCopy ? 1 : 0);
  robust::LiveObjects live = robust::ServiceLive();
  EXPECT_EQ(owners, live.Components) << robust::Describe(live);
  EXPECT_EQ(owners, live.Snapshots) << robust::Describe(live);
  EXPECT_EQ(0, live.Async) << robust::Describe(live);
  if (owners > 0)
    EXPECT_NE("", robust::Device()) << "a copy is owned but not exposed";
  else if (!RemoveFailed)
    EXPECT_EQ("", robust::Device()) << "no copy is owned, yet \"0:\" is defined";
}

void PathRun::PLoad() {
  PEverLoaded = true;
  P.Loaded = Library.Load();
  if (!P.Loaded) {
    ADD_FAILURE() << "the library does not load";
    return;
  }
  Record("P.load", "ok");
}

// The name of the section a handle of P's came from, "" when unknown.
std::string SectionNamed(DWORD handle) {
  for (const char *function : {"CreateFileMappingA", "OpenFileMappingA"})
    for (const CallRecord &r : Records(function))
      if (!r.Faulted && r.Result == handle) return r.Name;
  return "";
}

bool IsHolders(const std::string &name) { return name.find(".Holders") != std::string::npos; }

// The objects P has after its init decide how the rest goes; where the fault
// hit the init, they must be the ones the failure leaves.
void PathRun::PInit() {
  int32_t rc = Library.Init(V.Mode);
  for (const char *open : {"CreateMutexA", "OpenMutexA"})
    for (const CallRecord &r : Records(open))
      if (!r.Faulted && r.Result != 0) PHasMutex = true;
  for (const CallRecord &r : Records("MapViewOfFile")) {
    if (r.Faulted || r.Result == 0) continue;
    if (IsHolders(SectionNamed(r.Args[0])))
      PHasHolders = true;
    else
      P.HasRecord = true;
  }
  Record("P.init", Str(rc));
  if (HitStep == "P.init") {
    SCOPED_TRACE("init effects");
    CheckInitEffects();
  }
}

// Which of P's objects the fault took: "mutex", "record", "holders" (the
// holder entries beside the record), or "" when it took none.
std::string PathRun::ObjectHit() const {
  const std::string &f = F.Function;
  if (f == "CreateMutexA" || f == "OpenMutexA") return "mutex";
  if (f == "CreateFileMappingA" || f == "OpenFileMappingA") {
    for (const CallRecord &r : Records(f.c_str()))
      if (r.Faulted) return IsHolders(r.Name) ? "holders" : "record";
  }
  if (f == "MapViewOfFile") {
    for (const CallRecord &r : Records("MapViewOfFile"))
      if (r.Faulted) return IsHolders(SectionNamed(r.Args[0])) ? "holders" : "record";
  }
  if (f == "GetLastError" || f == "CloseHandle") return "";
  // An access list that could not be made: that object's create is not
  // called at all. Opening makes none.
  if (vsstest::CallCount("CreateMutexA") == 0) return "mutex";
  bool recordCreated = false;
  for (const CallRecord &r : Records("CreateFileMappingA")) recordCreated = recordCreated || !IsHolders(r.Name);
  return recordCreated ? "holders" : "record";
}

void PathRun::CheckInitEffects() {
  const std::string &f = F.Function;
  const std::string hit = ObjectHit();
  // In the joiner paths H made the objects before P's init.
  bool existed = V.Joins || V.Mode == VSSSHARE_MODE_OPEN_GLOBAL;
  bool deniedCreate = (f == "CreateMutexA" || f == "CreateFileMappingA") && F.LastError == ERROR_ACCESS_DENIED;
  if (deniedCreate) {
    // Made by another account: opened with the rights that use needs.
    std::vector<CallRecord> opens = Records(f == "CreateMutexA" ? "OpenMutexA" : "OpenFileMappingA");
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ(f == "CreateMutexA" ? static_cast<DWORD>(SYNCHRONIZE | MUTEX_MODIFY_STATE)
                                  : static_cast<DWORD>(FILE_MAP_WRITE),
              opens[0].Args[0]);
  } else if (f == "CreateMutexA" || f == "CreateFileMappingA") {
    EXPECT_EQ(0, vsstest::CallCount(f == "CreateMutexA" ? "OpenMutexA" : "OpenFileMappingA"));
  }
  bool descriptorStep = f != "CreateMutexA" && f != "OpenMutexA" && f != "CreateFileMappingA" &&
                        f != "OpenFileMappingA" && f != "MapViewOfFile" && f != "GetLastError" && f != "CloseHandle";
  if (descriptorStep) ASSERT_NE(VSSSHARE_MODE_OPEN_GLOBAL, V.Mode) << "opening makes no access list";
  // A failed map closes the section handle with it (the balance at the end
  // shows it); the former (here: no) record stays.
  bool lostForGood = !(deniedCreate && existed);
  EXPECT_EQ(!(hit == "mutex" && lostForGood), PHasMutex);
  EXPECT_EQ(!(hit == "record" && lostForGood), P.HasRecord);
  // The holder entries are had only beside both of the others.
  EXPECT_EQ(PHasMutex && P.HasRecord && !(hit == "holders" && lostForGood), PHasHolders);
  if (!PHasMutex || !P.HasRecord) EXPECT_EQ(0, CountOfHoldersCalls()) << "holder entries sought without both";
}

int PathRun::CountOfHoldersCalls() const {
  int calls = 0;
  for (const char *function : {"CreateFileMappingA", "OpenFileMappingA"})
    for (const CallRecord &r : Records(function)) calls += IsHolders(r.Name) ? 1 : 0;
  return calls;
}

std::string PathText(const wchar_t *path, int chars) {
  std::string text;
  if (path[0] == 0xFFFF) return "-";
  for (int i = 0; i < chars && path[i] != 0 && path[i] != 0xFFFF; ++i) text += static_cast<char>(path[i]);
  for (int i = VSSSHARE_DEVICE_PATH_CHARS; i < chars; ++i)
    if (path[i] != 0xFFFF) return text + " overrun";
  return text;
}

void PathRun::PStart() {
  wchar_t path[16];
  std::fill(path, path + 16, static_cast<wchar_t>(0xFFFF));
  long made = SnapshotsMade(), completions = BackupCompleteCalls();
  int32_t rc = Library.Start('C', path);
  DWORD cause = GetLastError();
  bool madeCopy = SnapshotsMade() > made;
  if (rc == VSSSHARE_OK) {
    ++P.Shares;
    if (madeCopy) P.OwnsCopy = true;
  }
  {
    SCOPED_TRACE("P.start -> " + Str(rc));
    EXPECT_TRUE(rc == 0 || rc == -101 || rc == -103 || rc == -106);
    // A failed start reports no completion (nothing was backed up), also
    // for a copy that was made but could not be exposed.
    if (rc != VSSSHARE_OK) EXPECT_EQ(completions, BackupCompleteCalls());
    if (rc == VSSSHARE_E_DEVICE_FAILED && P.HasRecord)
      EXPECT_EQ('C', NamedRecord().Letter) << "the letter stays set";
  }
  Record("P.start", Str(rc) + " " + PathText(path, 16), rc != VSSSHARE_OK ? Hex(cause) : "");
}

void PathRun::PStatus() {
  char letter = 'x';
  int32_t count = -7;
  int32_t rc = Library.Status(&letter, &count);
  Record("P.status", Str(rc) + " " + Str(static_cast<uint8_t>(letter)) + " " + Str(count));
}

// The share an end gives back, by its result.
void GiveBack(Party *party, int32_t rc) {
  bool carriedOut = rc == VSSSHARE_OK || rc == VSSSHARE_E_COMPLETION_FAILED || rc == VSSSHARE_E_DEVICE_FAILED;
  if (rc == VSSSHARE_E_NOT_STARTED) EXPECT_EQ(0, party->Shares) << "-4 while holding a share";
  if (!carriedOut) return;
  EXPECT_GT(party->Shares, 0) << "an end carried out with nothing held";
  if (party->Shares > 0 && --party->Shares == 0) party->OwnsCopy = false;
}

void PathRun::PEnd() {
  int32_t rc = Library.End();
  DWORD cause = GetLastError();
  {
    SCOPED_TRACE("P.end -> " + Str(rc));
    EXPECT_TRUE(rc == 0 || rc == -4 || rc == -5 || rc == -102 || rc == -103 || rc == -106);
    if (rc == VSSSHARE_E_STILL_IN_USE) EXPECT_TRUE(P.OwnsCopy);
    if (rc == VSSSHARE_E_DEVICE_FAILED && P.OwnsCopy) RemoveFailed = true;
    GiveBack(&P, rc);
  }
  Record("P.end#" + Str(++Ends), Str(rc), rc != VSSSHARE_OK ? Hex(cause) : "");
}

// The unload ends what P still holds, unless that end is refused: an owner
// with other users (-5), or a lock that cannot be had (-103), which leaves
// the share counted for good.
void PathRun::PUnload() {
  int waitsBefore = vsstest::CallCount("WaitForSingleObject");
  // Refused while H uses P's copy, whatever the record counts.
  bool refused = P.OwnsCopy && Q.Shares > 0;
  bool ok = Library.Unload();
  EXPECT_TRUE(ok) << "the module stays mapped";
  P.Loaded = false;
  if (P.Shares > 0) {
    bool lockFailed = false;
    std::vector<CallRecord> waits = Records("WaitForSingleObject");
    for (size_t i = waitsBefore; i < waits.size(); ++i) lockFailed = lockFailed || waits[i].Faulted;
    if (lockFailed || refused) {
      Stuck = true;
    } else {
      // A removal of "0:" that failed here leaves its definition, as in VSS_End.
      for (const CallRecord &r : Records("DefineDosDeviceW"))
        if (r.Faulted && (r.Args[0] & DDD_REMOVE_DEFINITION)) RemoveFailed = true;
      P.Shares = 0;
      P.OwnsCopy = false;
    }
  }
  // Without the library P maps nothing; a stuck share stays in the record
  // only as long as somebody else keeps it.
  if (!Stuck) P.HasRecord = false;
  Record("P.unload", ok ? "ok" : "mapped");
}

void PathRun::HLoad(int mode) {
  std::string loaded = H->Call("load");
  EXPECT_EQ("ok", loaded);
  Q.Loaded = loaded == "ok";
  std::string rc = H->Call("init " + Str(mode));
  EXPECT_EQ("0", rc);
  Q.HasRecord = true;  // nothing fails in H: it has both objects
  Record("H.init", rc);
}

void PathRun::HStart() {
  long made = SnapshotsMade();
  std::string reply = H->Call("start C");
  bool madeCopy = SnapshotsMade() > made;
  if (reply.compare(0, 2, "0 ") == 0) {
    ++Q.Shares;
    if (madeCopy) Q.OwnsCopy = true;
  } else {
    EXPECT_TRUE(reply == "-101 -" || reply == "-103 -" || reply == "-106 -") << "H.start -> " << reply;
  }
  Record("H.start", reply, reply.compare(0, 2, "0 ") != 0 ? H->Call("error") : "");
}

void PathRun::HEnd() {
  std::string reply = H->Call("end");
  int32_t rc = atoi(reply.c_str());
  EXPECT_TRUE(reply == "0" || reply == "-4" || reply == "-5" || reply == "-102" || reply == "-106")
      << "H.end -> " << reply;
  if (rc == VSSSHARE_E_DEVICE_FAILED && Q.OwnsCopy) RemoveFailed = true;
  GiveBack(&Q, rc);
  Record("H.end#" + Str(++HostEnds), reply, rc != VSSSHARE_OK ? H->Call("error") : "");
}

void PathRun::HUnload() {
  bool refused = Q.OwnsCopy && P.Shares > 0;
  std::string reply = H->Call("unload");
  EXPECT_EQ("ok", reply);
  Q.Loaded = false;
  if (!refused) {
    Q.Shares = 0;
    Q.OwnsCopy = false;
  }
  Q.HasRecord = false;
  Record("H.unload", reply);
}

void PathRun::FinalChecks() {
  SCOPED_TRACE("after the run");
  // What a failed release kept is all that may be left; give it back.
  vsstest::ResourceBalance expected = {0, 0, 0, 0, 0};
  std::vector<HANDLE> handles;
  std::vector<void *> views, blocks;
  // A HeapFree fails also when the heap handle it was given is null (a failed
  // GetProcessHeap): the same release that cannot be made.
  // A close that failed and was tried again with success left nothing.
  std::vector<CallRecord> closes = Records("CloseHandle");
  for (const CallRecord &r : closes) {
    if (r.Result != 0) continue;
    bool closedLater = false;
    for (const CallRecord &again : closes)
      closedLater = closedLater || (again.Result != 0 && again.Args[0] == r.Args[0] && again.Sequence > r.Sequence);
    if (!closedLater) handles.push_back(reinterpret_cast<HANDLE>(r.Args[0]));
  }
  for (const CallRecord &r : Records("UnmapViewOfFile"))
    if (r.Result == 0) views.push_back(reinterpret_cast<void *>(r.Args[0]));
  for (const CallRecord &r : Records("HeapFree"))
    if (r.Result == 0) blocks.push_back(reinterpret_cast<void *>(r.Args[2]));
  // A share left counted at unload keeps P's proof of life open for as long
  // as P runs, so that nobody takes P for dead and its share for free; so
  // does a "0:" that could not be removed, whose mark names that proof.
  if (Stuck || RemoveFailed)
    for (HANDLE proof : vsstest::ProofsLeftOpen()) handles.push_back(proof);
  expected.Handles = static_cast<int>(handles.size());
  expected.Views = static_cast<int>(views.size());
  expected.HeapBlocks = static_cast<int>(blocks.size());
  vsstest::ResourceBalance left = vsstest::Balance();
  EXPECT_EQ(expected.Handles, left.Handles);
  EXPECT_EQ(expected.Views, left.Views);
  EXPECT_EQ(expected.HeapBlocks, left.HeapBlocks);
  EXPECT_EQ(0, left.ComInits);
  EXPECT_EQ(0, left.UnknownReleases);
  if (!PHasMutex) EXPECT_EQ(0, vsstest::CallCount("WaitForSingleObject")) << "a wait without a mutex";
  for (HANDLE handle : handles) CloseHandle(handle);
  for (void *view : views) UnmapViewOfFile(view);
  for (void *block : blocks) HeapFree(GetProcessHeap(), 0, block);

  EXPECT_FALSE(robust::MutexExists(Global)) << "a handle to the mutex is kept";
  EXPECT_FALSE(robust::SectionExists(Global)) << "a handle to the section is kept";
  robust::LiveObjects live = robust::ServiceLive();
  long stuckCopies = Q.OwnsCopy ? 1 : 0;  // an owner whose end was refused for a stuck share
  EXPECT_EQ(stuckCopies, live.Snapshots) << robust::Describe(live);
  EXPECT_EQ(stuckCopies, live.Components) << robust::Describe(live);
  if (stuckCopies == 0 && !RemoveFailed) EXPECT_EQ("", robust::Device());
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  EXPECT_EQ(counters.PropertiesFilled, counters.PropertiesFreed) << "snapshot properties not freed";
}

void PathRun::Go() {
  if (F.From == Fault::kPlatform) ASSERT_TRUE(vsstest::ArmFault(F.Function.c_str(), F.Nth, false, F.LastError));
  if (F.From == Fault::kService) ASSERT_EQ(0, FakeVss_SetFaultAt(F.Step, F.Kind, F.Value, F.Nth, FAKEVSS_ONCE));
  if (V.Joins) {
    HLoad(V.Mode == VSSSHARE_MODE_OPEN_GLOBAL ? VSSSHARE_MODE_GLOBAL : V.Mode);
    HStart();
    PLoad();
    if (!P.Loaded) return;
    PInit();
    PStart();
    PStatus();
    HEnd();
    PUnload();
    HEnd();
    HUnload();
  } else {
    if (V.Mode == VSSSHARE_MODE_OPEN_GLOBAL) HLoad(VSSSHARE_MODE_GLOBAL);
    PLoad();
    if (!P.Loaded) return;
    PInit();
    PStart();
    PStatus();
    if (V.Mode != VSSSHARE_MODE_OPEN_GLOBAL) HLoad(V.Mode);
    HStart();
    PEnd();
    HEnd();
    PEnd();
    PUnload();
    HUnload();
  }
  FinalChecks();
}

// ---- The sweep ----

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += "  " + line + "\n";
  return text;
}

class FaultSweep : public testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    vsstest::EmulateDeviceStacking(true);
    Host.reset(NewHost());
  }
  void TearDown() override {
    vsstest::ClearFaults();
    vsstest::EmulateDeviceStacking(false);
    Host.reset();
    vsstest::RemoveStrayExposureDevice();
    FakeVss_Reset();
  }

  // Made while P has nothing open: the host inherits the inheritable handles
  // the library makes, which would keep the named objects alive.
  static HostProcess *NewHost() {
    HostProcess *host = new HostProcess;
    host->SetReplyTimeout(kHostReplyMs);
    EXPECT_EQ("ok", host->Call("stack-devices 1"));
    return host;
  }

  // One run on a clean slate. A host that stopped answering is replaced.
  std::unique_ptr<PathRun> RunOnce(const Fault &fault) {
    vsstest::ClearFaults();
    FakeVss_Reset();
    EXPECT_TRUE(vsstest::RemoveStrayExposureDevice());
    if (!Host->Running()) Host.reset(NewHost());
    std::unique_ptr<PathRun> run(new PathRun(GetParam(), fault, Host.get()));
    {
      SCOPED_TRACE(std::string(GetParam().Name) + ", " + fault.Name());
      run->Go();
    }
    vsstest::ClearFaults();
    // A run cut short leaves the host's library loaded.
    if (run->Q.Loaded && Host->Running()) Host->Call("unload");
    // A host whose unload kept its copy (its end refused for a share left
    // stuck) goes on holding that copy and its use for as long as it runs:
    // the next run gets a new host, as it would a new process. The stand-in
    // names the next run's copies as it named these.
    if (run->Q.OwnsCopy) Host.reset(NewHost());
    ++Runs;
    return run;
  }

  // Fails the nth call for n = 1, 2, ... until the fault no longer fires.
  // Returns how many times it fired.
  int Sweep(Fault fault, const std::vector<std::string> &baseline) {
    int fired = 0;
    for (fault.Nth = 1;; ++fault.Nth) {
      std::unique_ptr<PathRun> run = RunOnce(fault);
      if (!run->Fired) {
        EXPECT_EQ(Joined(baseline), Joined(run->Results))
            << GetParam().Name << ", " << fault.Name() << ": a fault that never fired changed the results";
        break;
      }
      ++fired;
      if ((AbsorbedFault(fault, GetParam().Joins) || run->HitMark) && Joined(run->Results) != Joined(baseline))
        EXPECT_EQ(Joined(RefusedByALook(baseline, fault, run->HitStep)), Joined(run->Results))
            << GetParam().Name << ", " << fault.Name() << " (hit " << run->HitStep << ") should change nothing";
      if (fault.From == Fault::kPlatform && fault.Function == "CoInitializeEx") {
        EXPECT_EQ(0, vsstest::CallCount("CoInitializeSecurity")) << "security set without COM";
        EXPECT_EQ(0, vsstest::CallCount("CoUninitialize")) << "COM was never initialised";
      }
      if (fault.From == Fault::kPlatform && fault.Function == "CoInitializeSecurity")
        EXPECT_EQ(1, vsstest::CallCount("CoUninitialize"));
      if (fault.From == Fault::kService && fault.Kind == FAKEVSS_FAULT_STATUS &&
          (fault.Value == FAKEVSS_S_ASYNC_PENDING || fault.Value == FAKEVSS_S_ASYNC_CANCELLED))
        EXPECT_TRUE(WentOn(fault.Step, fault.Nth)) << fault.Name() << ": the conversation stopped at a status "
                                                      "that is no failure";
      if (testing::Test::HasFatalFailure() || fault.Nth > 500) break;
    }
    return fired;
  }

  std::unique_ptr<HostProcess> Host;
  int Runs = 0;
};

// The values a fault sets as the last error: a plain failure, and for the
// creates also the one that means "made by another account".
std::vector<DWORD> ErrorsFor(const std::string &function) {
  if (function == "CreateMutexA" || function == "CreateFileMappingA")
    return {ERROR_NOT_ENOUGH_MEMORY, ERROR_ACCESS_DENIED};
  // GetLastError cannot fail; made to say "already exists" after the create
  // of a new section, it says what nobody can tell from the truth there,
  // because the system hands out new sections zero-filled.
  if (function == "GetLastError") return {ERROR_ALREADY_EXISTS};
  return {ERROR_NOT_ENOUGH_MEMORY};
}

// Functions the hooks can fail: every import the support library can fail.
bool CanFail(const std::string &function) {
  bool can = vsstest::ArmFault(function.c_str(), 1, false, 0);
  vsstest::ClearFaults();
  return can;
}

TEST_P(FaultSweep, EveryPlatformCallFailedInTurn) {
  auto begin = std::chrono::steady_clock::now();
  std::unique_ptr<PathRun> clean = RunOnce(NoFault());
  ASSERT_FALSE(HasFailure()) << "the path fails without a fault:\n" << Joined(clean->Results);
  std::vector<std::string> baseline = clean->Results;

  std::vector<std::string> functions = vsstest::HookedFunctions();
  std::sort(functions.begin(), functions.end());
  std::string summary;
  for (const std::string &function : functions) {
    if (!CanFail(function)) continue;
    for (DWORD error : ErrorsFor(function)) {
      int fired = Sweep(PlatformFault(function, error, 1), baseline);
      if (fired > 0) summary += " " + function + "(" + Str(error) + ")x" + Str(fired);
    }
    vsstest::ClearFaults();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("[ sweep    ] %s: %d runs in %.1f s; failed:%s\n", GetParam().Name, Runs, seconds, summary.c_str());
}

TEST_P(FaultSweep, EveryServiceStepFailedInTurn) {
  auto begin = std::chrono::steady_clock::now();
  std::unique_ptr<PathRun> clean = RunOnce(NoFault());
  ASSERT_FALSE(HasFailure()) << "the path fails without a fault:\n" << Joined(clean->Results);
  std::vector<std::string> baseline = clean->Results;

  struct Way {
    int Kind;
    long Value;
  };
  const Way ways[] = {
      {FAKEVSS_FAULT_FAIL, static_cast<long>(0x80042302L)},
      {FAKEVSS_FAULT_FAIL_WITH_OUTPUT, static_cast<long>(0x80042302L)},
      {FAKEVSS_FAULT_NULL_OBJECT, 0},
      {FAKEVSS_FAULT_WAIT_FAILS, static_cast<long>(0x80042301L)},
      {FAKEVSS_FAULT_QUERY_STATUS_FAILS, static_cast<long>(0x80042301L)},
      {FAKEVSS_FAULT_STATUS, static_cast<long>(0x80042302L)},
      {FAKEVSS_FAULT_STATUS, FAKEVSS_S_ASYNC_PENDING},
      {FAKEVSS_FAULT_STATUS, FAKEVSS_S_ASYNC_CANCELLED},
  };
  int fired = 0;
  for (int step = 0; step < FAKEVSS_STEP_COUNT; ++step) {
    for (const Way &way : ways) {
      // The stand-in refuses a kind that does not apply to the step.
      FakeVss_Reset();
      if (FakeVss_SetFault(step, way.Kind, way.Value, FAKEVSS_ONCE) != 0) continue;
      fired += Sweep(ServiceFault(step, way.Kind, way.Value, 1), baseline);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("[ sweep    ] %s: %d runs, %d faults fired, in %.1f s\n", GetParam().Name, Runs, fired, seconds);
}

INSTANTIATE_TEST_SUITE_P(Paths, FaultSweep, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant> &info) {
                           std::string name = info.param.Name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
