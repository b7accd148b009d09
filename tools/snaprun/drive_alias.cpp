// --as X:: the frozen volume under a drive letter of the user's choice.
//
// The letter follows the library's rule for "0:": a mapping is removed by
// the one that made it, or by anyone once the copy it names is gone, and
// then only that exact mapping, after a look at what the letter names.
#include "drive_alias.h"

#include "drive_letters.h"
#include "exit_codes.h"
#include "messages.h"

namespace {

// A shadow copy's device path is short (see shadow_device.h); this is room
// for one with plenty to spare.
const int kPathChars = 64;

// How many leftovers a claim takes back at most: each removal may bring an
// older definition back on top (Windows stacks them).
const int kMostTakeBacks = 8;

// The definition this run made, while it stands.
char definedAlias = 0;
wchar_t definedPath[kPathChars];

// Text from the object namespace, shown on one line.
Line &AddShown(Line &line, const wchar_t *text) {
  for (; *text != 0; ++text) line.Add(*text < 0x20 || *text == 0x7F ? L'?' : *text);
  return line;
}

// ", a disk" and such, for a letter the system has a kind of drive for.
Line &AddDriveKind(Line &line, char letter) {
  wchar_t root[4] = {static_cast<wchar_t>(letter), L':', L'\\', 0};
  switch (GetDriveTypeW(root)) {
    case DRIVE_FIXED:
      return line.Add(L", a disk");
    case DRIVE_REMOVABLE:
      return line.Add(L", a removable disk");
    case DRIVE_REMOTE:
      return line.Add(L", a network drive");
    case DRIVE_CDROM:
      return line.Add(L", a CD or DVD drive");
    case DRIVE_RAMDISK:
      return line.Add(L", a RAM disk");
    default:
      return line;
  }
}

// "X: is in use (it names <target>, <what that is>)", as the look found it.
Line &AddInUse(Line &line, char alias, const LetterLook &look) {
  line.AddDrive(alias).Add(L" is in use (it names ");
  AddShown(line, look.Mappings);
  switch (look.State) {
    case kLetterLiveCopy:
      line.Add(L", a shadow copy that still exists");
      break;
    case kLetterCopyUnknown:
      line.Add(L", a shadow copy whose device cannot be looked at: ").AddCause(look.Error);
      break;
    case kLetterDeadCopy:
      line.Add(L", a shadow copy that has ended");
      break;
    default:
      AddDriveKind(line, alias);
      break;
  }
  return line.Add(L')');
}

int RefuseInUse(char alias, const LetterLook &look) {
  Line line;
  if (look.State == kLetterUnreadable) {
    line.Add(L"cannot tell whether ").AddDrive(alias).Add(L" is free (").AddCause(look.Error).Add(L')');
  } else {
    AddInUse(line, alias, look);
  }
  PrintError(line.Add(L"; give --as a drive letter that names nothing"));
  return kExitAliasInUse;
}

// One terminated path of at most kPathChars - 1 characters.
bool CopyPath(const wchar_t *from, wchar_t *to) {
  int n = 0;
  for (; from[n] != 0; ++n) {
    if (n == kPathChars - 1) return false;
    to[n] = from[n];
  }
  to[n] = 0;
  return true;
}

}  // namespace

int ClaimAlias(char alias) {
  LetterLook look;
  for (int round = 0; round <= kMostTakeBacks; ++round) {
    LookAtLetter(alias, &look);
    if (look.State == kLetterFree) return 0;
    if (look.State != kLetterDeadCopy || round == kMostTakeBacks) break;
    // Its copy has ended: whoever defined it, it serves nobody now.
    DWORD error = RemoveLetterMapping(alias, look.Mappings);
    Line line;
    if (error != 0) {
      line.AddDrive(alias).Add(L" names a shadow copy that has ended (");
      AddShown(line, look.Mappings).Add(L"), but it cannot be taken back (").AddCause(error);
      PrintError(line.Add(L"); give --as another drive letter"));
      return kExitAliasInUse;
    }
    line.Add(L"took back ").AddDrive(alias).Add(L", which named a shadow copy that has ended (");
    PrintProgress(AddShown(line, look.Mappings).Add(L')'));
  }
  return RefuseInUse(alias, look);
}

int DefineAlias(char alias, char drive, wchar_t *root, Line *problem) {
  // The copy's kernel device, as the library defined "0:" to it (or found
  // it so, for a copy it joined): a letter to it is judged by the same rule.
  LetterLook zero;
  LookAtLetter('0', &zero);
  Line &line = *problem;
  if (zero.State == kLetterUnreadable || zero.State == kLetterFree) {
    line.Add(L"cannot define ").AddDrive(alias).Add(L" for the shadow copy of ").AddDrive(drive);
    if (zero.State == kLetterFree)
      line.Add(L": 0: names nothing");
    else
      line.Add(L": what 0: names cannot be read (").AddCause(zero.Error).Add(L')');
    line.Add(L"; the command was not started");
    return kExitAliasNotDefined;
  }
  if (zero.State == kLetterOther || !CopyPath(zero.Mappings, definedPath)) {
    line.Add(L"cannot define ").AddDrive(alias).Add(L" for the shadow copy of ").AddDrive(drive);
    AddShown(line.Add(L": 0: names "), zero.Mappings).Add(L", not a shadow copy's device");
    line.Add(L"; the command was not started");
    return kExitAliasNotDefined;
  }
  wchar_t name[3] = {static_cast<wchar_t>(alias), L':', 0};
  BOOL defined = DefineDosDeviceW(DDD_RAW_TARGET_PATH, name, definedPath);
  DWORD error = defined ? 0 : GetLastError();
  LetterLook look;
  LookAtLetter(alias, &look);
  if (defined) {
    // From here on RemoveAlias takes it back, whatever follows.
    definedAlias = alias;
    // Another program may have defined the letter since the claim: Windows
    // stacks this definition on that one, which must not be covered.
    const wchar_t *under = look.Mappings + lstrlenW(look.Mappings) + 1;
    if (look.Mappings[0] != 0 && SamePath(look.Mappings, definedPath) && *under == 0) {
      root[0] = static_cast<wchar_t>(alias);
      root[1] = L':';
      root[2] = L'\\';
      root[3] = 0;
      Line ready;
      ready.Add(L"the shadow copy of ").AddDrive(drive).Add(L" is under ").AddDrive(alias);
      PrintProgress(ready.Add(L"\\ too"));
      return 0;
    }
    if (ListHolds(look.Mappings, definedPath) && RemoveLetterMapping(alias, definedPath) == 0) definedAlias = 0;
    LookAtLetter(alias, &look);
  }
  if (look.State != kLetterFree && look.State != kLetterUnreadable) {
    // Wine refuses a second definition where Windows stacks it: either way
    // another program got there first.
    AddInUse(line, alias, look).Add(L": another program defined it while the shadow copy of ").AddDrive(drive);
    line.Add(L" was made; the command was not started; give --as a drive letter that names nothing");
    return kExitAliasInUse;
  }
  line.Add(L"cannot define ").AddDrive(alias).Add(L" for the shadow copy of ").AddDrive(drive);
  if (error == 0) error = look.Error != 0 ? look.Error : ERROR_GEN_FAILURE;
  line.Add(L" (").AddCause(error);
  line.Add(L"); the command was not started");
  return kExitAliasNotDefined;
}

void RemoveAlias(Line *warning) {
  if (definedAlias == 0) return;
  char alias = definedAlias;
  definedAlias = 0;
  LetterLook look;
  LookAtLetter(alias, &look);
  if (look.State == kLetterUnreadable) {
    warning->Add(L"warning: cannot look at ").AddDrive(alias).Add(L" to remove it (").AddCause(look.Error);
    warning->Add(L"); once the shadow copy has ended, the next snaprun --as ").AddDrive(alias);
    warning->Add(L" takes it back");
    return;
  }
  if (ListHolds(look.Mappings, definedPath)) {
    DWORD error = RemoveLetterMapping(alias, definedPath);
    if (error == 0) return;
    warning->Add(L"warning: ").AddDrive(alias).Add(L" could not be removed (").AddCause(error);
    warning->Add(L"); once the shadow copy has ended, the next snaprun --as ").AddDrive(alias);
    warning->Add(L" takes it back");
    return;
  }
  // Someone else removed it, and perhaps defined the letter anew: what it
  // names now is not snaprun's to remove.
  if (look.State == kLetterFree) return;
  warning->Add(L"warning: ").AddDrive(alias).Add(L" no longer names the shadow copy (it names ");
  AddShown(*warning, look.Mappings).Add(L"); it is left as it is");
}
