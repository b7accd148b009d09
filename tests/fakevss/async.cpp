// The async object (IVssAsync) of one step. Its operation completes in Wait,
// so a requester that does not wait sees it pending and gets no effect.
#include <stdio.h>
#include <vsserror.h>
#include "fakevss_internal.h"

namespace fakevss {
namespace {

// Implements the IVssAsync methods as functions in a shared slot table, with the object's state in
// a zeroed heap block. NewAsync builds the object with one reference. The first Wait that is not
// made to fail settles the status and, when that status is VSS_S_ASYNC_FINISHED, has
// CompleteOperation change the owner; QueryStatus reports pending until then unless a fault
// dictates the answer. Reference counts are mirrored into the shared state, and StateLock guards
// changes to both.
const IID kUnknownIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

std::string Name(const Async *async) {
  char text[16];
  snprintf(text, sizeof text, "A%d", async->Number);
  return text;
}

// An object whose generation is no longer current must not write here: an old A1 would overwrite
// the count of the new A1. Numbers above kTrackedObjects are left out to stay inside the array.
void MirrorRefs(SharedState *state, const Async *async) {
  if (state->Generation == async->Generation && async->Number <= kTrackedObjects)
    state->AsyncRefs[async->Number] = async->Refs;
}

Async *Alive(fakevss::Object *self, const char *method) {
  Async *async = reinterpret_cast<Async *>(self);
  StateLock lock;
  // Refs can still be read after the last Release because Release leaves the memory allocated.
  if (async->Refs <= 0)
    EndProcessLoudly(FAKEVSS_EXIT_MISUSE, "MISUSE " + Name(async) + "." + method + " after its last Release");
  return async;
}

HRESULT Logged(const std::string &call, HRESULT hr, const std::string &output = std::string()) {
  LogLine("%s %s", call.c_str(), FormatResult(hr, output).c_str());
  return hr;
}

HRESULT __stdcall QueryInterface(fakevss::Object *self, REFIID iid, void **out) {
  Async *async = Alive(self, "QueryInterface");
  std::string call = Name(async) + ".QueryInterface(" + FormatGuid(iid) + ")";
  if (out == NULL) return Logged(call, E_POINTER);
  *out = NULL;
  if (!IsEqualGUID(iid, kUnknownIid)) return Logged(call, E_NOINTERFACE);
  StateLock lock;
  async->Refs++;
  MirrorRefs(lock.Get(), async);
  *out = self;
  return Logged(call, S_OK, Name(async));
}

ULONG __stdcall AddRef(fakevss::Object *self) {
  Async *async = Alive(self, "AddRef");
  StateLock lock;
  ULONG refs = ++async->Refs;
  MirrorRefs(lock.Get(), async);
  LogLine("%s.AddRef -> %lu", Name(async).c_str(), refs);
  return refs;
}

ULONG __stdcall Release(fakevss::Object *self) {
  Async *async = Alive(self, "Release");
  StateLock lock;
  ULONG refs = --async->Refs;
  MirrorRefs(lock.Get(), async);
  // AsyncLive counts objects of the current generation only, so one left over from an earlier
  // generation must not lower it.
  if (refs == 0 && lock->Generation == async->Generation) lock->Counters.AsyncLive--;
  LogLine("%s.Release -> %lu", Name(async).c_str(), refs);
  return refs;
}

HRESULT __stdcall Wait(fakevss::Object *self) {
  Async *async = Alive(self, "Wait");
  std::string call = Name(async) + ".Wait";
  bool block = false;
  {
    StateLock lock;
    block = async->Armed.Kind == FAKEVSS_FAULT_BLOCK;
    if (block) async->Armed.Kind = FAKEVSS_FAULT_NONE;  // one block per operation
  }
  if (block) BlockHere(call);  // without the lock, so that others go on
  bool copyMade = false;
  {
    StateLock lock;
    // Leaves Completed false, so the operation stays pending and a further Wait fails the same
    // way.
    if (async->Armed.Kind == FAKEVSS_FAULT_WAIT_FAILS) return Logged(call, async->Armed.Value);
    // Keeps a second Wait from repeating the effect. It also covers an object made for a failed
    // call, which starts out completed.
    if (!async->Completed) {
      async->Completed = true;
      async->Status = async->Armed.Kind == FAKEVSS_FAULT_STATUS ? async->Armed.Value : VSS_S_ASYNC_FINISHED;
      // CompleteOperation takes StateLock again on this thread, so the lock must allow nesting. It
      // returns true only when this call made the shadow copy.
      if (async->Status == VSS_S_ASYNC_FINISHED) copyMade = CompleteOperation(async->Owner, async->Step);
    }
  }
  // Part of making the copy, so done before Wait returns; without the lock,
  // since it waits for a helper program.
  if (copyMade) {
    MakeCopyDevice(async->Owner);
    MakeFrozenCopy(async->Owner);
  }
  // S_OK says only that the waiting ended; a failed operation shows in QueryStatus.
  return Logged(call, S_OK);
}

HRESULT __stdcall QueryStatus(fakevss::Object *self, HRESULT *status, INT *reserved) {
  (void)reserved;
  Async *async = Alive(self, "QueryStatus");
  std::string call = Name(async) + ".QueryStatus";
  if (status == NULL) return Logged(call, E_POINTER);
  StateLock lock;
  if (async->Armed.Kind == FAKEVSS_FAULT_QUERY_STATUS_FAILS) return Logged(call, async->Armed.Value);
  if (async->Armed.Kind == FAKEVSS_FAULT_STATUS)
    *status = async->Armed.Value;
  else
    *status = async->Completed ? async->Status : VSS_S_ASYNC_PENDING;
  return Logged(call, S_OK, FormatHr(*status));
}

void *const *AsyncSlots() {
  static void *slots[kAsyncSlotCount];
  static bool filled = [] {
    FillAsyncTraps(slots);  // Cancel stays a trap
    slots[kAsyncQueryInterface] = reinterpret_cast<void *>(&QueryInterface);
    slots[kAsyncAddRef] = reinterpret_cast<void *>(&AddRef);
    slots[kAsyncRelease] = reinterpret_cast<void *>(&Release);
    slots[kAsyncWait] = reinterpret_cast<void *>(&Wait);
    slots[kAsyncQueryStatus] = reinterpret_cast<void *>(&QueryStatus);
    return true;
  }();
  (void)filled;
  return slots;
}

}  // namespace

Async *NewAsync(Components *owner, int step, const Fault &fault, HRESULT failedWith) {
  // No constructor runs, so the zeroing is what makes Completed start as false.
  void *memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Async));
  if (memory == NULL) return NULL;
  Async *async = static_cast<Async *>(memory);
  async->Slots = AsyncSlots();
  async->Refs = 1;
  // Stored without taking a reference: the requester may be released first, which
  // CompleteOperation checks through Refs.
  async->Owner = owner;
  async->Step = step;
  async->Armed = fault;
  if (FAILED(failedWith)) {
    // Handed back by a call that failed: there is no operation behind it.
    async->Armed.Kind = FAKEVSS_FAULT_NONE;
    async->Completed = true;
    async->Status = failedWith;
  }
  StateLock lock;
  async->Number = ++lock->Counters.AsyncCreated;
  async->Generation = lock->Generation;
  lock->Counters.AsyncLive++;
  MirrorRefs(lock.Get(), async);
  return async;
}

}  // namespace fakevss
