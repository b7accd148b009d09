// The events through which the snaprun tests and the childprobe.exe they run
// meet (PROBE_STARTED, PROBE_WAIT): the probe opens them by name. Only the
// tests use this; childprobe and ctrlsender take what they share from
// run_kit.h.
#ifndef VSSSHARE_SNAPRUN_NAMED_EVENT_H
#define VSSSHARE_SNAPRUN_NAMED_EVENT_H

#include <windows.h>

#include <string>

#include "test_files.h"

namespace snaptest {

// Bounds every wait for a process or an event: a run that hangs fails the
// test instead of hanging it. No run comes near it when all is well.
const DWORD kLimitMs = 60000;

// A manual-reset event of a name of its own, not set at first.
class NamedEvent {
 public:
  NamedEvent() : Name(vsstest::UniqueName(L"event")), Handle(CreateEventW(NULL, TRUE, FALSE, Name.c_str())) {}
  ~NamedEvent() { CloseHandle(Handle); }
  void Set() { SetEvent(Handle); }
  bool Wait(DWORD timeoutMs = kLimitMs) { return WaitForSingleObject(Handle, timeoutMs) == WAIT_OBJECT_0; }

  std::wstring Name;
  HANDLE Handle;

  NamedEvent(const NamedEvent &) = delete;
  NamedEvent &operator=(const NamedEvent &) = delete;
};

// A NamedEvent that is set as it goes, so that a probe still waiting on it
// (its test failed half-way, or killed the snaprun above it) ends rather
// than staying on.
class ReleasingEvent : public NamedEvent {
 public:
  ~ReleasingEvent() { Set(); }
};

}  // namespace snaptest

#endif
