#include "stress_runner.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <map>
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

// Whether the kernel says a device exists, asked as the library asks it (an
// open with no access; only "not found" says it is gone).
std::string KernelSays(const std::string &path) {
  std::wstring win32 = L"\\\\?\\GLOBALROOT" + Widen(path);
  HANDLE device = CreateFileW(win32.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
  if (device != INVALID_HANDLE_VALUE) {
    CloseHandle(device);
    return "exists";
  }
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? "gone" : "open failed " + Str(error);
}

std::string DeviceAsTheKernelSays(int copy) { return KernelSays(Narrow(CopyDevice(copy))); }

class Runner {
 public:
  explicit Runner(const StressOptions &options)
      : Options(options),
        // The stand-in keeps its counts in a section of its own and never
        // learns that a process died: a copy whose requester object was not
        // released stays counted live (nothing any process can end).
        World(options.Processes, CopyAtProcessEnd::StillLive),
        Hosts(options.Processes),
        Rng(options.Seed),
        Real(options.Processes),
        LastQuery(options.Processes),
        DefinedBy(options.Processes, std::vector<std::multiset<std::string>>(kNamespaces)) {}

  StressSummary Run() {
    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    FakeVss_Reset();
    // A former test in this prefix may have left "0:" defined: the model
    // starts with it free.
    if (!vsstest::RemoveStrayExposureDevice()) Diverge("\"0:\" could not be cleared before the run");
    for (int ns = 0; ns < kNamespaces; ++ns) LastLists[ns] = RealList(ns);
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) Launch(slot);
    CheckWorld();
    while (!Diverged && Summary.OpsDone < Options.Ops) {
      for (std::string &reply : LastQuery) reply.clear();
      // Now and then a hostile writer goes to work for a while, as any
      // account that shares the copy can; no phase begins too near the end,
      // so that every one ends before the wind-down.
      if (!Hostile && Options.Hostile && Options.Ops - Summary.OpsDone > kHostileOps + 10 && Roll(1000) < 5)
        BeginHostile();
      if (Hostile && SingleWrite) {
        // One forged write, then the writer stops.
        for (int tries = 0; tries < 50 && !SingleWritten; ++tries) {
          int before = Summary.HostileWrites;
          HostileWrite();
          SingleWritten = Summary.HostileWrites > before;
        }
      } else if (Hostile && Roll(100) < 60) {
        HostileWrite();
      }
      if (!Diverged) Step();
      if (!Diverged && !Hostile) CheckWorld();
      if (!Diverged) CheckReadings();
      ++Summary.OpsDone;
      if (Hostile && !Diverged && --HostileOpsLeft == 0) EndHostile();
      if (Summary.OpsDone % kLogClearInterval == 0) FakeVss_ClearLog();
    }
    if (!Diverged && Hostile) EndHostile();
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
  // What hosts observe, whatever the sections say (CheckReadings): per
  // host, the copies it holds shares of, the latest last.
  struct Reading {
    int Shares = 0;       // starts that returned 0 with this copy, less ends carried out
    std::string Device;   // the copy's device it reads under "0:"
    int Names = kNoNames;  // the record it was counted in when it began to read it
    uint8_t Letter = 0;    // the volume, when it made the copy it reads
    bool Disturbed = false;  // an operator removed or covered what it read through
  };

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
      if (Hostile) {
        HostileOperator(slot, ns, r);
        return;
      }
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
      if (!Hostile && (global != Model::Stuck::No || local != Model::Stuck::No)) {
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
  // where the model knows what it leaves. Often it is under the other names
  // while the process holds shares: its ends then give them back where they
  // were counted, and its next start meets the copy it still holds.
  int32_t RepeatInitMode(int slot) {
    const ProcessModel &p = World.Process(slot);
    int32_t mode = FirstInitMode();
    if (p.Record != kNoNames && Chance(50)) mode = p.Record == kGlobalNames ? 0 : Chance(70) ? 1 : 2;
    if (!World.InitIsKnown(slot, mode)) mode = kInvalidModes[Roll(sizeof kInvalidModes / sizeof kInvalidModes[0])];
    if (p.Shares > 0 && mode >= 0 && mode <= 2) {
      ++Summary.InitsHoldingShares;
      if (p.Record != (mode == 0 ? kLocalNames : kGlobalNames)) ++Summary.InitsElsewhereHoldingShares;
    }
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
  void Launch(int slot, int chosen = -1) {
    int ns = chosen >= 0 ? chosen : static_cast<int>(Roll(kNamespaces));
    Real[slot].clear();
    DefinedBy[slot].assign(kNamespaces, std::multiset<std::string>());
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
    Real[slot].clear();
    Observe(slot, false);
  }

  void Exit(int slot) {
    World.Exit(slot);
    Hosts[slot]->Send("exit 0");
    DWORD code = Hosts[slot]->WaitExit(kExitTimeoutMs);
    Note(slot, "exit 0", "exit code " + Str(code));
    Expect("exit code", Str(code), "0");
    Hosts[slot].reset();
    Real[slot].clear();
    Observe(slot, false);
  }

  void Kill(int slot) {
    ++Summary.Kills;
    World.Kill(slot);
    // What it defined stays, and is nobody's to remove now but by the device rule.
    DefinedBy[slot].assign(kNamespaces, std::multiset<std::string>());
    Hosts[slot]->Kill();
    DWORD code = Hosts[slot]->WaitExit(kExitTimeoutMs);
    Note(slot, "kill", "exit code " + Str(code));
    Expect("exit code after kill", Str(code), "9");
    Hosts[slot].reset();
    Real[slot].clear();
    Observe(slot, false);
  }

  void Init(int slot, int32_t mode) {
    int32_t rc = World.Init(slot, mode);
    Call(slot, "init " + Str(mode), Str(rc));
  }

  int32_t Start(int slot, uint8_t letter, bool nullPath) {
    const ProcessModel &p = World.Process(slot);
    int sharesBefore = p.Shares;
    long madeBefore = Counters().SnapshotsMade;
    int32_t rc = World.Start(slot, letter, nullPath);
    if (Hostile) return HostileStart(slot, letter, nullPath, madeBefore);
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
    } else if (rc == -5) {
      // Its new copy would have ended the one it holds, which others use.
      ++Summary.StartsBusy;
    } else if (rc == -106) {
      // What was in the way says which: a copy that exists, anything else.
      // A dead copy's global "0:" is no reason: a user's own name
      // overrides it, so nothing left behind needs LocalSystem.
      uint32_t cause = World.DeviceFailureCause();
      if (cause == 2404) ++Summary.InWayLiveCopy;
      else if (cause == 183) ++Summary.InWayOther;
      else if (cause == 5) ++Summary.InWayDeadGlobal;
      else ++Summary.Unverified;
      Call(slot, "error", Hex(cause));
      if (cause == 5) Diverge("slot " + Str(slot) + "'s start was refused over a dead copy's global \"0:\"");
    } else if (rc == -107) {
      ++Summary.LostAtStart;
    }
    if (!Diverged) TrackStart(slot, rc, madeBefore, letter);
    Observe(slot, true);
    return rc;
  }

  int32_t End(int slot) {
    bool owner = World.Process(slot).Role == ProcessRole::Owner;
    int32_t rc = World.End(slot);
    if (Hostile) return HostileEnd(slot);
    Call(slot, "end", Str(rc));
    CheckCause(slot, rc);
    // An end that could not remove "0:" (an owner's whose "0:" names
    // something else, or is gone) says why: ERROR_FILE_NOT_FOUND.
    if (rc == -106) Call(slot, "error", Hex(World.DeviceFailureCause()));
    if (rc == -5) ++Summary.StillInUse;
    else if (owner) ++Summary.Teardowns;
    if (rc == -107) ++Summary.LostAtEnd;
    if (!Diverged) TrackEnd(slot, rc);
    Observe(slot, false);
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
    if (Hostile) {
      // Whatever the record says; the call itself always succeeds.
      std::string reply = Ask(slot, "status");
      if (reply.compare(0, 2, "0 ") != 0) Violation("slot " + Str(slot) + "'s status replied \"" + reply + "\"");
      return;
    }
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
    DisturbRealReaders(ns, false);
    Operator(std::string("operator removes \"0:\" in ") + NamespaceName(ns),
             vsstest::RemoveExposureMapping(SessionOf(ns), target));
    OperatorDid();
  }

  // Another program's "0:": it keeps every copy from being exposed or
  // joined there through a definition of its own until it is removed, and
  // nothing of the library may take it away. Pushed over the global list,
  // it covers what every process that resolves there read.
  void DefineForeignDevice(int ns) {
    World.DefineForeignDevice(ns);
    DisturbRealReaders(ns, true);
    Operator(std::string("operator defines \"0:\" in ") + NamespaceName(ns),
             vsstest::PushExposureMapping(SessionOf(ns), kForeignTarget));
    OperatorDid();
  }

  void RemoveForeignDevice(int ns) {
    World.RemoveForeignDevice(ns);
    Operator(std::string("operator removes the foreign \"0:\" in ") + NamespaceName(ns),
             vsstest::RemoveExposureMapping(SessionOf(ns), kForeignTarget));
    OperatorDid();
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
      // A record left idle under dead holders' entries (a lost copy that
      // nobody used any more) is repaired by the next start as well.
      if (!World.SectionExists(names) || (World.RecordOf(names).UserCount == 0 && World.UncountedInEntries(names) == 0))
        continue;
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

  // --- what hosts observe, whatever the shared sections say ----------------
  //
  // These checks hold in every phase, since they rest on nothing the model
  // predicts: what each host got from its starts and ends, what it reads
  // under "0:", which mappings went and which devices the kernel still has.
  // Outside hostile phases the model predicts all of it exactly as well.

  std::string Ask(int slot, const std::string &command) {
    if (Diverged) return std::string();
    std::string reply = Hosts[slot]->Call(command);
    Note(slot, command, reply);
    if (reply == HostProcess::kTimedOut || reply == HostProcess::kExited)
      Diverge("slot " + Str(slot) + " did not answer \"" + command + "\": " + reply);
    return reply;
  }

  void Violation(const std::string &what) {
    if (!Diverged) Diverge(std::string(Hostile ? "during a hostile phase: " : "") + what);
  }

  static FakeVssCounters Counters() {
    FakeVssCounters c;
    FakeVss_GetCounters(&c);
    return c;
  }

  std::vector<std::string> RealList(int ns) const {
    std::vector<std::string> list;
    for (const std::wstring &mapping : vsstest::ExposureMappingsIn(SessionOf(ns))) list.push_back(Narrow(mapping));
    return list;
  }

  // The namespace whose list a process of `ns` resolves "0:" in, as it stands.
  int RealResolved(int ns) const { return ns != kGlobalNamespace && !RealList(ns).empty() ? ns : kGlobalNamespace; }

  static bool ShadowCopyPath(const std::string &path) {
    static const std::string kPrefix = "\\Device\\HarddiskVolumeShadowCopy";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0 || path.size() == kPrefix.size()) return false;
    for (size_t i = kPrefix.size(); i < path.size(); ++i)
      if (path[i] < '0' || path[i] > '9') return false;
    return true;
  }

  // What changed in the lists of "0:" since the last look, after an action
  // of `slot`: a mapping may go only once the kernel says its copy's device
  // is gone (an owner's last end removes its own and then ends the copy),
  // whoever made it, or at a call of the process that defined it (a
  // joiner's last end removes its own); the operator's are never the
  // library's to remove. Only a start defines, in its own namespace.
  void Observe(int slot, bool mayDefine) {
    for (int ns = 0; ns < kNamespaces && !Diverged; ++ns) {
      std::vector<std::string> now = RealList(ns);
      std::multiset<std::string> before(LastLists[ns].begin(), LastLists[ns].end()), after(now.begin(), now.end());
      std::multiset<std::string> *defined = slot >= 0 ? &DefinedBy[slot][ns] : NULL;
      for (std::multiset<std::string>::const_iterator it = before.begin(); it != before.end();
           it = before.upper_bound(*it)) {
        const std::string &target = *it;
        for (size_t gone = before.count(target) - std::min(before.count(target), after.count(target)); gone > 0;
             --gone) {
          if (ShadowCopyPath(target) && KernelSays(target) == "gone") break;
          if (defined != NULL && defined->count(target) > 0) {
            defined->erase(defined->find(target));
            continue;
          }
          Violation("slot " + Str(slot) + "'s last call removed \"0:\" -> " + target + " in " + NamespaceName(ns) +
                    ", whose device " + (ShadowCopyPath(target) ? "exists" : "is no shadow copy's (an operator's)") +
                    ", and which it did not define");
          break;
        }
      }
      for (std::multiset<std::string>::const_iterator it = after.begin(); it != after.end();
           it = after.upper_bound(*it)) {
        const std::string &target = *it;
        if (after.count(target) <= before.count(target)) continue;
        if (!mayDefine)
          Violation("\"0:\" -> " + target + " appeared in " + NamespaceName(ns) + " at a call of slot " + Str(slot) +
                    " that defines nothing");
        else if (World.Process(slot).Namespace != ns)
          Violation("\"0:\" -> " + target + " appeared in " + NamespaceName(ns) + " at a start of slot " + Str(slot) +
                    ", which defines in " + NamespaceName(World.Process(slot).Namespace));
        else
          for (size_t n = after.count(target) - before.count(target); n > 0; --n) defined->insert(target);
      }
      if (now != LastLists[ns])
        for (std::string &reply : LastQuery) reply.clear();  // what a host read may have changed
      LastLists[ns] = now;
    }
  }

  // An operator's change is the operator's: the lists are taken as they are.
  void OperatorDid() {
    for (std::string &reply : LastQuery) reply.clear();
    for (int ns = 0; ns < kNamespaces; ++ns) LastLists[ns] = RealList(ns);
  }

  // Shares a host holds: starts that returned 0, less ends carried out.
  int SharesHeld(int slot) const {
    int shares = 0;
    for (const Reading &run : Real[slot]) shares += run.Shares;
    return shares;
  }

  // A host that holds shares reads, from the start that gave it its latest
  // share, that share's copy's device; each copy it holds shares of exists
  // until it has given them back: a copy ends only with its maker's last
  // end, refused while any holder lives, or with its maker's process (a
  // lost copy). Its ends give its shares back latest first.
  void TrackStart(int slot, int32_t rc, long madeBefore, uint8_t letter) {
    std::vector<Reading> &held = Real[slot];
    if (rc != 0) return;
    std::string seen = Ask(slot, "query");
    LastQuery[slot] = seen;
    long made = Counters().SnapshotsMade;
    if (made > madeBefore) {
      // It made the copy and has just defined "0:" to it. A process that
      // works alone and starts again replaces its copy, whose shares go
      // with it; the shares of a copy it joined under other names stay,
      // beneath the new copy's.
      std::string device = Narrow(CopyDevice(static_cast<int>(made) - 1));
      if (seen != device)
        Violation("slot " + Str(slot) + " made " + device + " but reads \"0:\" -> " + seen);
      const Maker self = MakerOf(slot);
      std::vector<Reading> kept;
      for (const Reading &run : held) {
        auto maker = Makers.find(run.Device);
        if (maker == Makers.end() || maker->second.Slot != self.Slot || maker->second.Generation != self.Generation)
          kept.push_back(run);
      }
      held = kept;
      Makers[device] = self;
      Reading run;
      run.Shares = 1;
      run.Device = device;
      run.Names = World.Process(slot).Record;
      run.Letter = letter >= 'a' && letter <= 'z' ? static_cast<uint8_t>(letter - 'a' + 'A') : letter;
      held.push_back(run);
      return;
    }
    // A share of a copy that has ended (lost with its maker) reads nothing
    // any more: the next start's copy is what the process reads. So is a
    // copy that another start shows once an operator took what it read
    // away.
    bool fresh = held.empty() || KernelSays(held.back().Device) != "exists";
    bool other = !fresh && seen != held.back().Device;
    if (fresh || (other && held.back().Disturbed && ShadowCopyPath(seen) && KernelSays(seen) == "exists")) {
      if (!ShadowCopyPath(seen) || KernelSays(seen) != "exists")
        Violation("slot " + Str(slot) + "'s start returned 0 but \"0:\" names " + seen +
                  (ShadowCopyPath(seen) ? ", whose device is " + KernelSays(seen) : std::string()));
      Reading run;
      run.Device = seen;
      run.Names = World.Process(slot).Record;
      held.push_back(run);
    } else if (!other) {
      held.back().Disturbed = false;
    } else if (!held.back().Disturbed) {
      Violation("slot " + Str(slot) + " held shares of " + held.back().Device + " and joined again, but reads " +
                seen);
    }
    ++held.back().Shares;
  }

  void TrackEnd(int slot, int32_t rc) {
    std::vector<Reading> &held = Real[slot];
    bool carriedOut = rc == 0 || rc == -102 || rc == -106 || rc == -107;
    if (rc == -4 && SharesHeld(slot) > 0)
      Violation("slot " + Str(slot) + " holds " + Str(SharesHeld(slot)) + " shares but its end says -4");
    if (!carriedOut) return;
    if (held.empty()) {
      Violation("slot " + Str(slot) + " holds no share but its end returned " + Str(rc));
      return;
    }
    if (--held.back().Shares == 0) held.pop_back();
  }

  struct Maker {
    int Slot = -1;
    int Generation = 0;
    int Names = kNoNames;  // the record its copy is counted in
  };
  Maker MakerOf(int slot) const {
    Maker m;
    m.Slot = slot;
    m.Generation = World.Process(slot).Generation;
    m.Names = World.Process(slot).Record;
    return m;
  }

  // After every step: each copy a holder holds shares of still has its
  // device (unless its maker has ended: a lost copy), and the holder reads
  // its latest share's under "0:" (unless an operator removed or covered
  // what it read through).
  void CheckReadings() {
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) {
      if (!Loaded(slot)) continue;
      for (size_t i = 0; i < Real[slot].size() && !Diverged; ++i)
        CheckReading(slot, Real[slot][i], i + 1 == Real[slot].size());
    }
  }

  void CheckReading(int slot, const Reading &h, bool latest) {
    if (KernelSays(h.Device) != "exists") {
      auto maker = Makers.find(h.Device);
      if (maker == Makers.end()) {
        Violation("slot " + Str(slot) + " reads " + h.Device + ", which no start of the walk made");
        return;
      }
      const Maker &m = maker->second;
      const ProcessModel &mp = World.Process(m.Slot);
      if (!mp.Running || mp.Generation != m.Generation) return;  // lost with its maker's process
      // A joiner that defines "0:" itself reads the device path the
      // owner's entry gives, once checked as a live copy of its volume: a
      // forged one may name another record's copy, which ends with that
      // record's users.
      if (Hostile && m.Names != h.Names) {
        if (Misdirected.insert(std::make_pair(World.Process(slot).Generation, h.Device)).second)
          Note(slot, "check", "reads " + h.Device + ", gone: another record's copy (slot " + Str(m.Slot) +
                                  "'s), which a forged device path led it to");
        return;
      }
      Violation("the device of " + h.Device + ", which slot " + Str(slot) + " holds a share of, is gone while " +
                "its maker (slot " + Str(m.Slot) + ") runs");
      return;
    }
    if (!latest || h.Disturbed) return;
    std::string seen = LastQuery[slot].empty() ? Ask(slot, "query") : LastQuery[slot];
    if (!Diverged && seen != h.Device)
      Violation("slot " + Str(slot) + " holds a share of " + h.Device + " but reads \"0:\" -> " + seen +
                ", and no operator touched what it read through: its mapping was taken away");
  }

  // Holders that resolve "0:" in the list of `ns` (or, for a definition
  // there, live in `ns`) read whatever an operator leaves them.
  void DisturbRealReaders(int ns, bool defining) {
    for (int slot = 0; slot < Options.Processes; ++slot) {
      if (!Loaded(slot) || Real[slot].empty()) continue;
      int own = World.Process(slot).Namespace;
      if (RealResolved(own) == ns || (defining && own == ns)) Real[slot].back().Disturbed = true;
    }
  }

  // --- the hostile writer --------------------------------------------------
  //
  // During a hostile phase the test writes the record and the holder tables
  // as a hostile account that shares the copy would (any field, whole
  // entries, garbage) and holds slots' proofs of life of its own, while the
  // hosts go on as before. The library's results then depend on what was
  // written, which the model does not follow: only what a host is promised
  // whatever the sections say is checked (CheckReadings, Observe, and every
  // result and cause one the README gives). At the end the writer stops:
  // it lets go of the events it holds, as its process would by ending,
  // and what it wrote stays. Each namespace's next starts must then get a
  // copy or be refused for a documented reason; and once every host has
  // let go of the objects (a forged count stands until then), the model
  // takes the state as read and exact checking resumes.

  static const int kHostileOps = 60;

  void BeginHostile() {
    Hostile = true;
    // Now and then the writer writes once, and stops after one operation:
    // what one forged write can do once it has stopped is bounded.
    SingleWrite = Roll(3) == 0;
    SingleWritten = false;
    HostileOpsLeft = SingleWrite ? 1 : 20 + static_cast<int>(Roll(kHostileOps - 20));
    ++Summary.HostilePhases;
    if (SingleWrite) ++Summary.SingleWritePhases;
    Note(-1, "hostile writer", SingleWrite ? std::string("writes once") :
                                             "starts for " + Str(HostileOpsLeft) + " operations");
  }

  std::wstring SomeDevicePath() {
    uint32_t r = Roll(100);
    long made = Counters().SnapshotsMade;
    if (r < 55 && made > 0) {
      // Usually a live copy's, when there is one (the newest few first).
      for (int tries = 0; tries < 4; ++tries) {
        int copy = static_cast<int>(made) - 1 - static_cast<int>(Roll(static_cast<uint32_t>(made < 4 ? made : 4)));
        if (KernelSays(Narrow(CopyDevice(copy))) == "exists" || tries == 3) return CopyDevice(copy);
      }
    }
    if (r < 65) return CopyDevice(static_cast<int>(made) + 5);  // of that form, never made
    if (r < 75) return kForeignTarget;
    if (r < 83) return L"\\??\\C:\\somewhere";
    if (r < 90) return std::wstring();
    if (r < 95) return std::wstring(recovery::kDevicePathChars, L'A');  // no terminator
    return L"\\Device\\HarddiskVolumeShadowCopy0123456789012";
  }

  uint32_t SomePid() {
    uint32_t r = Roll(100);
    if (r < 40) {
      int slot = static_cast<int>(Roll(Options.Processes));
      if (Hosts[slot]) return Hosts[slot]->Pid();
    }
    if (r < 60) return 0;
    if (r < 80) return 4 + 4 * Roll(5000);
    return static_cast<uint32_t>(Rng());
  }

  static uint32_t SomeFlags(uint32_t r) {
    static const uint32_t kFlags[] = {0, recovery::kMadeCopy, recovery::kCopyLost,
                                      recovery::kMadeCopy | recovery::kCopyLost, 2, 8, 16, 0xFFFFFFFFu};
    return kFlags[r % (sizeof kFlags / sizeof kFlags[0])];
  }

  void HostileWrite() {
    bool global = Roll(100) < 75;
    uint32_t r = Roll(100);
    if (r < 20) {
      vsstest::SharedRecordView record = vsstest::ReadSharedRecord(global);
      if (!record.Present) return;
      static const uint8_t kLetters[] = {'C', 'D', 0, 0x80, 'c'};
      uint32_t counts[] = {0, 1, record.Count + 1, record.Count - 1, record.Count + 5, 64, 0xFFFFFFFFu};
      uint32_t count = Roll(3) == 0 ? record.Count : counts[Roll(sizeof counts / sizeof counts[0])];
      uint8_t letter = Roll(3) == 0 ? kLetters[Roll(sizeof kLetters)] : record.Letter;
      if (vsstest::WriteSharedRecord(global, count, letter)) {
        ++Summary.HostileWrites;
        Note(-1, "hostile writer", std::string(global ? "global" : "local") + " record := " + Str(count) + " " +
                                       Str(letter));
      }
      return;
    }
    if (r < 90) {
      std::vector<recovery::Holder> table = recovery::ReadHolders(global);
      if (table.empty()) return;
      // Mostly an entry in use; else one of the first slots, where the
      // hosts' entries go.
      std::vector<int> used;
      for (int i = 0; i < recovery::kHolderSlots; ++i)
        if (table[i].ProcessId != 0) used.push_back(i);
      int slot = !used.empty() && Roll(100) < 70 ? used[Roll(static_cast<uint32_t>(used.size()))]
                                                 : static_cast<int>(Roll(16));
      recovery::Holder h = table[slot];
      std::wstring path = recovery::HolderDevicePath(global, slot);
      std::string what;
      if (r < 80) {
        switch (Roll(8)) {
          case 0: h.ProcessId = Roll(2) ? h.ProcessId ^ 1 : SomePid(); what = "pid"; break;
          case 1: h.Unused = static_cast<uint32_t>(Rng()); what = "unused field"; break;
          case 2: h.Shares = Roll(7); what = "shares"; break;
          case 3: h.Flags = Roll(3) == 0 ? h.Flags ^ recovery::kMadeCopy : SomeFlags(Roll(64)); what = "flags"; break;
          case 4:
            h.Pending = 1;
            h.CountBefore = vsstest::ReadSharedRecord(global).Count;
            h.CountAfter = Roll(6);
            h.SharesAfter = Roll(4);
            h.FlagsAfter = SomeFlags(Roll(64));
            h.LetterAfter = Roll(2) ? 'C' : 0;
            h.ReleaseAfter = static_cast<uint8_t>(Roll(2));
            what = "an update in flight";
            break;
          case 5:
            h.NamespaceLow = Roll(2) ? 0x3E7 : static_cast<uint32_t>(Rng());
            h.NamespaceHigh = Roll(3) == 0 ? static_cast<uint32_t>(Rng()) : 0;
            what = "namespace";
            break;
          default: path = SomeDevicePath(); what = "device path"; break;
        }
      } else if (Roll(2)) {
        // A forged claim that looks right.
        h = recovery::Holder();
        h.ProcessId = SomePid();
        h.Shares = 1 + Roll(3);
        h.Flags = Roll(4) ? recovery::kMadeCopy : SomeFlags(Roll(64));
        h.NamespaceLow = 0x3E7;
        path = SomeDevicePath();
        what = "a forged entry";
      } else {
        uint8_t *bytes = reinterpret_cast<uint8_t *>(&h);
        for (size_t i = 0; i < sizeof h; ++i) bytes[i] = static_cast<uint8_t>(Rng());
        path = SomeDevicePath();
        what = "garbage";
      }
      if (recovery::WriteHolder(global, slot, h, path)) {
        ++Summary.HostileWrites;
        Note(-1, "hostile writer", std::string(global ? "global" : "local") + " entry " + Str(slot) + ": " + what);
      }
      return;
    }
    if (r < 96 || Squats.empty()) {
      // A slot's proof of life held by the writer: that slot is "alive".
      int slot = static_cast<int>(Roll(16));
      HANDLE event = CreateEventA(NULL, TRUE, FALSE, recovery::ProofName(global, slot).c_str());
      if (event == NULL) return;
      Squats.push_back(event);
      ++Summary.HostileSquats;
      Note(-1, "hostile writer", "holds " + recovery::ProofName(global, slot));
      return;
    }
    size_t which = Roll(static_cast<uint32_t>(Squats.size()));
    CloseHandle(Squats[which]);
    Squats.erase(Squats.begin() + static_cast<long>(which));
    Note(-1, "hostile writer", "lets go of a proof of life");
  }

  // The operator goes on during a hostile phase, on the lists as they are.
  void HostileOperator(int slot, int ns, uint32_t r) {
    std::vector<std::string> list = RealList(ns);
    int foreign = -1;
    for (int n = 0; n < kNamespaces; ++n)
      for (const std::string &target : RealList(n))
        if (target == Narrow(kForeignTarget)) foreign = n;
    if (r < 800 && !list.empty()) {
      DisturbRealReaders(ns, false);
      Operator(std::string("operator removes \"0:\" in ") + NamespaceName(ns),
               vsstest::RemoveExposureMapping(SessionOf(ns), Widen(list[0])));
    } else if (r < 806 && foreign < 0 && (ns == kGlobalNamespace || RealList(RealResolved(ns)).empty())) {
      DisturbRealReaders(ns, true);
      Operator(std::string("operator defines \"0:\" in ") + NamespaceName(ns),
               vsstest::PushExposureMapping(SessionOf(ns), kForeignTarget));
    } else if (r < 830 && foreign >= 0) {
      Operator(std::string("operator removes the foreign \"0:\" in ") + NamespaceName(foreign),
               vsstest::RemoveExposureMapping(SessionOf(foreign), kForeignTarget));
    } else {
      StartVolumeInUse(slot);
      return;
    }
    OperatorDid();
  }

  // The fixed causes, and those a -106 may give (vssshare.h, README).
  static bool Documented(bool start, int32_t rc, unsigned long cause) {
    switch (rc) {
      case 0: return true;
      case -1: return start && cause == 87;
      case -2: return start && cause == 108;
      case -4: return !start && cause == 1168;
      case -5: return cause == 170;
      case -107: return cause == 1067;
      case -101: return start;
      case -102: return !start;
      case -103: return true;
      case -106:
        return start ? (cause == 183 || cause == 2404 || cause == 1200) : (cause == 2 || cause == 5);
      default: return false;
    }
  }

  int32_t HostileStart(int slot, uint8_t letter, bool nullPath, long madeBefore) {
    std::string command = (nullPath ? "start-null " : "start ") + LetterWord(letter);
    std::string reply = Ask(slot, command);
    if (Diverged) return 0;
    int32_t rc = static_cast<int32_t>(strtol(reply.c_str(), NULL, 10));
    std::string want = nullPath ? Str(rc) : Str(rc) + (rc == 0 ? " 0:" : " -");
    if (reply != want) Violation("slot " + Str(slot) + "'s \"" + command + "\" replied \"" + reply + "\"");
    ++Summary.HostileResults[rc == 0 ? 0 : rc == -2 ? 1 : rc == -106 ? 2 : rc == -107 ? 3 : rc == -5 ? 4 : 5];
    LastStartCause = 0;
    if (rc != 0) {
      unsigned long cause = strtoul(Ask(slot, "error").c_str(), NULL, 0);
      LastStartCause = cause;
      if (!Diverged && !Documented(true, rc, cause))
        Violation("slot " + Str(slot) + "'s start returned " + Str(rc) + " with cause " + Hex(cause) +
                  ", which the README does not give for it");
    }
    if (!Diverged && !nullPath) TrackStart(slot, rc, madeBefore, letter);
    Observe(slot, true);
    return rc;
  }

  int32_t HostileEnd(int slot) {
    std::string reply = Ask(slot, "end");
    if (Diverged) return 0;
    int32_t rc = static_cast<int32_t>(strtol(reply.c_str(), NULL, 10));
    if (reply != Str(rc)) Violation("slot " + Str(slot) + "'s end replied \"" + reply + "\"");
    if (rc != 0) {
      unsigned long cause = strtoul(Ask(slot, "error").c_str(), NULL, 0);
      if (!Diverged && !Documented(false, rc, cause))
        Violation("slot " + Str(slot) + "'s end returned " + Str(rc) + " with cause " + Hex(cause) +
                  ", which the README does not give for it");
    }
    if (!Diverged) TrackEnd(slot, rc);
    Observe(slot, false);
    return rc;
  }

  // A loaded host of namespace `ns` that holds nothing and has a record,
  // launched (and initialised) for it where there is none.
  int SettlerIn(int ns) {
    for (int slot = 0; slot < Options.Processes; ++slot) {
      const ProcessModel &p = World.Process(slot);
      if (Loaded(slot) && p.Namespace == ns && Real[slot].empty() && p.Initialised && p.Record != kNoNames)
        return slot;
    }
    int slot = -1;
    for (int i = 0; i < Options.Processes && slot < 0; ++i)
      if (!World.Process(i).Running) slot = i;
    for (int i = 0; i < Options.Processes && slot < 0; ++i)
      if (Real[i].empty()) slot = i;
    if (slot < 0) slot = 0;
    if (World.Process(slot).Running) Exit(slot);
    if (Diverged) return -1;
    Launch(slot, ns);
    Init(slot, 1);
    return Diverged ? -1 : slot;
  }

  void EndHostile() {
    // The writer stops: the events it held go, as with its process; what
    // it wrote stays.
    for (HANDLE event : Squats) CloseHandle(event);
    Squats.clear();
    Note(-1, "hostile writer", "stops");
    // Every owner makes its next call: a start of its volume, a share of
    // the copy it holds, and the end of that share. It writes back its
    // letter and its entry, whatever was written over them.
    std::set<int> owned;
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot) {
      if (!Loaded(slot) || Real[slot].empty()) continue;
      const Reading h = Real[slot].back();
      if (h.Letter == 0 || KernelSays(h.Device) != "exists") continue;
      auto maker = Makers.find(h.Device);
      const ProcessModel &p = World.Process(slot);
      if (maker == Makers.end() || maker->second.Slot != slot || maker->second.Generation != p.Generation ||
          h.Names != p.Record || p.Record == kNoNames)
        continue;
      Note(slot, "check", "the owner's next call");
      if (Start(slot, h.Letter, false) == 0 && !Diverged) End(slot);
      if (!Diverged) CheckReadings();
      owned.insert(p.Record);
    }
    // Each namespace's next starts get a copy, or are refused for a reason
    // that stands (a count no entry explains, say), within a few starts.
    // After a single forged write, once the owner of the copy in use has
    // made its next call, the first of them is refused only for what a
    // host can see stand: "0:" in its way, or a copy lost with its maker.
    const int kSettleStarts = 3;
    for (int ns = 0; ns < kNamespaces && !Diverged; ++ns) {
      int slot = SettlerIn(ns);
      if (slot < 0) break;
      int32_t rc = -1;
      for (int attempt = 0; attempt < kSettleStarts && !Diverged && rc != 0; ++attempt) {
        vsstest::SharedRecordView record = vsstest::ReadSharedRecord(World.Process(slot).Record == kGlobalNames);
        uint8_t letter = record.Present && record.Letter >= 'A' && record.Letter <= 'Z' ? record.Letter : 'C';
        rc = Start(slot, letter, false);
        if (!Diverged) CheckReadings();
        if (Diverged || attempt > 0 || !SingleWrite || owned.count(World.Process(slot).Record) == 0) continue;
        bool inWay = rc == -106 && (LastStartCause == 183 || LastStartCause == 2404) &&
                     !RealList(RealResolved(ns)).empty();
        if (rc != 0 && rc != -107 && !inWay)
          Violation("after a single forged write and the owner's next call, slot " + Str(slot) + "'s start of " +
                    LetterWord(letter) + " returned " + Str(rc) + " (cause " + Hex(LastStartCause) + ")");
      }
      if (Diverged) break;
      if (rc == 0) {
        ++Summary.SettledWithCopy;
        End(slot);
      } else {
        ++Summary.SettledRefused[rc == -2 ? 0 : rc == -106 ? 1 : rc == -107 ? 2 : 3];
      }
    }
    // Then every host lets go of the objects, as hosts do when a count
    // stands that nothing will give back: the sections go with their last
    // handle, and with them whatever was written there.
    for (int slot = 0; slot < Options.Processes && !Diverged; ++slot)
      if (World.Process(slot).Running) Exit(slot);
    if (Diverged) return;
    static const char *kNames[] = {"local", "global"};
    for (int names = 0; names < kNameSets; ++names) {
      if (vsstest::ReadSharedRecord(names == kGlobalNames).Present)
        Violation(std::string("the ") + kNames[names] + " record outlived every process that had it open");
      for (int slot = 0; slot < recovery::kHolderSlots && !Diverged; ++slot) {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, recovery::ProofName(names == kGlobalNames, slot).c_str());
        if (event == NULL) continue;
        CloseHandle(event);
        Violation("the proof of life " + recovery::ProofName(names == kGlobalNames, slot) +
                  " outlived every process");
      }
    }
    if (Diverged) return;
    // What outlives processes is taken as read: the lists of "0:" and the
    // stand-in's counts.
    std::vector<std::vector<int>> lists(kNamespaces);
    for (int ns = 0; ns < kNamespaces; ++ns) {
      for (const std::string &target : RealList(ns)) {
        static const std::string kPrefix = "\\Device\\HarddiskVolumeShadowCopy";
        if (target == Narrow(kForeignTarget))
          lists[ns].push_back(kForeignDevice);
        else if (ShadowCopyPath(target))
          lists[ns].push_back(atoi(target.c_str() + kPrefix.size()) - 1);
        else
          Violation("\"0:\" -> " + target + " in " + NamespaceName(ns) + " is neither a copy's nor the operator's");
      }
    }
    FakeVssCounters c = Counters();
    if (c.ComponentsCreated != c.SnapshotsMade || c.ComponentsLive != c.SnapshotsLive || c.AsyncLive != 0)
      Violation("the stand-in counts requesters " + Str(c.ComponentsCreated) + "/" + Str(c.ComponentsLive) +
                " against copies " + Str(c.SnapshotsMade) + "/" + Str(c.SnapshotsLive));
    if (Diverged) return;
    World.Adopt(lists, static_cast<int>(c.SnapshotsMade), static_cast<int>(c.SnapshotsLive),
                static_cast<int>(c.BackupCompleteCalls));
    Summary.MisdirectedReads = static_cast<int>(Misdirected.size());
    Hostile = false;
    Note(-1, "hostile writer", "gone; the model takes the state as read");
  }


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
      // entry explains (taken without an entry, or left by one that went);
      // and every share an entry holds is counted, but those of entries
      // under which a lost copy that nobody used any more left the record
      // idle.
      if (seen.Present && !Diverged) {
        uint32_t inEntries = 0;
        for (const recovery::Holder &h : recovery::ReadHolders(names == kGlobalNames))
          if (h.ProcessId != 0) inEntries += h.Shares;
        uint32_t without = World.CountedWithoutEntry(names), uncounted = World.UncountedInEntries(names);
        Expect(std::string(kNames[names]) + " count against the entries' shares (" + Str(inEntries) +
                   "), the counts no entry explains (" + Str(without) + ") and the entries' shares it no longer " +
                   "counts (" + Str(uncounted) + ")",
               Str(seen.Count), Str(inEntries + without - std::min(inEntries + without, uncounted)));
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
      std::string reply = Ask(slot, "query");
      LastQuery[slot] = reply;
      Expect("reply to \"query\" in slot " + Str(slot), reply, expected.empty() ? "none" : expected);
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
  std::vector<std::vector<Reading>> Real;  // what each host reads, per copy it holds shares of
  std::vector<std::string> LastQuery;  // what each host answered "query" this step, if asked
  std::map<std::string, Maker> Makers;  // every copy's device the walk made, and who made it
  std::vector<std::string> LastLists[kNamespaces];
  // What each host process defined of "0:", per namespace, that it has not removed: its own to remove.
  std::vector<std::vector<std::multiset<std::string>>> DefinedBy;
  std::set<std::pair<int, std::string>> Misdirected;  // (process run, device) tolerated as above
  bool Hostile = false;
  bool SingleWrite = false, SingleWritten = false;  // a phase of one forged write
  unsigned long LastStartCause = 0;  // of the latest start in a hostile phase
  int HostileOpsLeft = 0;
  std::vector<HANDLE> Squats;  // the writer's proofs of life
};

}  // namespace

StressSummary RunStress(const StressOptions &options) {
  Runner runner(options);
  return runner.Run();
}

std::string SummaryLine(const StressOptions &options, const StressSummary &s) {
  char line[3072];
  double rate = s.Seconds > 0 ? s.OpsDone / s.Seconds : 0;
  const LeftoverCounts &l = s.Leftovers;
  const OperatorCounts &o = s.Operators;
  snprintf(line, sizeof line,
           "stress %s: processes %d, ops %d, seed %u, elapsed %.1f s, %.0f ops/s "
           "(starts %d, joins %d of which %d beside dead holders, refused %d, \"0:\" in the way %d (a live copy %d, "
           "a dead copy's global one %d, anything else %d, unverified %d), copy lost %d at start and %d at end, "
           "teardowns %d, still-in-use %d, starts refused for the copy held %d, inits holding shares %d (under the "
           "other names %d), unloads %d, kills %d, restarts %d; repairs %d: dead holders %d, dead "
           "owners %d of which %d with users left, lost copies cleared %d, refused joins decided again %d; "
           "recoveries %d, copies made %d, left counted live %d, left counted with no entry %d; starts before init "
           "%d, own \"0:\" defined: session 1 %d, session 2 %d, global %d; ended copies' \"0:\" %d, taken back at a "
           "start %d and at an end %d, met by a user and left for LocalSystem %d (a user's own defined over them %d), "
           "removed by an operator %d, left at the end %d; operator: \"0:\" removed %d, foreign \"0:\" defined %d "
           "(pushed over global mappings %d) and removed %d; hostile writes %d in %d phases (%d of a single write), "
           "proofs of life held %d, "
           "starts meanwhile: got a copy %d, -2 %d, -106 %d, -107 %d, -5 %d, other %d; after the writer stopped: "
           "namespaces that got a copy %d, refused %d (-2 %d, -106 %d, -107 %d, other %d); joins misdirected to "
           "another record's copy %d)",
           s.Agreed ? "agreed" : "DIVERGED", options.Processes, s.OpsDone, options.Seed, s.Seconds, rate, s.Starts,
           s.Joins, s.JoinsBesideDead, s.Refusals, s.InWayLiveCopy + s.InWayDeadGlobal + s.InWayOther + s.Unverified,
           s.InWayLiveCopy, s.InWayDeadGlobal, s.InWayOther, s.Unverified, s.LostAtStart, s.LostAtEnd, s.Teardowns,
           s.StillInUse, s.StartsBusy, s.InitsHoldingShares, s.InitsElsewhereHoldingShares, s.Unloads, s.Kills,
           s.Restarts, s.HoldersRetired + s.OwnersRetired + s.LostCopiesCleared,
           s.HoldersRetired, s.OwnersRetired, s.CopiesLost, s.LostCopiesCleared, s.DecidedAgain, s.Recoveries,
           s.CopiesMade, s.CopiesLeftLive, s.LeftUnexplained, s.StartsBeforeInit, s.OwnDefined[1], s.OwnDefined[2],
           s.OwnDefined[0], l.Ended, l.TakenAtStart, l.TakenAtEnd, l.LeftForSystem, l.DefinedOver,
           l.RemovedByOperator, s.LeftoversAtEnd, o.Removed, o.ForeignDefined, o.ForeignPushed, o.ForeignRemoved,
           s.HostileWrites, s.HostilePhases, s.SingleWritePhases, s.HostileSquats, s.HostileResults[0], s.HostileResults[1],
           s.HostileResults[2], s.HostileResults[3], s.HostileResults[4], s.HostileResults[5], s.SettledWithCopy,
           s.SettledRefused[0] + s.SettledRefused[1] + s.SettledRefused[2] + s.SettledRefused[3], s.SettledRefused[0],
           s.SettledRefused[1], s.SettledRefused[2], s.SettledRefused[3], s.MisdirectedReads);
  return line;
}

}  // namespace stress
