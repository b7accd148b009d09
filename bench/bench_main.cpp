// vssshare_bench.exe: the shipped library measured side by side with the
// floors it cannot beat, under the stand-in service.
//
//   vssshare_bench [--smoke] [--repetitions R] [--pairs M]
//
// Prints a table of medians and then one line per ratio, "ratio <name> <value>".
// --smoke runs every part with tiny counts (a check that it all runs, not a
// measurement). Exits non-zero when a call fails or the shared record's count
// does not come back to its starting value.
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakevss_control.h"
#include "holder_layout.h"
#include "host_process.h"
#include "service_floor.h"
#include "test_helpers.h"
#include "timing.h"
#include "vssshare.h"
#include "workers.h"

namespace bench {
namespace {

struct Settings {
  int Repetitions = 7;             // batches of each per-operation measurement
  int StatusCalls = 2000000;       // per batch
  int JoinPairs = 20000;           // per batch
  int OwnerCycles = 100;           // per batch; the stand-in logs about 2 KB per cycle
  int WorkerPairs = 5000;          // per worker process
  int ThroughputRepetitions = 3;   // runs of each process count
  int SnaprunRuns = 20;            // per batch: whole snaprun.exe processes
};

const int kProcessCounts[] = {1, 2, 4, 8, 16};

typedef int32_t(__cdecl *InitFunction)(int32_t mode);
typedef int32_t(__cdecl *StartFunction)(char letter, wchar_t *devicePath);
typedef int32_t(__cdecl *StatusFunction)(char *letter, int32_t *count);
typedef int32_t(__cdecl *EndFunction)(void);

// The shipped DLL, loaded as a host loads it: no hooks between it and the platform.
struct Library {
  InitFunction Init;
  StartFunction Start;
  StatusFunction Status;
  EndFunction End;
};

template <typename Function>
Function Export(HMODULE module, const char *name) {
  Function function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  if (function == nullptr) Fail("%s is not exported", name);
  return function;
}

HMODULE LoadBeside(const wchar_t *file) {
  HMODULE module = LoadLibraryW(vsstest::BesideThisProgram(file).c_str());
  if (module == NULL) Fail("cannot load %ls: %lu", file, GetLastError());
  return module;
}

Library LoadShippedLibrary() {
  HMODULE module = LoadBeside(L"vssshare.dll");
  Library library = {Export<InitFunction>(module, "VSS_Init"), Export<StartFunction>(module, "VSS_Start"),
                     Export<StatusFunction>(module, "VSS_Status"), Export<EndFunction>(module, "VSS_End")};
  return library;
}

uint32_t RecordCount() {
  vsstest::SharedRecordView record = vsstest::ReadSharedRecord(false);
  if (!record.Present) Fail("the shared record is gone");
  return record.Count;
}

// Seconds per call of `calls` calls through a function pointer the compiler
// cannot see through, the way a host calls an export.
double StatusBatch(StatusFunction function, int calls) {
  StatusFunction volatile pointer = function;
  char letter = 0;
  int32_t count = 0;
  LONGLONG begin = Ticks();
  for (int i = 0; i < calls; ++i) pointer(&letter, &count);
  return TicksToSeconds(Ticks() - begin) / calls;
}

double JoinLeaveBatch(const Library &library, int pairs) {
  wchar_t path[VSSSHARE_DEVICE_PATH_CHARS];
  LONGLONG begin = Ticks();
  for (int i = 0; i < pairs; ++i) {
    int32_t started = library.Start(kLetter, path);
    int32_t ended = started == 0 ? library.End() : 0;
    if (started != 0 || ended != 0) Fail("join %d: VSS_Start %d, VSS_End %d", i, started, ended);
  }
  return TicksToSeconds(Ticks() - begin) / pairs;
}

double FloorBatch(HANDLE mutex, const char *slotName, int pairs) {
  LONGLONG begin = Ticks();
  for (int i = 0; i < pairs; ++i)
    if (!FloorPairs(mutex, slotName)) Fail("the floor's calls failed: %lu", GetLastError());
  return TicksToSeconds(Ticks() - begin) / pairs;
}

// The stand-in records every call and has no switch to stop: each batch
// starts from an empty log, and must end with every copy gone and no line
// dropped, so that both sides paid for the same service work.
void CheckServiceBatch(const char *side, int cycles) {
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  if (counters.SnapshotsMade != cycles || counters.SnapshotsLive != 0 || counters.ComponentsLive != 0 ||
      counters.AsyncLive != 0 || counters.BackupCompleteCalls != cycles || counters.LogLinesDropped != 0)
    Fail("%s: %ld copies made of %d, %ld live, %ld requesters and %ld async objects live, %ld completions, "
         "%ld log lines dropped",
         side, counters.SnapshotsMade, cycles, counters.SnapshotsLive, counters.ComponentsLive, counters.AsyncLive,
         counters.BackupCompleteCalls, counters.LogLinesDropped);
  if (!vsstest::QueryExposureDevice().empty()) Fail("%s left \"0:\" defined", side);
}

double OwnerBatch(const Library &library, int cycles) {
  FakeVss_Reset();
  wchar_t path[VSSSHARE_DEVICE_PATH_CHARS];
  LONGLONG begin = Ticks();
  for (int i = 0; i < cycles; ++i) {
    int32_t started = library.Start(kLetter, path);
    int32_t ended = started == 0 ? library.End() : 0;
    if (started != 0 || ended != 0) Fail("owner cycle %d: VSS_Start %d, VSS_End %d", i, started, ended);
  }
  double perCycle = TicksToSeconds(Ticks() - begin) / cycles;
  CheckServiceBatch("the library", cycles);
  return perCycle;
}

double OwnerFloorBatch(ServiceFloor &floor, HANDLE mutex, int cycles) {
  FakeVss_Reset();
  LONGLONG begin = Ticks();
  for (int i = 0; i < cycles; ++i)
    if (!floor.Cycle(mutex, kLetter)) Fail("direct service cycle %d failed", i);
  double perCycle = TicksToSeconds(Ticks() - begin) / cycles;
  CheckServiceBatch("the direct calls", cycles);
  return perCycle;
}

// A vsshost.exe that owns the shadow copy while this process joins it.
// Without hooks, so that it runs the library as a host would.
struct OwnerHost {
  vsstest::HostProcess Host{"--no-hooks"};

  void Expect(const std::string &command, const std::string &reply) {
    std::string got = Host.Call(command);
    if (got != reply) Fail("owner host: \"%s\" answered \"%s\", not \"%s\"", command.c_str(), got.c_str(),
                           reply.c_str());
  }
  OwnerHost() {
    Expect("load", "ok");
    Expect("init 0", "0");
    Expect(std::string("start ") + kLetter, "0 0:");
  }
};

std::string Duration(double seconds) {
  char text[32];
  if (seconds < 1e-6)
    snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
  else if (seconds < 1e-3)
    snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  else
    snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
  return text;
}

// Seconds per whole snaprun.exe process run with `arguments`, its output
// thrown away, over `runs` runs: what a user or a script waits for.
double SnaprunBatch(const std::wstring &arguments, int runs) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            NULL);
  if (null == INVALID_HANDLE_VALUE) Fail("cannot open NUL: %lu", GetLastError());
  std::wstring commandLine = L"\"" + vsstest::BesideThisProgram(L"snaprun.exe") + L"\" " + arguments;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = null;
    startup.hStdError = null;
    PROCESS_INFORMATION process;
    std::wstring line = commandLine;
    LONGLONG begin = Ticks();
    if (!CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
      Fail("cannot start snaprun.exe: %lu", GetLastError());
    WaitForSingleObject(process.hProcess, INFINITE);
    total += TicksToSeconds(Ticks() - begin);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (code != 0) Fail("snaprun.exe %ls exited with %lu", arguments.c_str(), code);
  }
  CloseHandle(null);
  return total / runs;
}

// Every entry of the local holder table taken, each slot with a proof of
// life held by this process, so that --status reads them all alive and
// looks up each one's program, as it does for real holders. The record's
// count stays.
class FullHolderTable {
 public:
  FullHolderTable() {
    HANDLE section = OpenFileMappingA(FILE_MAP_WRITE, FALSE, holder_layout::kLocalTableName);
    if (section == NULL) Fail("cannot open %s: %lu", holder_layout::kLocalTableName, GetLastError());
    Table = static_cast<holder_layout::Table *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    CloseHandle(section);
    if (Table == NULL) Fail("cannot map the holder table: %lu", GetLastError());
    for (uint32_t slot = 0; slot < holder_layout::kSlots; ++slot) {
      holder_layout::Entry &entry = Table->Entries[slot];
      if (entry.ProcessId != 0 || entry.Pending != 0) Fail("holder entry %u is taken", slot);
      entry.Shares = 0;
      // One owner with its "0:", the others joined.
      entry.Flags = slot == 0 ? holder_layout::kMadeCopy : 0;
      const wchar_t kDevice[] = L"\\Device\\HarddiskVolumeShadowCopy1";
      for (size_t i = 0; i < sizeof kDevice / sizeof kDevice[0]; ++i) Table->DevicePaths[slot][i] = kDevice[i];
      char name[holder_layout::kProofNameChars];
      holder_layout::SlotProofName(false, slot, name);
      HANDLE proof = CreateEventA(NULL, TRUE, FALSE, name);
      if (proof == NULL) Fail("cannot create %s: %lu", name, GetLastError());
      Proofs.push_back(proof);
      entry.ProcessId = GetCurrentProcessId();
    }
  }
  ~FullHolderTable() {
    for (uint32_t slot = 0; slot < holder_layout::kSlots; ++slot) Table->Entries[slot].ProcessId = 0;
    for (HANDLE proof : Proofs) CloseHandle(proof);
    UnmapViewOfFile(Table);
  }

 private:
  holder_layout::Table *Table;
  std::vector<HANDLE> Proofs;
};

struct Throughput {
  int Processes;
  double Library;  // pairs per second
  double Mutex;
};

void Progress(const char *text) {
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

bool ParseSettings(int argc, char **argv, Settings *settings) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) {
      settings->Repetitions = 1;
      settings->StatusCalls = 1000;
      settings->JoinPairs = 20;
      settings->OwnerCycles = 3;
      settings->WorkerPairs = 10;
      settings->ThroughputRepetitions = 1;
      settings->SnaprunRuns = 1;
    } else if (strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
      settings->Repetitions = settings->ThroughputRepetitions = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
      settings->WorkerPairs = atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

int Run(const Settings &settings) {
  Library library = LoadShippedLibrary();
  StatusFunction empty = Export<StatusFunction>(LoadBeside(L"benchempty.dll"), "BenchEmpty");
  ServiceFloor floor;
  if (!floor.Load()) Fail("the stand-in vssapi.dll beside the program has not the service exports");
  FakeVss_Reset();
  if (!vsstest::RemoveStrayExposureDevice()) Fail("\"0:\" is defined and cannot be removed");

  library.Init(VSSSHARE_MODE_LOCAL);
  HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kMutexName);
  if (mutex == NULL) Fail("cannot open %s: %lu", kMutexName, GetLastError());
  uint32_t countAtStart = RecordCount();
  if (countAtStart != 0) Fail("another process uses the shadow copy (count %u)", countAtStart);

  Progress("owner start+end against the direct service calls...");
  SideBySide owner = Measure(
      settings.Repetitions, [&] { return OwnerBatch(library, settings.OwnerCycles); },
      [&] { return OwnerFloorBatch(floor, mutex, settings.OwnerCycles); });

  // From here on another process owns the copy, and this one joins it.
  OwnerHost ownerHost;
  uint32_t countWithOwner = RecordCount();

  Progress("VSS_Status against an empty call...");
  SideBySide status = Measure(
      settings.Repetitions, [&] { return StatusBatch(library.Status, settings.StatusCalls); },
      [&] { return StatusBatch(empty, settings.StatusCalls); });

  // The floor's share holds an event of its own, as the joined start's slot does.
  const std::string slotName = "vssshare_bench_" + std::to_string(GetCurrentProcessId()) + "_slot";
  Progress("join+leave against its floor (2 mutex pairs, a look-up of 0:, a probe of the copy, its use, a slot)...");
  SideBySide join = Measure(
      settings.Repetitions, [&] { return JoinLeaveBatch(library, settings.JoinPairs); },
      [&] { return FloorBatch(mutex, slotName.c_str(), settings.JoinPairs); });

  std::vector<Throughput> throughput;
  uint32_t countAfterWorkers = countWithOwner;
  for (int processes : kProcessCounts) {
    std::string text = "throughput with " + std::to_string(processes) + " processes...";
    Progress(text.c_str());
    SideBySide rates = Measure(
        settings.ThroughputRepetitions,
        [&] { return RunWorkers(kJoinLeave, processes, settings.WorkerPairs); },
        [&] { return RunWorkers(kBareMutex, processes, settings.WorkerPairs); });
    throughput.push_back({processes, rates.Library, rates.Floor});
    countAfterWorkers = RecordCount();
    if (countAfterWorkers != countWithOwner) break;
  }

  ownerHost.Expect("end", "0");
  uint32_t countAtEnd = RecordCount();

  Progress("snaprun --status with 64 holder entries against snaprun --version, whole processes...");
  SideBySide snaprunStatus;
  {
    FullHolderTable full;
    snaprunStatus = Measure(
        settings.Repetitions, [&] { return SnaprunBatch(L"--local --status", settings.SnaprunRuns); },
        [&] { return SnaprunBatch(L"--version", settings.SnaprunRuns); });
  }

  printf("\n%-44s %12s %12s %8s\n", "operation (median per operation)", "library", "floor", "ratio");
  printf("%-44s %12s %12s %8.3f\n", "owner VSS_Start+VSS_End / direct calls", Duration(owner.Library).c_str(),
         Duration(owner.Floor).c_str(), owner.Ratio());
  printf("%-44s %12s %12s %8.3f\n", "VSS_Status / empty DLL call", Duration(status.Library).c_str(),
         Duration(status.Floor).c_str(), status.Ratio());
  printf("%-44s %12s %12s %8.3f\n", "joined VSS_Start+VSS_End / its floor", Duration(join.Library).c_str(),
         Duration(join.Floor).c_str(), join.Ratio());

  printf("%-44s %12s %12s %8.3f\n", "snaprun --status, 64 holders / --version", Duration(snaprunStatus.Library).c_str(),
         Duration(snaprunStatus.Floor).c_str(), snaprunStatus.Ratio());

  printf("\n%-10s %18s %18s %8s   (pairs/s, %d pairs per process, median of %d)\n", "processes",
         "join+leave", "floor", "ratio", settings.WorkerPairs, settings.ThroughputRepetitions);
  for (const Throughput &row : throughput)
    printf("%-10d %18.0f %18.0f %8.3f\n", row.Processes, row.Library, row.Mutex,
           row.Mutex > 0 ? row.Library / row.Mutex : 0);
  printf("\nrecord count: %u at start, %u with the owner, %u after the workers, %u after the owner's end\n",
         countAtStart, countWithOwner, countAfterWorkers, countAtEnd);

  const Throughput &last = throughput.back();
  printf("\nratio join_leave_vs_mutex %.3f\n", join.Ratio());
  printf("ratio status_vs_empty_call %.3f\n", status.Ratio());
  printf("ratio owner_vs_floor %.3f\n", owner.Ratio());
  printf("ratio status_vs_version %.3f\n", snaprunStatus.Ratio());
  printf("ratio throughput_16_vs_mutex %.3f\n", last.Processes == 16 && last.Mutex > 0 ? last.Library / last.Mutex : 0);
  fflush(stdout);

  if (countAfterWorkers != countWithOwner || countAtEnd != countAtStart) {
    fprintf(stderr, "vssshare_bench: the shared record's count did not come back to its starting value\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "--worker") == 0) return bench::WorkerMain(argc - 2, argv + 2);
  bench::Settings settings;
  if (!bench::ParseSettings(argc, argv, &settings)) {
    fprintf(stderr, "usage: vssshare_bench [--smoke] [--repetitions R] [--pairs M]\n");
    return 2;
  }
  return bench::Run(settings);
}
