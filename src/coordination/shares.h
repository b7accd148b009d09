// The process's shares, each with where it was counted.
#ifndef VSSSHARE_SHARES_H
#define VSSSHARE_SHARES_H

#include "process_state.h"

// A share taken now, counted at `where` in the current record.
void PushShare(ShareWhere where);
// The latest share; a share of kind kShareAlone when the process holds none.
ShareRun LatestShare();
// Takes the latest share off the process's list.
void PopShare();
// The process holds no shares.
void ForgetShares();

// The share was counted in the record the process has now.
bool CountedInCurrentRecord(const ShareRun &share);
// The share the process's copy was made with, its first.
ShareRun CopyShare();

#endif
