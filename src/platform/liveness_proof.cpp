// The named object by which a process proves to the others that it holds
// something: a named event that only it has open.
//
// The event is not inheritable, so that no child it starts keeps the object
// alive. The kernel destroys a named object with its last handle, which at
// the latest is when the process ends, however it ends. So "no object of
// that name" proves that nobody holds what the name stands for, across
// accounts and sessions. Neither the thread that made the object nor its
// exit matters. Every other answer of an open, access denied among them,
// proves nothing and counts as held.
#include "platform.h"
#include "object_security.h"

HANDLE CreateLivenessProof(const char *name, const void *creator) {
  ObjectSecurity security;
  if (!MakeObjectSecurity(&security, creator, EVENT_ALL_ACCESS, SYNCHRONIZE)) return NULL;
  security.Attributes.bInheritHandle = FALSE;
  HANDLE event = CreateEventA(&security.Attributes, TRUE, FALSE, name);
  // Read at once: only a new object is this process's proof.
  DWORD error = GetLastError();
  if (event != NULL && error == ERROR_ALREADY_EXISTS) {
    CloseObject(event);
    return NULL;
  }
  return event;
}

bool LivenessProofGone(const char *name, HANDLE *unclosed) {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (event != NULL) {
    if (!CloseObject(event)) *unclosed = event;
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}
