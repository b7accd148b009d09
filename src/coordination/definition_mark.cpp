// Marks beside the library's own definitions of "0:".
//
// A definition of "0:" outlives the process that made it, and when that
// process was the last to use the coordination objects it outlives every
// record of it too: the next start in that namespace would find "0:" taken
// for good. So beside each definition of "0:" it makes, the library defines
// a mark in the same namespace, "<proof>;<proof>;...|<device path>": the
// proofs of life of the processes that read the copy through that
// definition (its maker, and every joiner that noted it), and the device it
// names. A start that finds "0:" in its way takes it back when the mark
// names exactly that definition and every proof in it is gone, and only
// then. The list lives in the namespace itself, so it speaks for readers
// whose holder table the start cannot see (other object names, or none
// left at all). A reader that finds the list full reads unlisted: a mark
// holds about a dozen proofs beside a device path of the usual length.
//
// A mark is only made where every process that sees the definition can
// also see the proofs: a LocalSystem process defines in the global
// namespace, which processes of every session see, so its proof needs a
// global name.
#include "holders.h"

namespace {

const wchar_t kProofSeparator = L';';
const wchar_t kPathSeparator = L'|';

// A mark taken apart: its proofs as one run of text, and its path.
struct Mark {
  wchar_t Text[kMarkChars];
  int ProofsEnd;       // index of the '|'
  const wchar_t *Path;
};

// False when the text is not a mark of ours.
bool ParseMark(Mark *mark) {
  for (int i = 0; i < kMarkChars && mark->Text[i] != 0; ++i) {
    if (mark->Text[i] == kPathSeparator) {
      mark->ProofsEnd = i;
      mark->Path = mark->Text + i + 1;
      return true;
    }
    if (mark->Text[i] > 0x7F) return false;
  }
  return false;
}

bool ReadMark(Mark *mark) { return ReadDefinitionMark(mark->Text) && ParseMark(mark); }

// Visits each proof name in the mark; stops early when `visit` says so.
template <typename Visit>
bool EachProof(const Mark &mark, Visit visit) {
  int start = 0;
  while (start < mark.ProofsEnd) {
    int end = start;
    while (end < mark.ProofsEnd && mark.Text[end] != kProofSeparator) ++end;
    char name[kProofNameChars];
    int length = end - start;
    if (length > 0 && length < kProofNameChars) {
      for (int i = 0; i < length; ++i) name[i] = static_cast<char>(mark.Text[start + i]);
      name[length] = 0;
      if (!visit(name, start, end)) return false;
    }
    start = end + 1;
  }
  return true;
}

void OwnProof(char name[kProofNameChars]) { ProofName(GetCurrentProcessId(), State.ProofNumber, name); }

bool SameName(const char *a, const char *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Builds "<proofs>|<path>" from the proofs of `from` (all but `drop`, null
// for none) and `add` (null for none). False when it does not fit.
bool Compose(const Mark *from, const char *drop, const char *add, const wchar_t *path, wchar_t out[kMarkChars]) {
  int n = 0;
  bool fits = true;
  auto append = [&](const char *name) {
    int length = 0;
    while (name[length] != 0) ++length;
    if (n + length + 1 >= kMarkChars) {
      fits = false;
      return;
    }
    if (n > 0) out[n++] = kProofSeparator;
    for (int i = 0; i < length; ++i) out[n++] = static_cast<unsigned char>(name[i]);
  };
  if (from != NULL) EachProof(*from, [&](const char *name, int, int) {
      if (drop == NULL || !SameName(name, drop)) append(name);
      return fits;
    });
  if (add != NULL) append(add);
  int length = 0;
  while (path[length] != 0) ++length;
  if (!fits || n + 1 + length >= kMarkChars) return false;
  out[n++] = kPathSeparator;
  for (int i = 0; i <= length; ++i) out[n++] = path[i];
  return true;
}

bool Lists(const Mark &mark, const char *proof) {
  return !EachProof(mark, [&](const char *name, int, int) { return !SameName(name, proof); });
}

bool EveryProofGone(const Mark &mark) {
  bool any = false;
  bool gone = EachProof(mark, [&](const char *name, int, int) {
    any = true;
    return LivenessProofGone(name);
  });
  return any && gone;
}

bool CanMark() {
  if (!HoldersInUse() || State.ProofHandle == NULL) return false;
  return !(OwnNamespace().Low == kGlobalNamespace && !State.GlobalNames);
}

}  // namespace

bool MarkDefinition(const wchar_t *path) {
  if (!CanMark()) return false;
  char proof[kProofNameChars];
  OwnProof(proof);
  Mark mark;
  bool existing = ReadMark(&mark) && SameDevicePath(mark.Path, path);
  if (existing && Lists(mark, proof)) return true;
  wchar_t text[kMarkChars];
  if (!Compose(existing ? &mark : NULL, NULL, proof, path, text)) return false;
  if (existing) RemoveDefinitionMark(mark.Text);
  return DefineDefinitionMark(text);
}

void UnmarkDefinition(const wchar_t *path, bool removed) {
  Mark mark;
  if (!ReadMark(&mark) || !SameDevicePath(mark.Path, path)) return;
  char proof[kProofNameChars];
  bool listed = false;
  if (State.ProofHandle != NULL) {
    OwnProof(proof);
    listed = Lists(mark, proof);
  }
  if (removed) {
    RemoveDefinitionMark(mark.Text);
    return;
  }
  if (!listed) return;
  wchar_t text[kMarkChars];
  bool others = Compose(&mark, proof, NULL, path, text) && text[0] != kPathSeparator;
  RemoveDefinitionMark(mark.Text);
  if (others) DefineDefinitionMark(text);
}

DWORD DefineOverDeadDefinition(const wchar_t *path) {
  DWORD error = DefineExposureDevice(path);
  if (error != 0 && TakeBackDeadDefinition()) error = DefineExposureDevice(path);
  return error;
}

bool TakeBackDeadDefinition() {
  wchar_t current[kDevicePathChars];
  Mark mark;
  if (!ReadExposureDevice(current) || !ReadMark(&mark)) return false;
  if (!SameDevicePath(mark.Path, current) || !EveryProofGone(mark)) return false;
  if (RemoveExposureDeviceTo(current) != 0) return false;
  RemoveDefinitionMark(mark.Text);
  return true;
}
