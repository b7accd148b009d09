// Who uses a shadow copy, as the kernel knows it: every process that uses a
// copy holds a handle to one named event called after the copy's device, and
// every process that reads it through a definition of "0:" it did not make
// holds one to a second event called after the same device.
//
// The names come from the device path alone, which only the system names,
// so nothing written into shared memory can make a process ask about
// another copy than the one it decides about. The events are not
// inheritable (no child keeps them), and the system closes a process's
// handles however it ends: "no other handle" is the kernel's word that no
// other live process uses the copy. Anyone may hold the name of a copy it
// knows: that delays that copy's end, for as long as it holds it, and
// nothing else.
#include "platform.h"
#include "object_security.h"
#include "shadow_device.h"

namespace {

const char kUsePrefix[] = "Global\\VSSUse04.";
const char kReadPrefix[] = "Global\\VSSRead04.";
// The prefix, the device's name after "\Device\" and the terminator.
const int kNameChars = 18 + shadow_device::kPrefixChars + shadow_device::kMaxDigits;

bool NameOf(CopyUseKind kind, const wchar_t *devicePath, char name[kNameChars]) {
  if (!shadow_device::IsShadowCopyPath(devicePath)) return false;
  const char *prefix = kind == kCopyUse ? kUsePrefix : kReadPrefix;
  int n = 0;
  while (*prefix != 0) name[n++] = *prefix++;
  // IsShadowCopyPath has bounded it: "\Device\" and then plain letters and digits.
  for (const wchar_t *c = devicePath + 8; *c != 0; ++c) name[n++] = static_cast<char>(*c);
  name[n] = 0;
  return true;
}

}  // namespace

HANDLE HoldCopyUse(CopyUseKind kind, const wchar_t *devicePath, const void *creator, DWORD *error) {
  char name[kNameChars];
  *error = ERROR_BAD_PATHNAME;
  if (!NameOf(kind, devicePath, name)) return NULL;
  ObjectSecurity security;
  *error = ERROR_INVALID_SID;
  if (!MakeObjectSecurity(&security, creator, EVENT_ALL_ACCESS, SYNCHRONIZE)) return NULL;
  security.Attributes.bInheritHandle = FALSE;
  // The first user makes it; the others hold the same object, whoever made
  // it. Another account's grants the rest only what holding it needs.
  HANDLE event = CreateEventA(&security.Attributes, TRUE, FALSE, name);
  if (event == NULL && GetLastError() == ERROR_ACCESS_DENIED) event = OpenEventA(SYNCHRONIZE, FALSE, name);
  *error = event != NULL ? 0 : ErrorOfFailedCall();
  return event;
}

bool CopyUsedElsewhere(CopyUseKind kind, HANDLE held, const wchar_t *devicePath) {
  if (held != NULL) return ObjectOpenElsewhere(held);
  // Without a handle of its own the process asks for the name: only "no
  // such object" says that nobody holds it.
  char name[kNameChars];
  // A device the service named otherwise than a shadow copy's is one that
  // no other process can have verified, nor so joined.
  if (!NameOf(kind, devicePath, name)) return false;
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (event == NULL) return GetLastError() != ERROR_FILE_NOT_FOUND;
  CloseObject(event);
  return true;
}
