// The last line of a start the library refused over "0:".
//
// The library says why in its cause; what "0:" names, and which device path
// the owner gave, snaprun reads for itself afterwards (the status's own
// snapshot), so the line names them as they stand when it is printed. They
// may have changed since the refusal: the line says what it finds, and the
// cause stays the library's.
#include "device_refusal.h"

#include "exit_codes.h"
#include "messages.h"
#include "service_errors.h"
#include "status_snapshot.h"
#include "vssshare.h"

namespace {

// Too large for the stack; read at most once, as the run ends.
Status status;

Line &AddShown(Line &line, const wchar_t *text) {
  // One line whatever the text holds.
  for (; *text != 0; ++text) line.Add(*text < 0x20 || *text == 0x7F ? L'?' : *text);
  return line;
}

// ": here it names X, <what that is>", from a look-up that worked.
Line &AddNamed(Line &line, const Exposure &zero) {
  if (zero.State == kExposureUndefined) return line.Add(L": here it names nothing any more");
  AddShown(line.Add(L": here it names "), CurrentMapping(zero));
  switch (zero.State) {
    case kExposureCopyInUse:
      return line.Add(L", the shadow copy in use");
    case kExposureDeadCopy:
      return line.Add(L", a shadow copy that has gone since");
    default:
      return line.Add(zero.ShadowCopyPath ? L", a shadow copy that still exists but that no process sharing this "
                                            L"one holds"
                                          : L", which is not the shadow copy in use");
  }
}

const Holder *Owner(const Status &snapshot) {
  for (uint32_t i = 0; i < snapshot.Listed; ++i)
    if (Has(snapshot.Holders[i], holder_layout::kMadeCopy) && !Has(snapshot.Holders[i], holder_layout::kCopyLost))
      return &snapshot.Holders[i];
  return NULL;
}

// "the device path X of its owner is not ..." as snaprun's own check finds it.
Line &AddOwnersPath(Line &line, const Holder *owner, char letter) {
  if (owner == NULL || !owner->DeviceReadable || owner->Device[0] == 0)
    return line.Add(L"the device path its owner gave could not be verified as a live shadow copy of ")
        .AddDrive(letter);
  AddShown(line.Add(L"the device path its owner gave, "), owner->Device);
  switch (owner->Check) {
    case kCheckNotCopyPath:
      return line.Add(L", is not a shadow copy's device path");
    case kCheckGone:
      return line.Add(L", names a device that is gone");
    case kCheckOtherVolume:
      return line.Add(L", is not a shadow copy of ").AddDrive(letter);
    default:
      return line.Add(L", could not be checked as a live shadow copy of ").AddDrive(letter);
  }
}

}  // namespace

int ReportDeviceRefusal(DWORD cause, char letter, int mode) {
  Line line;
  Line problem;
  bool read = ReadStatus(mode != VSSSHARE_MODE_LOCAL, &status, &problem);
  const Exposure &zero = status.Zero;
  bool named = read && zero.State != kExposureUnreadable;
  if (!read) {
    // Without the table the "0:" look-up still tells what is in the way.
    ReadExposure(NULL, 0, &status.Zero);
    named = zero.State != kExposureUnreadable;
  }
  // Whatever the cause, "0:" may have been freed since, or be a copy gone
  // since that the next start takes back: then trying again is all it takes.
  bool cleared = named && (zero.State == kExposureUndefined || zero.State == kExposureDeadCopy ||
                        zero.State == kExposureCopyInUse);
  switch (cause) {
    case VSSSHARE_CAUSE_DEVICE_IN_USE:
    case VSSSHARE_CAUSE_COPY_STILL_EXISTS:
      line.Add(L"the device name 0: is in use");
      if (named) AddNamed(line, zero);
      line.Add(L" (").AddCause(cause).Add(L')');
      // The remedy for what is there now; without a look, for the cause.
      if (cleared)
        line.Add(L"; try again");
      else if (named ? zero.ShadowCopyPath : cause == VSSSHARE_CAUSE_COPY_STILL_EXISTS)
        line.Add(L"; the service may still be deleting it, or another program still uses it: try again later");
      else
        line.Add(L"; end the program that defined 0:, or have an administrator remove that definition (a restart "
                 L"removes it too), and try again");
      break;
    case VSSSHARE_CAUSE_COPY_UNVERIFIED:
      line.Add(L"could not verify the shadow copy of ").AddDrive(letter).Add(L" in use before defining 0: for it: ");
      AddOwnersPath(line, read ? Owner(status) : NULL, letter);
      line.Add(L" (").AddCause(cause).Add(L')');
      line.Add(L"; try again once the shadow copy in use has ended, or run snaprun in the logon session of the "
               L"process that made it");
      break;
    case ERROR_ACCESS_DENIED:
      // A shadow copy that has ended, in a global name: a process that is
      // not LocalSystem may not remove it, an administrator's no more than
      // any user's. The library covers it with the session's own 0: where
      // the system lets a session's name cover a global one; this one did
      // not. Every LocalSystem process of the library takes such mappings
      // back as it starts or ends.
      if (named && zero.State == kExposureDeadCopy) {
        AddShown(line.Add(L"the device name 0: is in use: here it names "), CurrentMapping(zero));
        line.Add(L", a shadow copy that has ended, in a global name that only LocalSystem may remove and that this "
                 L"system does not let this session's own 0: cover (");
        line.AddCause(cause).Add(L')');
        line.Add(L"; the next start or end of a service (any LocalSystem process) that uses vssshare takes it "
                 L"back, and so does a restart: then try again");
        break;
      }
      // Otherwise as any other failure of the definition.
      // fall through
    default: {
      line.Add(L"the device name 0: is in use or could not be defined (").AddCause(cause).Add(L')');
      const wchar_t *remedy = RemedyFor(cause);
      line.Add(L"; ").Add(remedy != NULL ? remedy : L"end the program that defined 0: and try again");
      break;
    }
  }
  PrintError(line);
  return kExitDevice;
}
