#include "workers.h"

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "vssshare.h"
#include "timing.h"

namespace bench {
namespace {

// Bounds every wait, so that a stuck worker ends the run instead of hanging it.
const DWORD kReadyLimitMs = 60000;
const DWORD kRunLimitMs = 300000;
// Twice the parent's limit for one ready signal, 120000 against 60000 ms, because a worker that is
// ready early has to wait for the slower ones.
const DWORD kGoLimitMs = kReadyLimitMs * 2;

// What each worker reports, in a section the parent names per run.
struct WorkerReport {
  // Raw ticks rather than seconds, so that the parent can compare them across workers.
  LONGLONG Begin;
  LONGLONG End;
  LONG Pairs;     // pairs done
  LONG Failures;  // library calls that did not return 0
};
// Sized for kMaxWorkers whatever the run's count. Each worker writes only the entry of its own
// index, so no lock is needed.
struct Board {
  WorkerReport Workers[kMaxWorkers];
};

// Parent and workers must build the same names: run "1234_1" and kind "go" give
// "vssshare_bench_1234_1_go".
std::string ObjectName(const char *kind, const std::string &run) { return "vssshare_bench_" + run + "_" + kind; }

typedef int32_t(__cdecl *InitFunction)(int32_t mode);
typedef int32_t(__cdecl *StartFunction)(char letter, wchar_t *devicePath);
typedef int32_t(__cdecl *EndFunction)(void);

struct Library {
  StartFunction Start;
  EndFunction End;
};

// The module stays loaded when this succeeds, since the stored pointers lead into it.
bool LoadLibraryForJoin(Library *library) {
  HMODULE module = LoadLibraryW(vsstest::BesideThisProgram(L"vssshare.dll").c_str());
  if (module == NULL) return false;
  InitFunction init = reinterpret_cast<InitFunction>(reinterpret_cast<void *>(GetProcAddress(module, "VSS_Init")));
  library->Start = reinterpret_cast<StartFunction>(reinterpret_cast<void *>(GetProcAddress(module, "VSS_Start")));
  library->End = reinterpret_cast<EndFunction>(reinterpret_cast<void *>(GetProcAddress(module, "VSS_End")));
  if (init == nullptr || library->Start == nullptr || library->End == nullptr) return false;
  init(0);
  return true;
}

// One join and leave; false when either call failed.
bool JoinLeave(const Library &library) {
  wchar_t path[VSSSHARE_DEVICE_PATH_CHARS];
  if (library.Start(kLetter, path) != 0) return false;
  return library.End() == 0;
}


// TerminateProcess only starts the ending, so each process is also waited for, up to 10 seconds.
void KillAll(const std::vector<PROCESS_INFORMATION> &started) {
  for (const PROCESS_INFORMATION &process : started) {
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, 10000);
  }
}

void CloseAll(const std::vector<PROCESS_INFORMATION> &started) {
  for (const PROCESS_INFORMATION &process : started) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace

bool FloorPairs(HANDLE mutex, const char *slotName) {
  HANDLE slot = NULL, use = NULL;
  for (int i = 0; i < 2; ++i) {
    if (WaitForSingleObject(mutex, INFINITE) == WAIT_FAILED) return false;
    // The start looks while it holds the lock: nobody may change the record
    // between the look and the decision.
    bool looked = true;
    if (i == 0) {
      // What "0:" names for the joiner, which must reach the copy, and
      // whether the copy's device exists.
      wchar_t targets[264];
      DWORD chars = QueryDosDeviceW(L"0:", targets, 264);
      std::wstring device = std::wstring(L"\\\\?\\GLOBALROOT") + (chars != 0 ? targets : L"");
      HANDLE copy = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, 0, NULL);
      looked = copy != INVALID_HANDLE_VALUE;
      if (looked) CloseHandle(copy);
      // The copy's use, and the share's slot: its proof of life, both held
      // until the end.
      use = CreateEventA(NULL, TRUE, FALSE, (std::string(slotName) + "_use").c_str());
      slot = CreateEventA(NULL, TRUE, FALSE, slotName);
      looked = looked && use != NULL && slot != NULL;
    } else {
      if (use != NULL) CloseHandle(use);
      if (slot != NULL) CloseHandle(slot);
    }
    ReleaseMutex(mutex);
    if (!looked) return false;
  }
  return true;
}

double RunWorkers(WorkerMode mode, int processes, int pairsEach) {
  if (processes < 1 || processes > kMaxWorkers) Fail("worker count %d out of range", processes);
  static int runs = 0;
  std::string run = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++runs);

  HANDLE ready = CreateSemaphoreA(NULL, 0, kMaxWorkers, ObjectName("ready", run).c_str());
  HANDLE go = CreateEventA(NULL, TRUE, FALSE, ObjectName("go", run).c_str());
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(Board),
                                      ObjectName("board", run).c_str());
  Board *board = section != NULL ? static_cast<Board *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
  if (ready == NULL || go == NULL || board == nullptr)
    Fail("cannot create the workers' objects: %lu", GetLastError());

  std::wstring self = vsstest::BesideThisProgram(L"vssshare_bench.exe");
  std::vector<PROCESS_INFORMATION> started;
  for (int i = 0; i < processes; ++i) {
    std::string arguments = std::string(" --worker ") + (mode == kJoinLeave ? "join" : "mutex") + " " +
                            std::to_string(i) + " " + std::to_string(pairsEach) + " " + run;
    std::wstring line = L"\"" + self + L"\"" + std::wstring(arguments.begin(), arguments.end());
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, &mutableLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
      KillAll(started);
      Fail("cannot start worker %d: %lu", i, GetLastError());
    }
    started.push_back(process);
  }

  // Loading and process start-up stay out of the measurement: each worker
  // reports ready after its warm-up pair, then all wait for one event.
  for (int i = 0; i < processes; ++i) {
    if (WaitForSingleObject(ready, kReadyLimitMs) != WAIT_OBJECT_0) {
      KillAll(started);
      Fail("%d of %d workers were not ready within %lu ms", i, processes, kReadyLimitMs);
    }
  }
  SetEvent(go);

  std::vector<HANDLE> handles;
  for (const PROCESS_INFORMATION &process : started) handles.push_back(process.hProcess);
  if (WaitForMultipleObjects(static_cast<DWORD>(handles.size()), &handles[0], TRUE, kRunLimitMs) == WAIT_TIMEOUT) {
    KillAll(started);
    Fail("workers did not finish within %lu ms", kRunLimitMs);
  }

  LONGLONG begin = 0, end = 0;
  for (int i = 0; i < processes; ++i) {
    DWORD code = 1;
    GetExitCodeProcess(started[i].hProcess, &code);
    const WorkerReport &report = board->Workers[i];
    if (code != 0 || report.Pairs != pairsEach || report.Failures != 0)
      Fail("worker %d: exit code %lu, %ld of %d pairs, %ld failed calls", i, code, report.Pairs, pairsEach,
           report.Failures);
    if (i == 0 || report.Begin < begin) begin = report.Begin;
    if (i == 0 || report.End > end) end = report.End;
  }
  CloseAll(started);
  UnmapViewOfFile(board);
  CloseHandle(section);
  CloseHandle(go);
  CloseHandle(ready);

  double seconds = TicksToSeconds(end - begin);
  return seconds > 0 ? static_cast<double>(processes) * pairsEach / seconds : 0;
}

int WorkerMain(int argc, char **argv) {
  if (argc != 4) return 2;
  bool join = strcmp(argv[0], "join") == 0;
  int index = atoi(argv[1]);
  int pairs = atoi(argv[2]);
  std::string run = argv[3];
  if (index < 0 || index >= kMaxWorkers || pairs < 1) return 2;

  HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, ObjectName("ready", run).c_str());
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, ObjectName("go", run).c_str());
  HANDLE section = OpenFileMappingA(FILE_MAP_WRITE, FALSE, ObjectName("board", run).c_str());
  Board *board = section != NULL ? static_cast<Board *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
  if (ready == NULL || go == NULL || board == nullptr) return 3;
  WorkerReport &report = board->Workers[index];

  Library library = {nullptr, nullptr};
  HANDLE mutex = NULL;
  std::string slot = ObjectName(("slot" + std::to_string(index)).c_str(), run);
  if (join) {
    if (!LoadLibraryForJoin(&library)) return 4;
    if (!JoinLeave(library)) return 5;
  } else {
    mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kMutexName);
    if (mutex == NULL || !FloorPairs(mutex, slot.c_str())) return 4;
  }

  ReleaseSemaphore(ready, 1, NULL);
  if (WaitForSingleObject(go, kGoLimitMs) != WAIT_OBJECT_0) return 6;

  LONG failures = 0;
  LONGLONG begin = Ticks();
  for (int i = 0; i < pairs; ++i) {
    bool done = join ? JoinLeave(library) : FloorPairs(mutex, slot.c_str());
    if (!done) ++failures;
  }
  LONGLONG end = Ticks();
  report.Begin = begin;
  report.End = end;
  report.Pairs = pairs;
  report.Failures = failures;
  return 0;
}

}  // namespace bench
