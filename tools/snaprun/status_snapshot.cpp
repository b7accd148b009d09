// snaprun --status: the record and the holder table, copied once (see
// status_snapshot.h for why nothing here waits or writes).
#include "status_snapshot.h"

#include <winternl.h>

namespace {

using holder_layout::kPathChars;
using holder_layout::kSlots;

// The 1024-byte record beside the table: UserCount at 0, DriveLetter at 4.
const char kLocalRecordName[] = "VSSShared04";
const char kGlobalRecordName[] = "Global\\VSSShared04";
const DWORD kRecordBytes = 1024;

// The section `name` mapped for reading, `bytes` of it. A section smaller
// than that fails to map rather than handing back a view that ends early.
// Null with the error in `*error` (ERROR_FILE_NOT_FOUND: nobody has it open).
const volatile void *MapForReading(const char *name, DWORD bytes, DWORD *error) {
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (section == NULL) {
    *error = GetLastError();
    return NULL;
  }
  void *view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, bytes);
  *error = GetLastError();
  // The view keeps the section alive until snaprun exits.
  CloseHandle(section);
  if (view == NULL) return NULL;
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(view, &region, sizeof region) == 0 || region.RegionSize < bytes) {
    *error = ERROR_INVALID_DATA;
    UnmapViewOfFile(view);
    return NULL;
  }
  return view;
}

// Kernel device names of the drive letters ("\Device\HarddiskVolume1" for
// C:), to turn the kernel path a process image is reported by into the one a
// user knows. Read once, and only when a path is wanted.
struct Drive {
  wchar_t Letter;
  wchar_t Target[MAX_PATH];
  size_t Length;
};
Drive drives[26];
int driveCount = -1;

void ReadDrives() {
  driveCount = 0;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((mask & (1UL << i)) == 0) continue;
    wchar_t name[3] = {static_cast<wchar_t>(L'A' + i), L':', 0};
    Drive &drive = drives[driveCount];
    DWORD length = QueryDosDeviceW(name, drive.Target, MAX_PATH);
    if (length == 0) continue;
    drive.Target[MAX_PATH - 1] = 0;
    drive.Letter = name[0];
    drive.Length = static_cast<size_t>(lstrlenW(drive.Target));
    if (drive.Length != 0) driveCount++;
  }
}

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// "\Device\HarddiskVolume1\tools\x.exe" -> "C:\tools\x.exe" in place; left
// as it is when no drive letter leads to it. Wine reports the image by its
// name in the DOS devices folder ("\??\C:\tools\x.exe"): the drive path
// follows the prefix.
void ToDrivePath(wchar_t *path) {
  if (path[0] == L'\\' && path[1] == L'?' && path[2] == L'?' && path[3] == L'\\' && path[4] != 0 &&
      path[5] == L':') {
    size_t i = 0;
    for (; path[i + 4] != 0; ++i) path[i] = path[i + 4];
    path[i] = 0;
    return;
  }
  if (driveCount < 0) ReadDrives();
  for (int d = 0; d < driveCount; ++d) {
    const Drive &drive = drives[d];
    size_t i = 0;
    while (i < drive.Length && path[i] != 0 && Lower(path[i]) == Lower(drive.Target[i])) i++;
    if (i != drive.Length || path[i] != L'\\') continue;
    path[0] = drive.Letter;
    path[1] = L':';
    size_t out = 2;
    while (path[i] != 0) path[out++] = path[i++];
    path[out] = 0;
    return;
  }
}

// ProcessImageFileName: the kernel path of a process's image file (XP and later).
const PROCESSINFOCLASS kProcessImageFileName = static_cast<PROCESSINFOCLASS>(27);

// The program of the holder's process, when it can be opened for that:
// PROCESS_QUERY_INFORMATION is the least that gives the image name on XP.
// Asked of the kernel directly: GetProcessImageFileNameW answers the same
// but costs several times as much, once for each of up to 64 holders.
void ReadProgram(Holder *holder) {
  holder->Program[0] = 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, holder->ProcessId);
  if (process == NULL) return;
  union {
    UNICODE_STRING Name;
    wchar_t Room[kProgramChars + sizeof(UNICODE_STRING)];
  } image;
  ULONG returned = 0;
  LONG result = NtQueryInformationProcess(process, kProcessImageFileName, &image, sizeof image, &returned);
  // Not closed: snaprun exits within moments, which closes them all at once
  // rather than one call each. A process handle keeps nothing of the holder's
  // alive but its process id, which no other process is then given.
  // (Proofs of life are closed at once: holding one would keep a dead
  // holder looking alive.)
  if (result < 0) return;
  const wchar_t *text = image.Name.Buffer;
  size_t length = image.Name.Length / sizeof(wchar_t);
  // The answer lies in the buffer given; anything else is not used.
  const wchar_t *begin = image.Room;
  if (text == NULL || text < begin || length >= kProgramChars || text + length > begin + sizeof image.Room / 2)
    return;
  for (size_t i = 0; i < length; ++i) holder->Program[i] = text[i];
  holder->Program[length] = 0;
  ToDrivePath(holder->Program);
}

// The slot's proof of life: only "no such object" proves that nobody holds
// the slot any more; any other failure (access denied, for one) leaves it
// open. It is named after the slot alone, so what the entry says plays no
// part in it.
void ReadState(bool global, Holder *holder) {
  char name[holder_layout::kProofNameChars];
  holder_layout::SlotProofName(global, holder->Slot, name);
  HANDLE proof = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (proof != NULL) {
    CloseHandle(proof);
    holder->State = kAlive;
    return;
  }
  holder->ProofError = GetLastError();
  holder->State = holder->ProofError == ERROR_FILE_NOT_FOUND ? kEnded : kUnknown;
}

// Copies entry `slot` and its path once. False when the slot is free or its
// update is in flight (counted in `skipped`).
bool CopyEntry(const volatile holder_layout::Table *table, uint32_t slot, Holder *holder, uint32_t *skipped) {
  const volatile holder_layout::Entry &shared = table->Entries[slot];
  holder_layout::Entry copy;
  const volatile uint32_t *from = reinterpret_cast<const volatile uint32_t *>(&shared);
  uint32_t *to = reinterpret_cast<uint32_t *>(&copy);
  for (size_t i = 0; i < sizeof copy / sizeof(uint32_t); ++i) to[i] = from[i];
  const volatile wchar_t *path = table->DevicePaths[slot];
  for (int i = 0; i < kPathChars; ++i) holder->Device[i] = path[i];

  if (copy.Pending != 0) {
    (*skipped)++;
    return false;
  }
  if (copy.ProcessId == 0) return false;
  holder->Slot = slot;
  holder->ProcessId = copy.ProcessId;
  holder->Shares = copy.Shares;
  holder->Flags = copy.Flags;
  holder->NamespaceLow = copy.NamespaceLow;
  holder->NamespaceHigh = copy.NamespaceHigh;
  holder->DeviceReadable = false;
  for (int i = 0; i < kPathChars; ++i)
    if (holder->Device[i] == 0) holder->DeviceReadable = true;
  if (!holder->DeviceReadable) holder->Device[0] = 0;
  holder->Program[0] = 0;
  holder->ProofError = 0;
  return true;
}

void ReadHolders(const volatile holder_layout::Table *table, Status *status) {
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    Holder &holder = status->Holders[status->Listed];
    if (!CopyEntry(table, slot, &holder, &status->Skipped)) continue;
    status->Listed++;
    status->Shares += holder.Shares;
    // The mark the library keeps of a process it found ended: its proof is
    // gone, and its process id may already be another process's.
    if (Has(holder, holder_layout::kCopyLost)) status->LostCopy = true;
    if (Has(holder, holder_layout::kCopyLost)) {
      holder.State = kEnded;
      continue;
    }
    ReadState(status->Global, &holder);
    // An ended process's id may be in use by another program by now.
    if (holder.State != kEnded) ReadProgram(&holder);
  }
}

// Each entry that defines "0:" checked against the record's letter; one
// look for each distinct path (an owner and its joiners share one).
void CheckDevices(Status *status) {
  for (uint32_t i = 0; i < status->Listed; ++i) {
    Holder &holder = status->Holders[i];
    holder.Check = kCheckUnreadable;
    holder.CheckError = 0;
    if (!DefinesDevice(holder) || !holder.DeviceReadable) continue;
    bool seen = false;
    for (uint32_t j = 0; j < i && !seen; ++j) {
      const Holder &earlier = status->Holders[j];
      if (!DefinesDevice(earlier) || !earlier.DeviceReadable || !SamePath(earlier.Device, holder.Device))
        continue;
      holder.Check = earlier.Check;
      holder.CheckError = earlier.CheckError;
      seen = true;
    }
    if (!seen) holder.Check = CheckDevice(holder.Device, status->Letter, &holder.CheckError);
  }
}

void ReadZero(Status *status) {
  const wchar_t *inUse[kSlots];
  uint32_t claims = 0;
  for (uint32_t i = 0; i < status->Listed; ++i) {
    const Holder &holder = status->Holders[i];
    if (Has(holder, holder_layout::kMadeCopy) && holder.DeviceReadable && holder.Device[0] != 0)
      inUse[claims++] = holder.Device;
  }
  ReadExposure(inUse, claims, &status->Zero);
}

// Every drive letter that names a shadow copy's device, judged by the rule
// "0:" is judged by; a letter that names anything else is no concern here.
void ReadLetters(Status *status) {
  LetterLook look;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    LookAtLetter(letter, &look);
    if (look.State != kLetterDeadCopy && look.State != kLetterLiveCopy && look.State != kLetterCopyUnknown) continue;
    ShadowLetter &shadow = status->Letters[status->LetterCount];
    int n = 0;
    for (; look.Mappings[n] != 0 && n < holder_layout::kPathChars - 1; ++n) shadow.Device[n] = look.Mappings[n];
    shadow.Device[n] = 0;
    shadow.Letter = letter;
    shadow.State = look.State;
    shadow.Error = look.State == kLetterCopyUnknown ? look.Error : 0;
    shadow.CopyInUse = false;
    for (uint32_t i = 0; i < status->Listed && !shadow.CopyInUse; ++i) {
      const Holder &holder = status->Holders[i];
      shadow.CopyInUse = Has(holder, holder_layout::kMadeCopy) && holder.DeviceReadable &&
                         SamePath(holder.Device, shadow.Device);
    }
    status->LetterCount++;
  }
}

bool ReadSections(bool global, Status *status, Line *problem) {
  status->Global = global;
  const wchar_t *which = global ? L"global" : L"local";
  const char *recordName = global ? kGlobalRecordName : kLocalRecordName;
  DWORD error = 0;
  const volatile uint8_t *record =
      static_cast<const volatile uint8_t *>(MapForReading(recordName, kRecordBytes, &error));
  if (record == NULL) {
    if (error == ERROR_FILE_NOT_FOUND) return true;
    problem->Add(L"cannot read the ").Add(which).Add(L" shared record (").AddCause(error).Add(L')');
    return false;
  }
  status->RecordFound = true;
  const volatile uint32_t *count = reinterpret_cast<const volatile uint32_t *>(record);
  status->Count = *count;
  status->Letter = record[4];

  const char *tableName = global ? holder_layout::kGlobalTableName : holder_layout::kLocalTableName;
  const volatile holder_layout::Table *table = static_cast<const volatile holder_layout::Table *>(
      MapForReading(tableName, sizeof(holder_layout::Table), &error));
  if (table == NULL) {
    // Older builds make the record only.
    if (error == ERROR_FILE_NOT_FOUND) return true;
    problem->Add(L"cannot read the ").Add(which).Add(L" holder table (").AddCause(error).Add(L')');
    return false;
  }
  status->TableFound = true;
  ReadHolders(table, status);
  return true;
}

}  // namespace

bool ReadStatus(bool global, Status *status, Line *problem) {
  if (!ReadSections(global, status, problem)) return false;
  CheckDevices(status);
  ReadZero(status);
  ReadLetters(status);
  return true;
}

Line &AddLogonSession(Line &line, const Holder &holder) {
  line.AddHex(holder.NamespaceHigh);
  // Both halves as one 16-digit number: 0x000000000001A2B3.
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) line.Add(kDigits[(holder.NamespaceLow >> shift) & 0xF]);
  return line;
}
