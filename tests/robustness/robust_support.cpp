/*
 * Looks at the named mutex, section and device from outside the library, so that a test can
 * compare what is left after its calls. The named objects are only opened, never created, and each
 * handle is closed before returning, so that a probe does not itself keep an object alive.
 */
#include "robust_support.h"

#include <thread>

#include "fakevss_control.h"
#include "test_helpers.h"

namespace robust {

namespace {
const char *MutexName(bool global) { return global ? "Global\\VSSMutex04" : "VSSMutex04"; }
const char *SectionName(bool global) { return global ? "Global\\VSSShared04" : "VSSShared04"; }
}  // namespace

bool MutexFree(bool global) {
  bool free = false;
  // A wait by the thread that already owns a mutex succeeds at once, so only a fresh thread can
  // tell held from free.
  std::thread taker([&free, global] {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, MutexName(global));
    if (mutex == NULL) {
      free = true;
      return;
    }
    DWORD waited = WaitForSingleObject(mutex, 0);
    // An abandoned wait also hands over ownership, so it needs the release too; WAIT_TIMEOUT
    // leaves nothing to release.
    free = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (free) ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  // The thread writes to a local by reference, so it must finish before the result is read.
  taker.join();
  return free;
}

bool MutexExists(bool global) {
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, MutexName(global));
  if (mutex != NULL) CloseHandle(mutex);
  return mutex != NULL;
}

bool SectionExists(bool global) {
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, SectionName(global));
  if (section != NULL) CloseHandle(section);
  return section != NULL;
}

LiveObjects ServiceLive() {
  FakeVssCounters c;
  FakeVss_GetCounters(&c);
  LiveObjects live = {c.ComponentsLive, c.AsyncLive, c.SnapshotsLive};
  return live;
}

std::string Describe(const LiveObjects &live) {
  return "requesters " + Str(live.Components) + ", async " + Str(live.Async) + ", copies " +
         Str(live.Snapshots);
}

std::string Device() {
  std::wstring target = vsstest::QueryExposureDevice();
  // Each wide character is cut to one char, which keeps ASCII paths intact.
  return std::string(target.begin(), target.end());
}

std::string Str(long long value) { return std::to_string(value); }

}  // namespace robust
