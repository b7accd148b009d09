#include "stress_runner.h"

#include <windows.h>
#include <stdio.h>

#include <deque>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "fakevss_control.h"
#include "holder_view.h"
#include "host_process.h"
#include "logon_sessions.h"
#include "model.h"
#include "test_helpers.h"

namespace stress {

namespace {

using vsstest::HostProcess;

const DWORD kExitTimeoutMs = 30000;
const size_t kHistoryLines = 40;
const int kLogClearInterval = 250;  // keeps the stand-in's log from filling up

const int32_t kInvalidModes[] = {3, -1, 7, 100, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u)};
// Bytes VSS_Start must refuse: around the letter ranges, digits, and bytes
// that are letters in some code pages but not in the ASCII rule.
const uint8_t kBadLetters[] = {0, ' ', '0', '9', '@', '[', '`', '{', 0x80, 0xC3, 0xE3, 0xFF};

std::string Str(long long value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string LetterWord(uint8_t letter) { return "#" + Str(letter); }

std::string Hex(unsigned long value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// The cause GetLastError() gives after a failure with a fixed one (vssshare.h),
// as vsshost's "error" shows it; empty for causes that come from a call.
std::string FixedCause(int32_t rc) {
  unsigned long cause = 0;
  switch (rc) {
    case -1: cause = 87; break;     // ERROR_INVALID_PARAMETER
    case -2: cause = 108; break;    // ERROR_DRIVE_LOCKED
    case -4: cause = 1168; break;   // ERROR_NOT_FOUND
    case -5: cause = 170; break;    // ERROR_BUSY
    case -107: cause = 1067; break; // ERROR_PROCESS_ABORTED
    default: return std::string();
  }
  return Hex(cause);
}

// The target of an operator's foreign "0:": no shadow copy's device.
const wchar_t kForeignTarget[] = L"\\Device\\SomethingElse";

std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }
std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// The model's namespaces as the seam names them.
int SessionOf(int ns) { return ns == kGlobalNamespace ? vsstest::kSystemSession : ns; }
const char *NamespaceName(int ns) { return ns == kGlobalNamespace ? "global" : ns == 1 ? "session 1" : "session 2"; }

std::wstring CopyDevice(int copy) { return L"\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(copy + 1); }

std::string ExpectedDevice(int device) {
  if (device == kForeignDevice) return Narrow(kForeignTarget);
  if (device < 0) return std::string();
  return Narrow(CopyDevice(device));
}

// Whether the kernel says a copy's device exists, asked as the library
// asks it (an open with no access; only "not found" says it is gone).
std::string DeviceAsTheKernelSays(int copy) {
  std::wstring path = L"\\\\?\\GLOBALROOT" + CopyDevice(copy);
  HANDLE device = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
  if (device != INVALID_HANDLE_VALUE) {
    CloseHandle(device);
    return "exists";
  }
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? "gone" : "open failed " + Str(error);
}

class Runner {
 public:
  explicit Runner(const StressOptions &options)
      : Options(options),
        // The stand-in keeps its counts in a section of its own and never
        // learns that a process died: a copy whose requester object was not
        // released stays counted live (nothing any process can end).
        World(options.Processes, CopyAtProcessEnd::StillLive),
        Hosts(options.Processes),
        Rng(options.Seed) {}

  StressSummary Run() {
    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    FakeVss_Reset();
    // A former test in this prefix may have left "0:" defined: the model
    // starts with it free.
    if (!vsstest::RemoveStrayExposureDevice()) Diverge("\"0:\" could not be cleared before the run");
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) Launch(slot);
    CheckWorld();
    while (!Diverged && Summary.OpsDone < Options.Ops) {
      Step();
      if (!Diverged) CheckWorld();
      ++Summary.OpsDone;
      if (Summary.OpsDone % kLogClearInterval == 0) FakeVss_ClearLog();
    }
    if (!Diverged) WindDown();
    for (int ns = 0; ns < kNamespaces; ++ns) Summary.LeftoversAtEnd += World.LeftoverIn(ns) ? 1 : 0;
    const RepairCounts &repairs = World.Repairs();
    Summary.HoldersRetired = repairs.HoldersRetired;
    Summary.OwnersRetired = repairs.OwnersRetired;
    Summary.CopiesLost = repairs.CopiesLost;
    Summary.LostCopiesCleared = repairs.LostCopiesCleared;
    Summary.DecidedAgain = repairs.DecidedAgain;
    for (int ns = 0; ns < kNamespaces; ++ns) Summary.OwnDefined[ns] = repairs.OwnDefined[ns];
    Summary.Leftovers = World.Leftovers();
    Summary.Operators = World.Operators();
    Summary.CopiesMade = World.CopiesMade();
    Summary.CopiesLeftLive = World.LiveCopies();
    for (size_t i = 0; i < Hosts.size(); ++i) Hosts[i].reset();
    // What the run leaves is the next start's to meet; the next test in
    // this prefix is not a process of this run, and starts without it.
    vsstest::RemoveStrayExposureDevice();
    QueryPerformanceCounter(&end);
    Summary.Seconds = static_cast<double>(end.QuadPart - begin.QuadPart) / frequency.QuadPart;
    Summary.Agreed = !Diverged;
    return Summary;
  }

 private:
  uint32_t Roll(uint32_t n) { return static_cast<uint32_t>(Rng() % n); }
  bool Chance(int percent) { return Roll(100) < static_cast<uint32_t>(percent); }

  void Step() {
    int slot = static_cast<int>(Roll(Options.Processes));
    const ProcessModel &p = World.Process(slot);
    if (!p.Running) {
      ++Summary.Restarts;
      Launch(slot);
      return;
    }
    if (!p.Loaded) {
      uint32_t r = Roll(100);
      if (r < 80) Load(slot);
      else if (r < 92) Exit(slot);
      else Kill(slot);
      return;
    }
    if (!p.Initialised) {
      // A host may start before its init (a share of its own, counted in no
      // record), then init and end it: often enough that such shares meet
      // records, and rarely where "0:" is seen taken already.
      uint32_t r = Roll(100);
      if (r < 25 && p.Shares == 0 && (World.DeviceSeenFrom(p.Namespace) == kDeviceFree || Chance(10))) {
        ++Summary.StartsBeforeInit;
        Start(slot, RandomLetter(), false);
        return;
      }
      if (r < 90) {
        Init(slot, FirstInitMode());
        return;
      }
    }
    uint32_t r = Roll(1000);
    if (r < 220) {
      // A process without a record defines "0:" at every start; where "0:"
      // is taken that fails, which is kept to a few cases.
      if (p.Record == kNoNames && World.DeviceSeenFrom(p.Namespace) != kDeviceFree && !Chance(10)) Status(slot);
      else Start(slot, RandomLetter(), Chance(2));
    } else if (r < 560) {
      End(slot);
    } else if (r < 680) {
      Status(slot);
    } else if (r < 720) {
      Unload(slot);
    } else if (r < 740) {
      Exit(slot);
    } else if (r < 770) {
      // Kills are what the repairs are for: often enough that owners and
      // users die with others still counted, and that a repair often finds
      // more than one of them dead.
      Kill(slot);
    } else if (r < 790) {
      Init(slot, RepeatInitMode(slot));
    } else if (r < 850) {
      // What an operator may do to "0:", now and then: remove it, whatever
      // it names (a live owner's end then fails to remove it: -106; its
      // readers read whatever is left; a later start meets whatever is
      // left), or define a foreign one where a process of that namespace
      // sees none (every start there then meets it: -106), and remove that
      // again later. The test removes nothing else: what the library leaves
      // is the library's to take back.
      // An operator's tool runs in a namespace as the seam's rules have it:
      // a user's defines only where "0:" is free, a LocalSystem one pushes
      // its mapping over the global list (the mappings below come back
      // when it is taken out again).
      int ns = static_cast<int>(Roll(kNamespaces));
      int foreign = ForeignNamespace();
      if (r < 800 && World.DeviceDefined(ns))
        RemoveDevice(ns);
      else if (r < 806 && foreign < 0 && (ns == kGlobalNamespace || World.DeviceSeenFrom(ns) == kDeviceFree))
        DefineForeignDevice(ns);
      else if (r < 830 && foreign >= 0)
        RemoveForeignDevice(foreign);
      else
        StartVolumeInUse(slot);
    } else if (r < 900) {
      // A record that counts only processes that are gone, and that no start
      // would repair, stays so until every process lets go of it.
      Model::Stuck global = World.RecordStuck(kGlobalNames), local = World.RecordStuck(kLocalNames);
      if (global != Model::Stuck::No || local != Model::Stuck::No) {
        Recover();
      } else {
        StartVolumeInUse(slot);
      }
    } else {
      StartVolumeInUse(slot);
    }
  }

  // Starts of the volume in use, so that joins and their ends are common,
  // and so that a dead owner's copy is found by a start that would join it.
  void StartVolumeInUse(int slot) {
    const ProcessModel &p = World.Process(slot);
    const SharedRecord record = World.RecordOf(p.Record != kNoNames ? p.Record : kGlobalNames);
    Start(slot, record.DriveLetter != 0 ? record.DriveLetter : 'C', false);
  }

  int32_t FirstInitMode() {
    uint32_t r = Roll(100);
    if (r < 70) return 1;
    if (r < 85) return 2;
    if (r < 93) return 0;
    return kInvalidModes[Roll(sizeof kInvalidModes / sizeof kInvalidModes[0])];
  }

  // A second init leaks the first one's handles, so it is kept rare, and only
  // where the model knows what it leaves.
  int32_t RepeatInitMode(int slot) {
    int32_t mode = FirstInitMode();
    if (!World.InitIsKnown(slot, mode)) mode = kInvalidModes[Roll(sizeof kInvalidModes / sizeof kInvalidModes[0])];
    return mode;
  }

  uint8_t RandomLetter() {
    uint32_t r = Roll(100);
    if (r < 40) return 'C';
    if (r < 65) return 'D';
    if (r < 90) return 'c';
    return kBadLetters[Roll(sizeof kBadLetters / sizeof kBadLetters[0])];
  }

  // --- operations ---------------------------------------------------------

  // Each host runs in one of two logon sessions or as LocalSystem, read
  // from its environment: the seam (no faults armed) gives its library XP's
  // DOS device namespaces.
  void Launch(int slot) {
    int ns = static_cast<int>(Roll(kNamespaces));
    const char *session = ns == kGlobalNamespace ? "system" : ns == 1 ? "1" : "2";
    SetEnvironmentVariableA(vsstest::kLogonSessionVariable, session);
    Hosts[slot].reset(new HostProcess());
    SetEnvironmentVariableA(vsstest::kLogonSessionVariable, NULL);
    World.Launch(slot, Hosts[slot]->Pid(), ns);
    Call(slot, "load", "ok");
  }

  void Load(int slot) {
    World.Load(slot);
    Call(slot, "load", "ok");
  }

  void Unload(int slot) {
    ++Summary.Unloads;
    World.Unload(slot);
    Call(slot, "unload", "ok");
  }

  void Exit(int slot) {
    World.Exit(slot);
    Hosts[slot]->Send("exit 0");
    DWORD code = Hosts[slot]->WaitExit(kExitTimeoutMs);
    Note(slot, "exit 0", "exit code " + Str(code));
    Expect("exit code", Str(code), "0");
    Hosts[slot].reset();
  }

  void Kill(int slot) {
    ++Summary.Kills;
    World.Kill(slot);
    Hosts[slot]->Kill();
    DWORD code = Hosts[slot]->WaitExit(kExitTimeoutMs);
    Note(slot, "kill", "exit code " + Str(code));
    Expect("exit code after kill", Str(code), "9");
    Hosts[slot].reset();
  }

  void Init(int slot, int32_t mode) {
    int32_t rc = World.Init(slot, mode);
    Call(slot, "init " + Str(mode), Str(rc));
  }

  int32_t Start(int slot, uint8_t letter, bool nullPath) {
    const ProcessModel &p = World.Process(slot);
    int sharesBefore = p.Shares;
    int32_t rc = World.Start(slot, letter, nullPath);
    if (nullPath) {
      Call(slot, "start-null " + LetterWord(letter), Str(rc));
      CheckCause(slot, rc);
      return rc;
    }
    Call(slot, "start " + LetterWord(letter), Str(rc) + (rc == 0 ? " 0:" : " -"));
    CheckCause(slot, rc);
    const ProcessModel &after = World.Process(slot);
    if (rc == 0 && after.Role == ProcessRole::Joined && after.Shares > sharesBefore) {
      ++Summary.Joins;
      if (after.Record != kNoNames && World.HeldByDead(after.Record) > 0) ++Summary.JoinsBesideDead;
    } else if (rc == 0) {
      ++Summary.Starts;
    } else if (rc == -2) {
      ++Summary.Refusals;
    } else if (rc == -106) {
      // What was in the way says which: a copy that exists, anything else.
      uint32_t cause = World.DeviceFailureCause();
      if (cause == 2404) ++Summary.InWayLiveCopy;
      else if (cause == 183) ++Summary.InWayOther;
      else if (cause == 5) ++Summary.InWayDeadGlobal;
      else ++Summary.Unverified;
      Call(slot, "error", Hex(cause));
    } else if (rc == -107) {
      ++Summary.LostAtStart;
    }
    return rc;
  }

  int32_t End(int slot) {
    bool owner = World.Process(slot).Role == ProcessRole::Owner;
    int32_t rc = World.End(slot);
    Call(slot, "end", Str(rc));
    CheckCause(slot, rc);
    // An end that could not remove "0:" (an owner's whose "0:" names
    // something else, or is gone) says why: ERROR_FILE_NOT_FOUND.
    if (rc == -106) Call(slot, "error", Hex(World.DeviceFailureCause()));
    if (rc == -5) ++Summary.StillInUse;
    else if (owner) ++Summary.Teardowns;
    if (rc == -107) ++Summary.LostAtEnd;
    return rc;
  }

  // A repair runs before the result is decided; the cause is still the
  // result's own.
  void CheckCause(int slot, int32_t rc) {
    std::string cause = FixedCause(rc);
    if (!cause.empty()) Call(slot, "error", cause);
  }

  void Status(int slot) {
    StatusReport s = World.Status(slot);
    Call(slot, "status", "0 " + Str(static_cast<uint8_t>(s.Letter)) + " " + Str(s.Count));
  }

  int ForeignNamespace() const {
    for (int ns = 0; ns < kNamespaces; ++ns)
      if (World.HasForeign(ns)) return ns;
    return -1;
  }

  // The operator's doings go through the seam's operator tools, so that
  // the lists of mappings stay XP's (a change made in Wine's names behind
  // the seam would reset a list to Wine's one mapping).
  void Operator(const std::string &what, DWORD error) {
    std::string got = error == 0 ? "ok" : "failed " + Str(error);
    Note(-1, what, got);
    Expect(what, got, "ok");
  }

  // An operator removes the current "0:" in a namespace, whatever it names.
  void RemoveDevice(int ns) {
    std::wstring target = Widen(ExpectedDevice(World.Device(ns)));
    World.RemoveDevice(ns);
    Operator(std::string("operator removes \"0:\" in ") + NamespaceName(ns),
             vsstest::RemoveExposureMapping(SessionOf(ns), target));
  }

  // Another program's "0:": it keeps every copy from being exposed or
  // joined there through a definition of its own until it is removed, and
  // nothing of the library may take it away. Pushed over the global list,
  // it covers what every process that resolves there read.
  void DefineForeignDevice(int ns) {
    World.DefineForeignDevice(ns);
    Operator(std::string("operator defines \"0:\" in ") + NamespaceName(ns),
             vsstest::PushExposureMapping(SessionOf(ns), kForeignTarget));
  }

  void RemoveForeignDevice(int ns) {
    World.RemoveForeignDevice(ns);
    Operator(std::string("operator removes the foreign \"0:\" in ") + NamespaceName(ns),
             vsstest::RemoveExposureMapping(SessionOf(ns), kForeignTarget));
  }

  // How hosts recover from a record that no repair can put right: every
  // process closes the objects (unloads the library; one whose earlier init
  // leaked handles has to end), so that the section is made anew, zeroed.
  void Recover() {
    ++Summary.Recoveries;
    Note(-1, "recover", "every process lets go of the coordination objects");
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) {
      const ProcessModel &p = World.Process(slot);
      if (!p.Running) continue;
      if (p.LeakedObjects[kLocalNames] + p.LeakedObjects[kGlobalNames] > 0)
        Exit(slot);
      else if (p.Loaded)
        Unload(slot);
    }
  }

  // After the last operation: every running process gives back what it
  // holds, then a start of each volume still counted in use repairs what the
  // dead left; after that no record may count anybody.
  void WindDown() {
    Note(-1, "wind-down", "every process gives back all its shares");
    // Joined shares first, then the owners, again while anyone's end was
    // refused and another end got through since.
    for (bool progress = true; progress && !Diverged;) {
      progress = false;
      for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) {
        while (!Diverged && Loaded(slot) && World.Process(slot).Role == ProcessRole::Joined) {
          End(slot);
          progress = true;
        }
      }
      for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) {
        if (Loaded(slot) && World.Process(slot).Role == ProcessRole::Owner && End(slot) != -5) progress = true;
      }
    }
    // An owner still refused (counts that no entry explains hold it back),
    // or shares left by an unload that stopped at a refused end: only the
    // process's end gives them back.
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) {
      const ProcessModel &p = World.Process(slot);
      if (p.Running && (p.Role != ProcessRole::None || World.HoldsLeftShares(slot))) Exit(slot);
    }
    if (!Diverged) CheckWorld();
    for (int names = 0; names < kNameSets && !Diverged; ++names) {
      if (!World.SectionExists(names) || World.RecordOf(names).UserCount == 0) continue;
      int slot = HostWithRecord(names);
      if (Diverged) break;
      uint8_t letter = World.RecordOf(names).DriveLetter;
      if (Start(slot, letter != 0 ? letter : 'C', false) == 0) End(slot);
      if (!Diverged) CheckWorld();
    }
    // Nothing of a process that has ended may be left in an entry; what no
    // entry explains is never taken back, and the model knows how much that is.
    static const char *kNames[] = {"local", "global"};
    for (int names = 0; names < kNameSets && !Diverged; ++names) {
      vsstest::SharedRecordView seen = vsstest::ReadSharedRecord(names == kGlobalNames);
      if (!seen.Present) continue;
      std::string holders = recovery::HoldersText(names == kGlobalNames);
      uint32_t live = World.HeldByLive(names), unexplained = World.Unexplained(names);
      Summary.LeftUnexplained += static_cast<int>(unexplained);
      // Every process has let go, so no entry may be left: a dead holder's
      // is taken back by the start above, and nothing else keeps one.
      bool noEntry = true;
      for (const recovery::Holder &h : recovery::ReadHolders(names == kGlobalNames))
        if (h.ProcessId != 0) noEntry = false;
      if (seen.Count != live + unexplained || live != 0 || !noEntry)
        Diverge(std::string("after the wind-down the ") + kNames[names] + " record counts " + Str(seen.Count) +
                " users (live processes hold " + Str(live) + ", no entry explains " + Str(unexplained) +
                ") and its holder entries are \"" + holders +
                "\": shares of processes that have ended were not taken back");
    }
  }

  bool Loaded(int slot) const { return World.Process(slot).Running && World.Process(slot).Loaded; }

  // A process that has the record of `names` and holds nothing; one is made
  // so when there is none (a repeated init of a process that holds nothing
  // has a known outcome).
  int HostWithRecord(int names) {
    for (int slot = 0; slot < Options.Processes; ++slot) {
      const ProcessModel &p = World.Process(slot);
      if (Loaded(slot) && p.Record == names && p.Holders == names && p.Role == ProcessRole::None) return slot;
    }
    int slot = 0;
    if (!World.Process(slot).Running) Launch(slot);
    if (!World.Process(slot).Loaded) Load(slot);
    Init(slot, names == kGlobalNames ? 1 : 0);
    return slot;
  }

  // --- checks -------------------------------------------------------------

  void Call(int slot, const std::string &command, const std::string &expected) {
    if (Diverged) return;
    std::string reply = Hosts[slot]->Call(command);
    Note(slot, command, reply);
    Expect("reply to \"" + command + "\" in slot " + Str(slot), reply, expected);
  }

  void CheckWorld() {
    static const char *kNames[] = {"local", "global"};
    for (int names = 0; names < kNameSets && !Diverged; ++names) {
      vsstest::SharedRecordView seen = vsstest::ReadSharedRecord(names == kGlobalNames);
      std::string got = seen.Present ? Str(seen.Count) + " " + Str(seen.Letter) : "absent";
      SharedRecord r = World.RecordOf(names);
      std::string want = World.SectionExists(names) ? Str(r.UserCount) + " " + Str(r.DriveLetter) : "absent";
      Expect(std::string(kNames[names]) + " record", got, want);
      // Who holds the shares, as the next repair will judge them; between
      // operations no entry may show an update in flight or a definition
      // of "0:" under way.
      Expect(std::string(kNames[names]) + " holder entries", recovery::HoldersText(names == kGlobalNames),
             World.HoldersText(names));
      // Every share the record counts is one an entry holds or one no
      // entry explains (taken without an entry, or left by one that went).
      if (seen.Present && !Diverged) {
        uint32_t inEntries = 0;
        for (const recovery::Holder &h : recovery::ReadHolders(names == kGlobalNames))
          if (h.ProcessId != 0) inEntries += h.Shares;
        uint32_t without = World.CountedWithoutEntry(names);
        Expect(std::string(kNames[names]) + " count against the entries' shares (" + Str(inEntries) +
                   ") and the counts no entry explains (" + Str(without) + ")",
               Str(seen.Count), Str(inEntries + without));
      }
    }
    for (int ns = 0; ns < kNamespaces && !Diverged; ++ns) {
      // Every mapping of the namespace's list, the current one first; and
      // Wine's name shows the current one.
      std::string got, want;
      for (const std::wstring &mapping : vsstest::ExposureMappingsIn(SessionOf(ns)))
        got += (got.empty() ? "" : " ") + Narrow(mapping);
      for (const Mapping &mapping : World.Mappings(ns))
        want += (want.empty() ? "" : " ") + ExpectedDevice(mapping.Target);
      Expect(std::string("mappings of \"0:\" in ") + NamespaceName(ns), got.empty() ? "none" : got,
             want.empty() ? "none" : want);
      Expect(std::string("\"0:\" in ") + NamespaceName(ns), Narrow(vsstest::SessionExposureDevice(SessionOf(ns))),
             ExpectedDevice(World.Device(ns)));
      // Whether the copy each names still has its device is the kernel's to
      // say: the model's view of which copies live is checked with it.
      for (const Mapping &mapping : World.Mappings(ns)) {
        int device = mapping.Target;
        if (device >= 0 && !Diverged)
          Expect("the device of copy " + Str(device + 1) + " (\"0:\" in " + NamespaceName(ns) + ")",
                 DeviceAsTheKernelSays(device), World.DeviceExists(device) ? "exists" : "gone");
      }
    }
    // Every live host that holds a share of a copy whose device exists reads
    // under "0:" what its namespace resolves it to, and that is its copy
    // unless an operator removed or covered what it read through since its
    // latest start that looked at "0:": mappings are removed only by their
    // maker or once their copy's device is gone.
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) {
      if (!World.HoldsShareOfLiveCopy(slot)) continue;
      const ProcessModel &p = World.Process(slot);
      int copy = World.CopyHeld(slot);
      int seen = World.DeviceSeenFrom(p.Namespace);
      std::string expected = ExpectedDevice(seen);
      Call(slot, "query", expected.empty() ? "none" : expected);
      if (Diverged || seen == copy || p.ReadingDisturbed) continue;
      Diverge("slot " + Str(slot) + " holds a share of copy " + Str(copy + 1) + " but \"0:\" in " +
              NamespaceName(p.Namespace) + " names " + (expected.empty() ? "nothing" : expected) +
              ", and no operator touched what it read through: the library took its mapping away");
    }
    if (Diverged) return;
    FakeVssCounters c;
    FakeVss_GetCounters(&c);
    std::string got = "made " + Str(c.SnapshotsMade) + " live " + Str(c.SnapshotsLive) + " requesters " +
                      Str(c.ComponentsCreated) + "/" + Str(c.ComponentsLive) + " async live " +
                      Str(c.AsyncLive) + " completions " + Str(c.BackupCompleteCalls);
    // Every requester object of the random mix makes its copy (no faults), so
    // live requesters and live copies are the same number.
    std::string want = "made " + Str(World.CopiesMade()) + " live " + Str(World.LiveCopies()) + " requesters " +
                       Str(World.CopiesMade()) + "/" + Str(World.LiveCopies()) + " async live 0 completions " +
                       Str(World.BackupCompletes());
    Expect("stand-in counters", got, want);
  }

  void Note(int slot, const std::string &command, const std::string &reply) {
    std::string line = "op " + Str(Summary.OpsDone) + (slot >= 0 ? " slot " + Str(slot) : std::string(" test")) +
                       ": " + command + " -> " + reply;
    History.push_back(line);
    if (History.size() > kHistoryLines) History.pop_front();
  }

  void Expect(const std::string &what, const std::string &got, const std::string &want) {
    if (Diverged || got == want) return;
    Diverge(what + ": got \"" + got + "\", the model expects \"" + want + "\"");
  }

  void Diverge(const std::string &what) {
    Diverged = true;
    std::string text = "divergence at op " + Str(Summary.OpsDone) + " (seed " + Str(Options.Seed) + "): " + what +
                       "\nrecent operations:\n";
    for (const std::string &line : History) text += "  " + line + "\n";
    text += "model after the operation:\n" + World.Describe();
    std::vector<std::string> log = FakeVss_LogLinesWithPid();
    text += "stand-in log, last lines:\n";
    for (size_t i = log.size() > 30 ? log.size() - 30 : 0; i < log.size(); ++i) text += "  " + log[i] + "\n";
    Summary.Divergence = text;
  }

  StressOptions Options;
  Model World;
  std::vector<std::unique_ptr<HostProcess>> Hosts;
  std::mt19937 Rng;
  StressSummary Summary;
  std::deque<std::string> History;
  bool Diverged = false;
};

}  // namespace

StressSummary RunStress(const StressOptions &options) {
  Runner runner(options);
  return runner.Run();
}

std::string SummaryLine(const StressOptions &options, const StressSummary &s) {
  char line[2048];
  double rate = s.Seconds > 0 ? s.OpsDone / s.Seconds : 0;
  const LeftoverCounts &l = s.Leftovers;
  const OperatorCounts &o = s.Operators;
  snprintf(line, sizeof line,
           "stress %s: processes %d, ops %d, seed %u, elapsed %.1f s, %.0f ops/s "
           "(starts %d, joins %d of which %d beside dead holders, refused %d, \"0:\" in the way %d (a live copy %d, "
           "a dead copy's global one %d, anything else %d, unverified %d), copy lost %d at start and %d at end, "
           "teardowns %d, still-in-use %d, unloads %d, kills %d, restarts %d; repairs %d: dead holders %d, dead "
           "owners %d of which %d with users left, lost copies cleared %d, refused joins decided again %d; "
           "recoveries %d, copies made %d, left counted live %d, left counted with no entry %d; starts before init "
           "%d, own \"0:\" defined: session 1 %d, session 2 %d, global %d; ended copies' \"0:\" %d, taken back at a "
           "start %d and at an end %d, met by a user and left for LocalSystem %d (starts refused by them %d), "
           "removed by an operator %d, left at the end %d; operator: \"0:\" removed %d, foreign \"0:\" defined %d "
           "(pushed over global mappings %d) and removed %d)",
           s.Agreed ? "agreed" : "DIVERGED", options.Processes, s.OpsDone, options.Seed, s.Seconds, rate, s.Starts,
           s.Joins, s.JoinsBesideDead, s.Refusals, s.InWayLiveCopy + s.InWayDeadGlobal + s.InWayOther + s.Unverified,
           s.InWayLiveCopy, s.InWayDeadGlobal, s.InWayOther, s.Unverified, s.LostAtStart, s.LostAtEnd, s.Teardowns,
           s.StillInUse, s.Unloads, s.Kills, s.Restarts, s.HoldersRetired + s.OwnersRetired + s.LostCopiesCleared,
           s.HoldersRetired, s.OwnersRetired, s.CopiesLost, s.LostCopiesCleared, s.DecidedAgain, s.Recoveries,
           s.CopiesMade, s.CopiesLeftLive, s.LeftUnexplained, s.StartsBeforeInit, s.OwnDefined[1], s.OwnDefined[2],
           s.OwnDefined[0], l.Ended, l.TakenAtStart, l.TakenAtEnd, l.LeftForSystem, l.StartsBlocked,
           l.RemovedByOperator, s.LeftoversAtEnd, o.Removed, o.ForeignDefined, o.ForeignPushed, o.ForeignRemoved);
  return line;
}

}  // namespace stress
