// snaprun --status: the snapshot read once, then printed as text or JSON.
#include "status.h"

#include "exit_codes.h"
#include "messages.h"
#include "status_json.h"
#include "status_output.h"
#include "status_snapshot.h"
#include "status_text.h"
#include "vssshare.h"

namespace {

// Too large for the stack of a small program; one run reads once.
Status status;

}  // namespace

int ShowStatus(int mode, bool json) {
  Line problem;
  if (!ReadStatus(mode != VSSSHARE_MODE_LOCAL, &status, &problem)) {
    PrintError(problem);
    return kExitStatusUnreadable;
  }
  if (json)
    PrintStatusJson(status);
  else
    PrintStatusText(status);
  statusOut.Flush();
  return 0;
}
