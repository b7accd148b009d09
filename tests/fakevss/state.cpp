// The state every process of the prefix shares: configuration, counters,
// reference counts and the call log in one named section, under one named
// mutex; and the two named objects a BLOCK fault uses.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include "fakevss_internal.h"

namespace fakevss {
namespace {

const char kSectionName[] = "FakeVssState";
const char kMutexName[] = "FakeVssStateMutex";
// Auto-reset: each block is seen by one FakeVss_WaitBlocked.
const char kBlockedEventName[] = "FakeVssBlocked";
// One count per FakeVss_Unblock, one blocked call released per count.
const char kUnblockSemaphoreName[] = "FakeVssUnblock";
// The fixed part of SharedState and the log share this size; see LogCapacity.
const DWORD kSectionBytes = 4 * 1024 * 1024;
// A new section is all zeros, so a nonzero mark tells a state already set up from a fresh one.
const DWORD kMagic = 0x46564153;  // "FVAS"
// A lock that cannot be had in this long means a process is stuck holding it.
const DWORD kLockLimitMs = 30000;

HANDLE Section;
HANDLE Mutex;
HANDLE BlockedEvent;
HANDLE UnblockSemaphore;
SharedState *Mapped;  // the view of the section

// Bytes left for the log, its terminator included.
int LogCapacity() { return static_cast<int>(kSectionBytes - offsetof(SharedState, Log)); }

// Clears the fields in front of the log and empties the log by its first byte alone, leaving the
// old text behind it untouched. The caller holds the lock.
void InitializeState(SharedState *state) {
  memset(state, 0, offsetof(SharedState, Log));
  state->Log[0] = 0;
  state->Magic = kMagic;
}

// The caller holds the lock and has checked that the text and a terminator fit. length leaves the
// terminator out.
void Append(SharedState *state, const char *text, int length) {
  memcpy(state->Log + state->LogLength, text, length);
  state->LogLength += length;
  state->Log[state->LogLength] = 0;
}

}  // namespace

// Creates the named objects, or opens those another process has made. On failure whatever was
// opened stays in the globals, for CloseSharedState to give back.
bool OpenSharedState() {
  Mutex = CreateMutexA(NULL, FALSE, kMutexName);
  Section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, kSectionBytes, kSectionName);
  BlockedEvent = CreateEventA(NULL, FALSE, FALSE, kBlockedEventName);
  // Starts at zero, so a blocked call waits until someone signals.
  UnblockSemaphore = CreateSemaphoreA(NULL, 0, 0x7FFFFFFF, kUnblockSemaphoreName);
  if (Mutex == NULL || Section == NULL || BlockedEvent == NULL || UnblockSemaphore == NULL) return false;
  Mapped = static_cast<SharedState *>(MapViewOfFile(Section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (Mapped == NULL) return false;
  // Mapped must be set by now, since the lock takes its pointer from it. Testing the mark under
  // the lock keeps two processes attaching together from both initializing, which would wipe what
  // the first had written.
  StateLock lock;
  if (lock->Magic != kMagic) InitializeState(lock.Get());
  return true;
}

// Also clears up after an open that failed halfway, hence the null tests.
void CloseSharedState() {
  if (Mapped != NULL) UnmapViewOfFile(Mapped);
  Mapped = NULL;
  HANDLE *handles[] = {&Section, &Mutex, &BlockedEvent, &UnblockSemaphore};
  for (HANDLE *handle : handles) {
    if (*handle != NULL) CloseHandle(*handle);
    *handle = NULL;
  }
}

// A thread that holds the mutex may take it again, so LogLine can be called with a StateLock
// alive. Failure ends the process, so code behind a StateLock needs no error path.
StateLock::StateLock() : State(Mapped) {
  DWORD waited = Mutex != NULL ? WaitForSingleObject(Mutex, kLockLimitMs) : WAIT_FAILED;
  // An abandoned mutex is ours all the same: a host killed mid-call must not
  // stop the others.
  if (State == NULL || (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)) {
    fprintf(stderr, "fakevss: the shared state \"%s\" cannot be locked\n", kSectionName);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), FAKEVSS_EXIT_NO_STATE);
  }
}

// Each successful wait needs its own release; with nested locks only the outermost one lets other
// processes in.
StateLock::~StateLock() { ReleaseMutex(Mutex); }

void ResetSharedState() {
  StateLock lock;
  // Read before the state is cleared and put back one higher, say 4 to 5, so that holders of the
  // old number can tell they are out of date.
  LONG generation = lock->Generation + 1;
  InitializeState(lock.Get());
  lock->Generation = generation;
  ClearBlockEvents();
}

// Returns the full log length even when the copy is cut short: with 10 characters logged and a
// size of 4, it copies 3 and a terminator and returns 10. A null buffer just asks for the length.
int CopyLog(char *buffer, int size) {
  StateLock lock;
  int length = lock->LogLength;
  if (buffer != NULL && size > 0) {
    int copied = length < size - 1 ? length : size - 1;
    memcpy(buffer, lock->Log, copied);
    buffer[copied] = 0;
  }
  return length;
}

void LogLine(const char *format, ...) {
  // Device names may be thousands of characters long.
  char text[3 * kDeviceNameChars + 512];
  int length = snprintf(text, sizeof text, "[%lu] ", GetCurrentProcessId());
  va_list arguments;
  va_start(arguments, format);
  // The byte held back leaves room for the newline, which replaces the terminator; Append goes by
  // length and writes its own.
  vsnprintf(text + length, sizeof text - length - 1, format, arguments);
  va_end(arguments);
  length = static_cast<int>(strlen(text));
  text[length++] = '\n';

  StateLock lock;
  // Once the log is marked full, later lines are only counted, until a reset.
  if (lock->LogFull) {
    lock->Counters.LogLinesDropped++;
    return;
  }
  char full[64];
  int fullLength = snprintf(full, sizeof full, "[%lu] LOG FULL\n", GetCurrentProcessId());
  if (lock->LogLength + length + fullLength + 1 > LogCapacity()) {
    Append(lock.Get(), full, fullLength);
    lock->LogFull = 1;
    lock->Counters.LogLinesDropped++;
    return;
  }
  Append(lock.Get(), text, length);
}

// Prints before logging, because LogLine needs the state lock and may itself end the process if it
// cannot get it.
void EndProcessLoudly(UINT exitCode, const std::string &text) {
  fprintf(stderr, "\nfakevss: %s (pid %lu, exit code %u)\n", text.c_str(), GetCurrentProcessId(), exitCode);
  fflush(stderr);
  LogLine("%s", text.c_str());
  // TerminateProcess, not ExitProcess: nothing of the caller may run after
  // this, not even its detach code, which would talk to the service again.
  TerminateProcess(GetCurrentProcess(), exitCode);
  // Keeps this thread from returning to its caller should TerminateProcess come back.
  for (;;) Sleep(INFINITE);
}

// Tells which fault kinds make sense at which step. A null object, for example, fits the create
// step and the four asynchronous ones, while a status fault fits only the asynchronous ones.
// Unknown kinds are refused.
bool FaultApplies(int step, int kind) {
  bool create = step == FAKEVSS_STEP_CREATE;
  bool async = step == FAKEVSS_STEP_GATHER_WRITER_METADATA || step == FAKEVSS_STEP_PREPARE_FOR_BACKUP ||
               step == FAKEVSS_STEP_DO_SNAPSHOT_SET || step == FAKEVSS_STEP_BACKUP_COMPLETE;
  switch (kind) {
    case FAKEVSS_FAULT_NONE:
    case FAKEVSS_FAULT_FAIL:
    case FAKEVSS_FAULT_BLOCK:
      return true;
    case FAKEVSS_FAULT_FAIL_WITH_OUTPUT:
      return create || async || step == FAKEVSS_STEP_START_SNAPSHOT_SET ||
             step == FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET || step == FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES;
    case FAKEVSS_FAULT_WAIT_FAILS:
    case FAKEVSS_FAULT_QUERY_STATUS_FAILS:
    case FAKEVSS_FAULT_STATUS:
      return async;
    case FAKEVSS_FAULT_NULL_OBJECT:
      return create || async;
    default:
      return false;
  }
}

// Counts one call against the step's fault. With Countdown at 3, two calls pass and the third gets
// the fault; the slot then rests at 0, unarmed, or with Always goes back to 1 so that each later
// call gets it too. step indexes the array unchecked.
Fault TakeFault(int step) {
  Fault none = {FAKEVSS_FAULT_NONE, S_OK};
  StateLock lock;
  FaultSlot &slot = lock->Faults[step];
  if (slot.Countdown == 0) return none;
  if (--slot.Countdown > 0) return none;
  if (slot.Always) slot.Countdown = 1;
  Fault fault = {static_cast<int>(slot.Kind), static_cast<HRESULT>(slot.Value)};
  return fault;
}

// Logs before signalling, so that whoever waits for the block finds the line already there. Call
// it without a StateLock, or other processes could not reach the state during the wait.
void BlockHere(const std::string &call) {
  LogLine("%s (blocked)", call.c_str());
  SetEvent(BlockedEvent);
  if (WaitForSingleObject(UnblockSemaphore, FAKEVSS_BLOCK_LIMIT_MS) != WAIT_OBJECT_0)
    EndProcessLoudly(FAKEVSS_EXIT_BLOCKED, "BLOCK NOT RELEASED " + call);
}

// The count is kept if no call is blocked yet, and the next one to block then passes at once.
void SignalUnblock() { ReleaseSemaphore(UnblockSemaphore, 1, NULL); }

bool WaitForBlocked(DWORD timeoutMs) { return WaitForSingleObject(BlockedEvent, timeoutMs) == WAIT_OBJECT_0; }

// Takes leftover counts with waits that return immediately; one left behind would release the next
// blocked call too early.
void ClearBlockEvents() {
  ResetEvent(BlockedEvent);
  while (WaitForSingleObject(UnblockSemaphore, 0) == WAIT_OBJECT_0) {
  }
}

std::string FormatHr(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// 38 characters and a terminator, within the 40.
std::string FormatGuid(const GUID &id) {
  char text[40];
  snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
           id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

// Null comes out as a bare null and text in quotes, so an empty string stays distinct. Passing -1
// makes the byte count include the terminator, which the resize drops.
std::string FormatWide(const WCHAR *text) {
  if (text == NULL) return "null";
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  std::string narrow(bytes > 0 ? bytes : 1, '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], bytes, NULL, NULL);
  narrow.resize(strlen(narrow.c_str()));
  return "\"" + narrow + "\"";
}

// E_FAIL with output "P1 null" gives "-> failed 0x80004005, P1 null". On success the output
// replaces the code, which shows only when there is no output.
std::string FormatResult(HRESULT hr, const std::string &output) {
  if (!FAILED(hr)) return "-> " + (output.empty() ? FormatHr(hr) : output);
  return "-> failed " + FormatHr(hr) + (output.empty() ? "" : ", " + output);
}

}  // namespace fakevss

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
    if (!fakevss::OpenSharedState()) {
      // The error is read before CloseSharedState, whose calls could change it.
      fprintf(stderr, "fakevss: cannot open the shared state (error %lu)\n", GetLastError());
      fflush(stderr);
      fakevss::CloseSharedState();
      return FALSE;
    }
  } else if (reason == DLL_PROCESS_DETACH && reserved == NULL) {
    // Only on FreeLibrary: at process exit the state must stay usable for
    // any other module still being detached.
    fakevss::CloseSharedState();
  }
  return TRUE;
}
