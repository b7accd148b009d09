#include "object_security.h"
#include "platform.h"

namespace {

// A well-known SID built in place: S-1-<authority>-<sub0>[-<sub1>].
struct WellKnownSid {
  SID Sid;
  // SID itself has room for one sub-authority; the second, 544 in Administrators' S-1-5-32-544,
  // lands here, so this must directly follow Sid.
  DWORD ExtraSubAuthority;
};

bool InitWellKnownSid(WellKnownSid *out, BYTE authority, BYTE count, DWORD sub0, DWORD sub1) {
  SID_IDENTIFIER_AUTHORITY id = {{0, 0, 0, 0, 0, authority}};
  if (!InitializeSid(&out->Sid, &id, count)) return false;
  *GetSidSubAuthority(&out->Sid, 0) = sub0;
  if (count > 1) *GetSidSubAuthority(&out->Sid, 1) = sub1;
  return true;
}

}  // namespace

bool MakeObjectSecurity(ObjectSecurity *security, const void *creator, DWORD fullRights, DWORD useRights) {
  WellKnownSid system, admins, everyone;
  if (!InitWellKnownSid(&system, 5, 1, SECURITY_LOCAL_SYSTEM_RID, 0)) return false;
  if (!InitWellKnownSid(&admins, 5, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS))
    return false;
  if (!InitWellKnownSid(&everyone, 1, 1, SECURITY_WORLD_RID, 0)) return false;
  if (creator == NULL) return false;
  if (!CopySid(sizeof security->CreatorSid, security->CreatorSid, const_cast<void *>(creator))) return false;

  PACL acl = reinterpret_cast<PACL>(security->AclBuffer);
  if (!InitializeAcl(acl, sizeof security->AclBuffer, ACL_REVISION)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, fullRights, &system.Sid)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, fullRights, &admins.Sid)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, fullRights, security->CreatorSid)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, useRights, &everyone.Sid)) return false;

  if (!InitializeSecurityDescriptor(&security->Descriptor, SECURITY_DESCRIPTOR_REVISION))
    return false;
  if (!SetSecurityDescriptorDacl(&security->Descriptor, TRUE, acl, FALSE)) return false;

  security->Attributes.nLength = sizeof security->Attributes;
  security->Attributes.lpSecurityDescriptor = &security->Descriptor;
  security->Attributes.bInheritHandle = TRUE;
  return true;
}
