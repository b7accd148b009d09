// Marks beside the library's own definitions of "0:".
//
// A definition of "0:" outlives the process that made it, and when that
// process was the last to use the coordination objects it outlives every
// record of it too: the next start in that namespace would find "0:" taken
// for good. So beside each definition of "0:" it makes, the library defines
// a mark in the same namespace, "<proof of life>|<device path>": whose
// definition it is and to what. A start that finds "0:" in its way takes it
// back when the mark names exactly that definition and its maker's proof
// of life is gone, and only then.
//
// A mark is only made where every process that sees the definition can
// also see the proof: a LocalSystem process defines in the global
// namespace, which processes of every session see, so its mark needs a
// proof under a global name.
#include "holders.h"

namespace {

void MarkText(const wchar_t *path, wchar_t mark[kMarkChars]) {
  char proof[kProofNameChars];
  ProofName(GetCurrentProcessId(), State.ProofNumber, proof);
  int n = 0;
  for (int i = 0; proof[i] != 0; ++i) mark[n++] = static_cast<unsigned char>(proof[i]);
  mark[n++] = L'|';
  for (int i = 0; path[i] != 0 && n < kMarkChars - 1; ++i) mark[n++] = path[i];
  mark[n] = 0;
}

// The mark's device path, or null when it is not one of ours.
const wchar_t *MarkedPath(const wchar_t *mark) {
  for (int i = 0; i < kProofNameChars && mark[i] != 0; ++i)
    if (mark[i] == L'|') return mark + i + 1;
  return NULL;
}

bool SamePath(const wchar_t *a, const wchar_t *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

bool MarkProvesDeath(const wchar_t *mark) {
  char proof[kProofNameChars];
  int i = 0;
  for (; mark[i] != L'|'; ++i) {
    if (mark[i] > 0x7F) return false;
    proof[i] = static_cast<char>(mark[i]);
  }
  proof[i] = 0;
  return LivenessProofGone(proof);
}

}  // namespace

// Only a process that keeps holder entries has a proof of life to name; one
// that works without the coordination objects leaves no more trace of its
// definition than an older build does.
void MarkOwnDefinition(const wchar_t *path) {
  if (!HoldersInUse() || State.ProofHandle == NULL) return;
  if (OwnNamespace().Low == kGlobalNamespace && !State.GlobalNames) return;
  wchar_t mark[kMarkChars];
  MarkText(path, mark);
  if (DefineDefinitionMark(mark)) State.Marks++;
}

void UnmarkDefinitionOf(const wchar_t *path) {
  wchar_t mark[kMarkChars];
  if (!ReadDefinitionMark(mark)) return;
  const wchar_t *marked = MarkedPath(mark);
  if (marked != NULL && SamePath(marked, path)) RemoveDefinitionMark(mark);
}

void UnmarkOwnDefinition(const wchar_t *path) {
  if (State.Marks == 0) return;
  UnmarkDefinitionOf(path);
  State.Marks--;
}

bool TakeBackDeadDefinition() {
  wchar_t current[kDevicePathChars];
  wchar_t mark[kMarkChars];
  if (!ReadExposureDevice(current) || !ReadDefinitionMark(mark)) return false;
  const wchar_t *marked = MarkedPath(mark);
  if (marked == NULL || !SamePath(marked, current) || !MarkProvesDeath(mark)) return false;
  if (RemoveExposureDeviceTo(current) != 0) return false;
  RemoveDefinitionMark(mark);
  return true;
}
