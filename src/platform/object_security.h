// Security of the named coordination objects.
#ifndef VSSSHARE_OBJECT_SECURITY_H
#define VSSSHARE_OBJECT_SECURITY_H

#include <windows.h>

// Storage for a self-contained descriptor: the access list and the SIDs it names
// live inside, so the descriptor needs no heap and nothing to free.
struct ObjectSecurity {
  SECURITY_ATTRIBUTES Attributes;
  SECURITY_DESCRIPTOR Descriptor;
  DWORD AclBuffer[128];
  DWORD CreatorSid[SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1];
};

// Rights every account gets on the objects: just enough to use them.
const DWORD kMutexUseRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
const DWORD kSectionUseRights = SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE;

// Fills `security` with inheritable attributes whose access list gives LocalSystem,
// Administrators and the creating account `creator` (a SID) `fullRights`, and
// Everyone `useRights`. False when the descriptor cannot be made, or there is
// no creator.
bool MakeObjectSecurity(ObjectSecurity *security, const void *creator, DWORD fullRights, DWORD useRights);

#endif
