// Load and unload.
#include "../coordination/process_state.h"
#include "vssshare_exports.h"
#include "../coordination/holders.h"
#include "../platform/platform.h"
#include "../requester/requester.h"

namespace {

// An end that was carried out; the others (-4, -5, -103) leave the share held.
bool EndCarriedOut(int32_t result) {
  return result == VSSSHARE_OK || result == VSSSHARE_E_COMPLETION_FAILED ||
         result == VSSSHARE_E_DEVICE_FAILED || result == VSSSHARE_E_COPY_LOST;
}

// Gives back every share the process still holds, stopping where an end is
// refused: an owner with other users keeps its copy for them.
void EndEverything() {
  while (State.Role != None) {
    if (!EndCarriedOut(VSS_End())) break;
  }
}

void Detach() {
  EndEverything();
  if (State.MutexHandle != NULL) CloseObject(State.MutexHandle);
  if (State.MappedView != NULL) UnmapView(State.MappedView);
  if (State.SectionHandle != NULL) CloseObject(State.SectionHandle);
  LetGoOfHolders();
  TearDownCom();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH)
    SetUpCom();  // a failure shows later, as a start that cannot make its copy
  else if (reason == DLL_PROCESS_DETACH)
    Detach();
  return TRUE;
}
