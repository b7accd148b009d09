// VSS_Init: the named mutex and the shared record.
#include <string.h>
#include "../control/process_state.h"
#include "../control/vssshare_exports.h"
#include "../platform/platform.h"

namespace {

const char kLocalMutexName[] = "VSSMutex04";
const char kLocalSectionName[] = "VSSShared04";
const char kGlobalMutexName[] = "Global\\VSSMutex04";
const char kGlobalSectionName[] = "Global\\VSSShared04";

// Stores a section attempt. A failed map keeps the former record, a failed
// create or open keeps both former view fields.
void StoreSection(const SharedSection &section, bool zeroIfNew) {
  State.SectionHandle = section.Handle;
  if (!section.MapTried) return;
  State.MappedView = section.View;
  if (section.View == NULL) return;
  State.SectionView = static_cast<SharedRecord *>(section.View);
  if (zeroIfNew && !section.Existed) memset(section.View, 0, kSharedSectionBytes);
}

}  // namespace

extern "C" int32_t __cdecl VSS_Init(int32_t mode) {
  switch (mode) {
    case VSSSHARE_MODE_LOCAL:
    case VSSSHARE_MODE_GLOBAL: {
      bool global = mode == VSSSHARE_MODE_GLOBAL;
      State.MutexHandle = CreateSharedMutex(global ? kGlobalMutexName : kLocalMutexName);
      StoreSection(CreateSharedSection(global ? kGlobalSectionName : kLocalSectionName), true);
      break;
    }
    case VSSSHARE_MODE_OPEN_GLOBAL:
      State.MutexHandle = OpenSharedMutex(kGlobalMutexName);
      StoreSection(OpenSharedSection(kGlobalSectionName), false);
      break;
    default:
      break;
  }
  return VSSSHARE_OK;
}
