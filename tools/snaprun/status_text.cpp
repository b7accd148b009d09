// snaprun --status as lines of text, one for the copy in use, one for each
// holder entry, then what the entries do not explain.
#include "status_text.h"

#include "status_output.h"

namespace {

// 1 gives "1 share", 0 and 2 give "0 shares" and "2 shares".
Line &AddCount(Line &line, uint64_t count, const wchar_t *one, const wchar_t *many) {
  return line.AddUnsigned(count).Add(L' ').Add(count == 1 ? one : many);
}

// Text from the sections, shown on one line: control characters (a
// hostile path may hold line breaks) as '?'.
Line &AddShown(Line &line, const wchar_t *text) {
  for (; *text != 0; ++text) line.Add(*text < 0x20 || *text == 0x7F ? L'?' : *text);
  return line;
}

// Both halves are compared, because a session whose high half is not 0 may have the same low half
// as the system's.
Line &AddNamespace(Line &line, const Holder &holder) {
  if (holder.NamespaceLow == holder_layout::kSystemNamespace && holder.NamespaceHigh == 0)
    return line.Add(L"the global namespace");
  if (holder.NamespaceLow == 0 && holder.NamespaceHigh == 0) return line.Add(L"an unknown namespace");
  return AddLogonSession(line.Add(L"the namespace of logon session "), holder);
}

Line &AddDevice(Line &line, const Holder &holder) {
  line.Add(L"0: -> ");
  // This has to be tested first: CopyEntry also empties Device when the path has no terminator, so
  // the test for an empty path alone would report it as never recorded.
  if (!holder.DeviceReadable)
    line.Add(L"(unreadable device path)");
  else if (holder.Device[0] == 0)
    line.Add(L"(no device path recorded)");
  else
    AddShown(line, holder.Device);
  return AddNamespace(line.Add(L" in "), holder);
}

// Only a check that proves the path fails shows: a look that failed says
// nothing about the path (a failed look is no sign of a hostile entry).
Line &AddUnverified(Line &line, const Holder &holder, uint8_t letter) {
  switch (holder.Check) {
    case kCheckNotCopyPath:
      return line.Add(L", unverified: not a shadow copy's device path");
    case kCheckGone:
      return line.Add(L", unverified: its device is gone");
    case kCheckOtherVolume:
      return line.Add(L", unverified: not a shadow copy of ").AddDrive(static_cast<char>(letter));
    // Takes in the verified path as well as the looks that failed and the paths that could not be
    // read.
    default:
      return line;
  }
}

// What "0:" names here, when it names anything: the current mapping, what
// it is, and the older ones under it.
void PrintZero(const Exposure &zero) {
  if (zero.State == kExposureUndefined) return;
  Line line;
  // Returns before the mappings are used, since a failed lookup has only its error to show.
  if (zero.State == kExposureUnreadable) {
    statusOut.Line(line.Add(L"0: here cannot be looked up (").AddCause(zero.Error).Add(L')').Text());
    return;
  }
  AddShown(line.Add(L"0: here -> "), CurrentMapping(zero)).Add(L": ");
  switch (zero.State) {
    case kExposureCopyInUse:
      line.Add(L"the shadow copy in use");
      break;
    case kExposureDeadCopy:
      line.Add(L"left by a dead copy (its device is gone); the next start or end that meets it takes it back");
      break;
    default:
      line.Add(zero.ShadowCopyPath ? L"foreign (a live shadow copy that no holder entry explains)"
                                   : L"foreign (not a shadow copy's device)");
      line.Add(L"; it stays until the program that defined it or an administrator removes it");
      break;
  }
  // Steps over the current mapping and its zero to the next string in the list; an empty one there
  // means nothing lies under it. "new\0old1\0old2\0\0" adds "; defined under it: old1, old2".
  const wchar_t *older = CurrentMapping(zero);
  older += lstrlenW(older) + 1;
  for (bool first = true; *older != 0; older += lstrlenW(older) + 1, first = false)
    AddShown(line.Add(first ? L"; defined under it: " : L", "), older);
  statusOut.Line(line.Text());
}

// Each drive letter that names a shadow copy's device, and whether that
// copy is alive or gone.
void PrintLetters(const Status &status) {
  for (uint32_t i = 0; i < status.LetterCount; ++i) {
    const ShadowLetter &shadow = status.Letters[i];
    Line line;
    line.AddDrive(shadow.Letter);
    AddShown(line.Add(L" here -> "), shadow.Device).Add(L": ");
    switch (shadow.State) {
      case kLetterDeadCopy:
        line.Add(L"its shadow copy is gone; the next snaprun --as ").AddDrive(shadow.Letter);
        line.Add(L" takes the letter back");
        break;
      case kLetterLiveCopy:
        line.Add(shadow.CopyInUse ? L"its shadow copy is alive, the one in use"
                                  : L"its shadow copy is alive, one that no holder entry explains");
        break;
      default:
        line.Add(L"whether its shadow copy is alive cannot be told (").AddCause(shadow.Error).Add(L')');
        break;
    }
    statusOut.Line(line.Text());
  }
}

void PrintHolder(const Holder &holder, uint8_t letter) {
  Line line;
  line.Add(L"process ").AddUnsigned(holder.ProcessId);
  if (holder.Program[0] != 0) AddShown(line.Add(L" ("), holder.Program).Add(L')');
  line.Add(L": ");
  AddCount(line, holder.Shares, L"share", L"shares");
  if (Has(holder, holder_layout::kCopyLost)) {
    line.Add(L", a lost copy: it made the shadow copy in use and ended while others used it;");
    line.Add(L" the copy ends when its remaining users have ended");
  } else if (Has(holder, holder_layout::kMadeCopy)) {
    line.Add(L", owner");
  } else {
    line.Add(L", joined");
  }
  if (DefinesDevice(holder)) AddDevice(line.Add(L", "), holder);
  if ((holder.Flags & ~kKnownFlags) != 0) line.Add(L", unknown flags ").AddHex(holder.Flags & ~kKnownFlags);
  if (!Has(holder, holder_layout::kCopyLost)) {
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
  if (DefinesDevice(holder)) AddUnverified(line, holder, letter);
  statusOut.Line(line.Text());
}

}  // namespace

void PrintStatusText(const Status &status) {
  Line line;
  line.Add(status.Global ? L"global objects: " : L"local objects: ");
  if (!status.RecordFound) {
    statusOut.Line(line.Add(L"no shadow copy in use (no process has them open)").Text());
    PrintZero(status.Zero);
    PrintLetters(status);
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
  statusOut.Line(line.Text());
  PrintZero(status.Zero);
  PrintLetters(status);
  if (!status.TableFound) statusOut.Line(L"no holder table (only older builds use these objects)");
  for (uint32_t i = 0; i < status.Listed; ++i) PrintHolder(status.Holders[i], status.Letter);
  if (Unexplained(status) != 0) {
    Line shares;
    AddCount(shares, Unexplained(status), L"share", L"shares");
    statusOut.Line(shares.Add(L" held by processes without a holder entry, such as older builds").Text());
  }
  if (status.Skipped != 0) {
    Line skipped;
    AddCount(skipped, status.Skipped, L"entry", L"entries");
    statusOut.Line(skipped.Add(L" skipped: an update of it was in flight").Text());
  }
}
