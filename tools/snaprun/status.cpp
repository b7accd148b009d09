// snaprun --status: the record and the holder table, read as they stand.
//
// Nothing here takes the coordination lock or writes the sections: a status
// must never wait behind a start that takes minutes, and must never be what
// changes the state it reports. So every entry may be read in the middle of
// an update, and any process that can write the sections may have written
// anything at all into them. Each entry is therefore copied once and judged
// only from the copy; every count, flag and path is bounded before use; an
// entry whose update is in flight is left out and counted as such.
#include "status.h"

#include <windows.h>
#include <winternl.h>
#include <stdint.h>

#include "exit_codes.h"
#include "holder_layout.h"
#include "messages.h"
#include "text.h"
#include "vssshare.h"

namespace {

using holder_layout::kPathChars;
using holder_layout::kSlots;

// The 1024-byte record beside the table: UserCount at 0, DriveLetter at 4.
const char kLocalRecordName[] = "VSSShared04";
const char kGlobalRecordName[] = "Global\\VSSShared04";
const DWORD kRecordBytes = 1024;

const uint32_t kKnownFlags = holder_layout::kMadeCopy | holder_layout::kExposing | holder_layout::kCopyLost |
                             holder_layout::kOwnDevice | holder_layout::kDeviceLeft;

// Room for a program's path as the system reports it (a kernel path).
const DWORD kProgramChars = 1024;

enum HolderState { kAlive, kEnded, kUnknown };

// One holder entry as copied from the table, with what was learnt about it.
struct Holder {
  uint32_t ProcessId;
  uint32_t Proof;
  uint32_t Shares;
  uint32_t Flags;
  uint32_t NamespaceLow;
  uint32_t NamespaceHigh;
  wchar_t Device[kPathChars];
  bool DeviceReadable;  // terminated within its slot
  HolderState State;
  DWORD ProofError;              // kUnknown: why the proof of life could not be opened
  wchar_t Program[kProgramChars];  // empty when the process could not be opened for it
};

struct Status {
  bool Global;
  bool RecordFound;
  bool TableFound;
  uint32_t Count;
  uint8_t Letter;
  uint32_t Listed;
  uint32_t Skipped;     // entries whose update was in flight
  uint64_t Shares;      // the listed entries' shares together
  bool LostCopy;
  Holder Holders[kSlots];
};

// Too large for the stack of a small program; one run reads once.
Status status;

// Standard output in large pieces: each write is a call into the system,
// and a status of 64 holders would otherwise make a hundred of them.
class Output {
 public:
  Output() : length_(0) {}
  ~Output() { Flush(); }
  void Put(wchar_t c) {
    if (length_ == kChars) Flush();
    buffer_[length_++] = c;
  }
  void Text(const wchar_t *text) {
    while (*text != 0) Put(*text++);
  }
  void Line(const wchar_t *text) {
    Text(text);
    Text(L"\r\n");
  }
  void Flush() {
    if (length_ != 0) WriteOut(buffer_, length_);
    length_ = 0;
  }

 private:
  static const size_t kChars = 16384;
  wchar_t buffer_[kChars];
  size_t length_;
};

Output out;

bool Has(const Holder &holder, uint32_t flag) { return (holder.Flags & flag) != 0; }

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

// Proof of life: only "no such object" proves the process has ended; any
// other failure (access denied, for one) leaves it open.
void ReadState(bool global, Holder *holder) {
  char name[holder_layout::kProofNameChars];
  holder_layout::ProofName(global, holder->ProcessId, holder->Proof, name);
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
  holder->ProcessId = copy.ProcessId;
  holder->Proof = copy.Proof;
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

void ReadHolders(const volatile holder_layout::Table *table) {
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    Holder &holder = status.Holders[status.Listed];
    if (!CopyEntry(table, slot, &holder, &status.Skipped)) continue;
    status.Listed++;
    status.Shares += holder.Shares;
    // Entries the library keeps for processes it found ended: their proof is
    // gone, and their process id may already be another process's.
    if (Has(holder, holder_layout::kCopyLost)) status.LostCopy = true;
    if (Has(holder, holder_layout::kCopyLost) || Has(holder, holder_layout::kDeviceLeft)) {
      holder.State = kEnded;
      continue;
    }
    ReadState(status.Global, &holder);
    // An ended process's id may be in use by another program by now.
    if (holder.State != kEnded) ReadProgram(&holder);
  }
}

// Fills `status`; false with the error when the objects exist but cannot be read.
bool ReadStatus(bool global, Line *problem) {
  status.Global = global;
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
  status.RecordFound = true;
  const volatile uint32_t *count = reinterpret_cast<const volatile uint32_t *>(record);
  status.Count = *count;
  status.Letter = record[4];

  const char *tableName = global ? holder_layout::kGlobalTableName : holder_layout::kLocalTableName;
  const volatile holder_layout::Table *table = static_cast<const volatile holder_layout::Table *>(
      MapForReading(tableName, sizeof(holder_layout::Table), &error));
  if (table == NULL) {
    // Older builds make the record only.
    if (error == ERROR_FILE_NOT_FOUND) return true;
    problem->Add(L"cannot read the ").Add(which).Add(L" holder table (").AddCause(error).Add(L')');
    return false;
  }
  status.TableFound = true;
  ReadHolders(table);
  return true;
}

uint64_t Unexplained() { return status.Count > status.Shares ? status.Count - status.Shares : 0; }

bool IsDriveLetter(uint8_t letter) { return letter >= 'A' && letter <= 'Z'; }

// ---- As lines ----

Line &AddCount(Line &line, uint64_t count, const wchar_t *one, const wchar_t *many) {
  return line.AddUnsigned(count).Add(L' ').Add(count == 1 ? one : many);
}

// Text from the sections, shown on one line: control characters (a
// hostile path may hold line breaks) as '?'.
Line &AddShown(Line &line, const wchar_t *text) {
  for (; *text != 0; ++text) line.Add(*text < 0x20 || *text == 0x7F ? L'?' : *text);
  return line;
}

Line &AddNamespace(Line &line, const Holder &holder) {
  if (holder.NamespaceLow == holder_layout::kSystemNamespace && holder.NamespaceHigh == 0)
    return line.Add(L"the global namespace");
  if (holder.NamespaceLow == 0 && holder.NamespaceHigh == 0) return line.Add(L"an unknown namespace");
  line.Add(L"the namespace of logon session ").AddHex(holder.NamespaceHigh);
  // Both halves as one 16-digit number: 0x000000000001A2B3.
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) line.Add(kDigits[(holder.NamespaceLow >> shift) & 0xF]);
  return line;
}

Line &AddDevice(Line &line, const Holder &holder) {
  line.Add(L"0: -> ");
  if (!holder.DeviceReadable)
    line.Add(L"(unreadable device path)");
  else if (holder.Device[0] == 0)
    line.Add(L"(no device path recorded)");
  else
    AddShown(line, holder.Device);
  return AddNamespace(line.Add(L" in "), holder);
}

// The definition of "0:" it stands for: the owner's, of the copy it made
// (or is making); a joiner's, which it made or reads through; or one that
// nobody reads through any more, left for a process of its namespace.
bool DefinesDevice(const Holder &holder) {
  return Has(holder, holder_layout::kMadeCopy) || Has(holder, holder_layout::kExposing) ||
         Has(holder, holder_layout::kOwnDevice) || Has(holder, holder_layout::kDeviceLeft);
}

void PrintHolder(const Holder &holder) {
  Line line;
  line.Add(L"process ").AddUnsigned(holder.ProcessId);
  if (holder.Program[0] != 0) AddShown(line.Add(L" ("), holder.Program).Add(L')');
  line.Add(L": ");
  AddCount(line, holder.Shares, L"share", L"shares");
  if (Has(holder, holder_layout::kCopyLost)) {
    line.Add(L", a lost copy: it made the shadow copy in use and ended while others used it;");
    line.Add(L" the copy ends when its remaining users have ended");
  } else if (Has(holder, holder_layout::kDeviceLeft)) {
    line.Add(L", only a definition of 0: nobody reads any more, left for a process of its namespace");
  } else if (Has(holder, holder_layout::kMadeCopy)) {
    line.Add(L", owner");
  } else if (Has(holder, holder_layout::kExposing)) {
    line.Add(L", owner, making the shadow copy");
  } else {
    line.Add(L", joined");
  }
  if (DefinesDevice(holder)) AddDevice(line.Add(L", "), holder);
  if ((holder.Flags & ~kKnownFlags) != 0) line.Add(L", unknown flags ").AddHex(holder.Flags & ~kKnownFlags);
  if (!Has(holder, holder_layout::kCopyLost) && !Has(holder, holder_layout::kDeviceLeft)) {
    switch (holder.State) {
      case kAlive:
        line.Add(L", alive");
        break;
      case kEnded:
        line.Add(L", ended (left for the next repair)");
        break;
      case kUnknown:
        line.Add(L", unknown (its proof of life cannot be read: ").AddCause(holder.ProofError).Add(L')');
        break;
    }
  }
  out.Line(line.Text());
}

void PrintText() {
  Line line;
  line.Add(status.Global ? L"global objects: " : L"local objects: ");
  if (!status.RecordFound) {
    out.Line(line.Add(L"no shadow copy in use (no process has them open)").Text());
    return;
  }
  if (status.Count == 0) {
    line.Add(L"no shadow copy in use");
  } else if (IsDriveLetter(status.Letter)) {
    line.Add(L"shadow copy of ").AddDrive(static_cast<char>(status.Letter)).Add(L" in use, count ");
    line.AddUnsigned(status.Count);
  } else if (status.Letter == 0) {
    line.Add(L"count ").AddUnsigned(status.Count).Add(L" with no drive letter");
  } else {
    line.Add(L"count ").AddUnsigned(status.Count).Add(L" with an unreadable drive letter (byte ");
    line.AddHex(status.Letter).Add(L')');
  }
  out.Line(line.Text());
  if (!status.TableFound) out.Line(L"no holder table (only older builds use these objects)");
  for (uint32_t i = 0; i < status.Listed; ++i) PrintHolder(status.Holders[i]);
  if (Unexplained() != 0) {
    Line shares;
    AddCount(shares, Unexplained(), L"share", L"shares");
    out.Line(shares.Add(L" held by processes without a holder entry, such as older builds").Text());
  }
  if (status.Skipped != 0) {
    Line skipped;
    AddCount(skipped, status.Skipped, L"entry", L"entries");
    out.Line(skipped.Add(L" skipped: an update of it was in flight").Text());
  }
}

// ---- As JSON ----

// JSON text to standard output. Only ASCII goes out, every other
// character as \uXXXX, so that no code page can change it.
class Json {
 public:
  Json() : needComma_(false) {}

  void Begin(wchar_t bracket) {
    Separate();
    Put(bracket);
    needComma_ = false;
  }
  void End(wchar_t bracket) {
    Put(bracket);
    needComma_ = true;
  }
  void Key(const wchar_t *name) {
    Separate();
    String(name);
    Put(L':');
    needComma_ = false;
  }
  void Number(uint64_t value) {
    Separate();
    wchar_t digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Put(digits[--n]);
    needComma_ = true;
  }
  void Bool(bool value) { Word(value ? L"true" : L"false"); }
  void Null() { Word(L"null"); }
  void Text(const wchar_t *text) {
    Separate();
    String(text);
    needComma_ = true;
  }

 private:
  void Put(wchar_t c) { out.Put(c); }
  void Separate() {
    if (needComma_) Put(L',');
  }
  void Word(const wchar_t *word) {
    Separate();
    while (*word != 0) Put(*word++);
    needComma_ = true;
  }
  void String(const wchar_t *text) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    Put(L'"');
    for (; *text != 0; ++text) {
      wchar_t c = *text;
      if (c == L'"' || c == L'\\') {
        Put(L'\\');
        Put(c);
      } else if (c == L'\n') {
        Put(L'\\');
        Put(L'n');
      } else if (c == L'\r') {
        Put(L'\\');
        Put(L'r');
      } else if (c == L'\t') {
        Put(L'\\');
        Put(L't');
      } else if (c < 0x20 || c >= 0x7F) {
        Put(L'\\');
        Put(L'u');
        for (int shift = 12; shift >= 0; shift -= 4) Put(kDigits[(c >> shift) & 0xF]);
      } else {
        Put(c);
      }
    }
    Put(L'"');
  }

  bool needComma_;
};

void JsonNamespace(Json &json, const Holder &holder) {
  if (holder.NamespaceLow == holder_layout::kSystemNamespace && holder.NamespaceHigh == 0) {
    json.Text(L"global");
  } else if (holder.NamespaceLow == 0 && holder.NamespaceHigh == 0) {
    json.Text(L"unknown");
  } else {
    Line luid;
    luid.AddHex(holder.NamespaceHigh);
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4) luid.Add(kDigits[(holder.NamespaceLow >> shift) & 0xF]);
    json.Text(luid.Text());
  }
}

void JsonHolder(Json &json, const Holder &holder) {
  static const wchar_t *const kStates[] = {L"alive", L"ended", L"unknown"};
  json.Begin(L'{');
  json.Key(L"process_id");
  json.Number(holder.ProcessId);
  json.Key(L"program");
  if (holder.Program[0] != 0)
    json.Text(holder.Program);
  else
    json.Null();
  json.Key(L"shares");
  json.Number(holder.Shares);
  json.Key(L"role");
  json.Text(Has(holder, holder_layout::kMadeCopy) || Has(holder, holder_layout::kExposing) ? L"owner"
                                                                                            : L"joined");
  json.Key(L"state");
  json.Text(kStates[holder.State]);
  json.Key(L"device");
  if (DefinesDevice(holder)) {
    json.Begin(L'{');
    json.Key(L"path");
    if (holder.DeviceReadable)
      json.Text(holder.Device);
    else
      json.Null();
    json.Key(L"namespace");
    JsonNamespace(json, holder);
    json.End(L'}');
  } else {
    json.Null();
  }
  json.Key(L"device_left");
  json.Bool(Has(holder, holder_layout::kDeviceLeft));
  json.Key(L"copy_lost");
  json.Bool(Has(holder, holder_layout::kCopyLost));
  json.Key(L"flags");
  json.Number(holder.Flags);
  json.End(L'}');
}

void PrintJson() {
  Json json;
  json.Begin(L'{');
  json.Key(L"objects");
  json.Text(status.Global ? L"global" : L"local");
  json.Key(L"record_found");
  json.Bool(status.RecordFound);
  json.Key(L"holder_table_found");
  json.Bool(status.TableFound);
  json.Key(L"letter");
  if (status.Count != 0 && IsDriveLetter(status.Letter)) {
    wchar_t letter[2] = {static_cast<wchar_t>(status.Letter), 0};
    json.Text(letter);
  } else {
    json.Null();
  }
  json.Key(L"letter_byte");
  json.Number(status.Letter);
  json.Key(L"count");
  json.Number(status.Count);
  json.Key(L"holders");
  json.Begin(L'[');
  for (uint32_t i = 0; i < status.Listed; ++i) JsonHolder(json, status.Holders[i]);
  json.End(L']');
  json.Key(L"unexplained_shares");
  json.Number(Unexplained());
  json.Key(L"lost_copy");
  json.Bool(status.LostCopy);
  json.Key(L"entries_skipped");
  json.Number(status.Skipped);
  json.End(L'}');
  out.Text(L"\r\n");
}

}  // namespace

int ShowStatus(int mode, bool json) {
  Line problem;
  if (!ReadStatus(mode != VSSSHARE_MODE_LOCAL, &problem)) {
    PrintError(problem);
    return kExitStatusUnreadable;
  }
  if (json)
    PrintJson();
  else
    PrintText();
  out.Flush();
  return 0;
}
