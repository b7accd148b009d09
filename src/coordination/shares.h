// The process's shares, each with where it was counted.
#ifndef VSSSHARE_SHARES_H
#define VSSSHARE_SHARES_H

#include "process_state.h"

// A share taken now, counted at `where` in the current record; `own` for a
// share of the copy this process made.
void PushShare(ShareWhere where, bool own);
// How many of the process's shares are of the copy it made (`own`), or of
// the copy it joined.
uint32_t SharesOf(bool own);
// The latest share; a share of kind kShareAlone when the process holds none.
ShareRun LatestShare();
// Takes the latest share off the process's list.
void PopShare();
// The process holds no shares.
void ForgetShares();

// The share was counted in the record the process has now.
bool CountedInCurrentRecord(const ShareRun &share);
// The first share of the copy this process made: the one it was made with,
// where that copy is counted. Of kind kShareAlone with a count of 0 when
// it holds none.
ShareRun CopyShare();

#endif
