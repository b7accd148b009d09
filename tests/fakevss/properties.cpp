// Snapshot properties as the service hands them out (strings from the COM
// task allocator) and VssFreeSnapshotProperties, which gives them back.
#include <objbase.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <vector>
#include "fakevss_internal.h"

namespace fakevss {
namespace {

// Properties handed out in this process, to name what comes back.
struct HandedOut {
  int Number;  // P<Number>
  // A reset raises the shared generation, so records made before it stop matching.
  LONG Generation;
  // Compared as an address only and not read through, since the caller may have reused that
  // memory.
  const VSS_SNAPSHOT_PROP *Where;
  const WCHAR *Key;  // the original volume name string, always allocated
  bool Freed;
};
// Belongs to this process, unlike the shared counters, and is made on the first fill. Properties
// filled in another process are therefore logged as unknown when freed here.
std::vector<HandedOut> *Records;  // under the state lock

// Gives null for null text and also when the allocation fails, so a null field can mean either.
WCHAR *Copy(const WCHAR *text) {
  if (text == NULL) return NULL;
  size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
  WCHAR *copy = static_cast<WCHAR *>(CoTaskMemAlloc(bytes));
  if (copy != NULL) memcpy(copy, text, bytes);
  return copy;
}

// CoTaskMemFree accepts null. Clearing the pointer is what lets a second free of the same
// properties be told from a first one.
void FreeString(VSS_PWSZ *text) {
  CoTaskMemFree(*text);
  *text = NULL;
}

}  // namespace

// Fills the properties and records their address and volume name pointer, by which
// FakeVssFreeSnapshotProperties later finds the number. In a name mode other than the two tested
// here the device stays null, and *logged reads, for the third fill, "P3 null".
void FillProperties(const Components *owner, VSS_SNAPSHOT_PROP *properties, std::string *logged) {
  StateLock lock;
  WCHAR numbered[64];
  const WCHAR *device = NULL;
  if (lock->NameMode == kChosenName) {
    device = lock->DeviceName;
  } else if (lock->NameMode == kNumberedName) {
    _snwprintf(numbered, 64, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy%d", owner->CopyNumber);
    // _snwprintf leaves out the terminator when the text fills the buffer.
    numbered[63] = 0;
    device = numbered;
  }
  WCHAR volume[64];
  // The letter's code becomes the last two hex digits: 'C' is 0x43, so the name ends in 43}\.
  _snwprintf(volume, 64, L"\\\\?\\Volume{FA4E0000-0000-0000-0000-0000000000%02X}\\",
             static_cast<unsigned>(owner->Letter));
  volume[63] = 0;

  // Every field, with values a test can recognise.
  memset(properties, 0, sizeof *properties);
  properties->m_SnapshotId = owner->SnapshotId;
  properties->m_SnapshotSetId = owner->SetId;
  properties->m_lSnapshotsCount = 1;
  properties->m_pwszSnapshotDeviceObject = Copy(device);
  properties->m_pwszOriginalVolumeName = Copy(volume);
  properties->m_pwszOriginatingMachine = Copy(L"FAKEVSS-ORIGIN");
  properties->m_pwszServiceMachine = Copy(L"FAKEVSS-SERVICE");
  properties->m_pwszExposedName = Copy(L"FAKEVSS-EXPOSED-NAME");
  properties->m_pwszExposedPath = Copy(L"FAKEVSS-EXPOSED-PATH");
  properties->m_ProviderId = kFakeProviderId;
  properties->m_lSnapshotAttributes = 0x0000FA4E;
  properties->m_tsCreationTimestamp = 0x01C0FA4E00000000LL;
  properties->m_eStatus = VSS_SS_CREATED;

  if (Records == NULL) Records = new std::vector<HandedOut>();
  // The counter is shared and raised before use, so numbers start at P1 after a reset and do not
  // repeat across processes.
  HandedOut record = {static_cast<int>(++lock->Counters.PropertiesFilled), lock->Generation, properties,
                      properties->m_pwszOriginalVolumeName, false};
  Records->push_back(record);
  char name[16];
  snprintf(name, sizeof name, "P%d ", record.Number);
  *logged = name + FormatWide(properties->m_pwszSnapshotDeviceObject);
}

}  // namespace fakevss

// Frees the strings, as the platform's does, whoever filled the record.
extern "C" void __stdcall FakeVssFreeSnapshotProperties(VSS_SNAPSHOT_PROP *properties) {
  using namespace fakevss;
  if (properties == NULL) {
    LogLine("VssFreeSnapshotProperties(null)");
    return;
  }
  StateLock lock;
  HandedOut *known = NULL;
  HandedOut *freedBefore = NULL;
  if (Records != NULL) {
    // Newest first, because one caller's structure may be filled many times at the same address.
    // An unfreed record must also match the volume name pointer.
    for (size_t i = Records->size(); i-- > 0;) {
      HandedOut &record = (*Records)[i];
      if (record.Where != properties || record.Generation != lock->Generation) continue;
      if (!record.Freed && record.Key == properties->m_pwszOriginalVolumeName) {
        known = &record;
        break;
      }
      if (record.Freed && properties->m_pwszOriginalVolumeName == NULL && freedBefore == NULL) freedBefore = &record;
    }
  }
  // Freed only after the search, which needs the volume name pointer that FreeString clears.
  VSS_PWSZ *strings[] = {&properties->m_pwszSnapshotDeviceObject, &properties->m_pwszOriginalVolumeName,
                         &properties->m_pwszOriginatingMachine,   &properties->m_pwszServiceMachine,
                         &properties->m_pwszExposedName,          &properties->m_pwszExposedPath};
  for (VSS_PWSZ *text : strings) FreeString(text);
  if (known != NULL) {
    known->Freed = true;
    lock->Counters.PropertiesFreed++;
    LogLine("VssFreeSnapshotProperties(P%d)", known->Number);
  } else if (freedBefore != NULL) {
    LogLine("VssFreeSnapshotProperties(P%d again)", freedBefore->Number);
  } else {
    unsigned long address = static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(properties));
    LogLine("VssFreeSnapshotProperties(0x%08lX unknown)", address);
  }
}
