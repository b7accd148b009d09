// The record the process's shares were counted in before VSS_Init made
// other names current (former_record.cpp).
#ifndef VSSSHARE_FORMER_RECORD_H
#define VSSSHARE_FORMER_RECORD_H

#include "process_state.h"

// Called by VSS_Init before it makes the objects of `global` names current:
// when the process holds shares counted in the current record, that
// record's objects are kept for the ends that give them back.
void KeepRecordOfShares(bool global);
// When the latest share was counted in the kept record, makes that record
// current for one end (`current` keeps the current one's objects);
// LeaveRecordOfLatestShare puts them back.
bool EnterRecordOfLatestShare(RecordObjects *current);
void LeaveRecordOfLatestShare(const RecordObjects &current);

#endif
