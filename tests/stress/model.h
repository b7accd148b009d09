// A reference model of vssshare's rules across processes, written from the
// library's documented behaviour (not from its sources), for the stress test:
// the test applies every operation to the model and to real host processes
// and compares what each reports.
//
// The model is sequential: the test sends one operation at a time and waits
// for its answer, so there is no interleaving to model.
#ifndef VSSSHARE_STRESS_MODEL_H
#define VSSSHARE_STRESS_MODEL_H

#include <stdint.h>
#include <string>
#include <vector>

namespace stress {

// The two sets of coordination object names: "VSSMutex04"/"VSSShared04"
// (mode 0) and the same with "Global\" (modes 1 and 2). Under Wine they are
// distinct objects, as on Windows.
enum NameSet { kLocalNames = 0, kGlobalNames = 1, kNameSets = 2, kNoNames = -1 };

enum class ProcessRole { None, Owner, Joined };

struct SharedRecord {
  uint32_t UserCount = 0;
  uint8_t DriveLetter = 0;
};

struct StatusReport {
  char Letter = 0;
  int32_t Count = 0;
};

// One shadow copy made through the stand-in service.
struct ShadowCopy {
  int Maker = -1;      // slot of the process that made it
  bool Alive = false;  // not yet ended (its requester object not released)
};

// What the model knows about one process slot.
struct ProcessModel {
  bool Running = false;  // the host process exists
  bool Loaded = false;   // vssshare.dll is loaded in it

  // The library's state in this process; fresh at every load.
  int Mutex = kNoNames;   // name set of the coordination mutex held
  int Record = kNoNames;  // name set of the mapped shared record
  bool Initialised = false;  // a valid VSS_Init since the load
  ProcessRole Role = ProcessRole::None;
  char LocalLetter = 0;
  int JoinedShares = 0;  // starts that joined a copy (each counted in the record)
  int OwnCopy = -1;      // copy this process made and still holds, -1 none

  // What outlives the library's own state until the process ends: handles of
  // an earlier VSS_Init (never closed), and copies whose requester object the
  // library left behind when it was unloaded while others used the copy.
  int LeakedObjects[kNameSets] = {0, 0};
  std::vector<int> LeftCopies;
};

// How the stand-in counts a copy whose process ended without releasing it.
enum class CopyAtProcessEnd {
  Ended,      // the stand-in sees the process go and counts the copy ended
  StillLive,  // the stand-in keeps counting it
};

class Model {
 public:
  Model(int processes, CopyAtProcessEnd atEnd);

  int Processes() const { return static_cast<int>(Slots.size()); }
  const ProcessModel &Process(int slot) const { return Slots[slot]; }

  // Process life. Launch starts a host with the library loaded (its attach
  // has nothing the model sees).
  void Launch(int slot);
  void Load(int slot);
  void Unload(int slot);  // FreeLibrary: the detach ends what it can
  void Exit(int slot);    // normal exit: detach as for unload, then the process is gone
  void Kill(int slot);    // TerminateProcess: no detach

  int32_t Init(int slot, int32_t mode);
  int32_t Start(int slot, uint8_t letter, bool nullDevicePath);
  int32_t End(int slot);
  StatusReport Status(int slot) const;

  // Someone outside the library removes "0:" (the test, as an administrator
  // would after a crash left it defined).
  void RemoveDevice();

  // Whether Init(slot, mode) has an outcome the model knows; the test asks
  // before it sends one. A repeated init whose open may fail keeps part of
  // the old state, which the library does not describe precisely enough.
  bool InitIsKnown(int slot, int32_t mode) const;

  bool DeviceDefined() const { return DeviceCopy >= 0; }
  // The copy whose device "0:" points to (it may have ended since: nobody
  // removes "0:" for a process that died), -1 when "0:" is not defined.
  int DeviceTarget() const { return DeviceCopy; }
  int LiveCopies() const;
  int CopiesMade() const { return static_cast<int>(Copies.size()); }
  bool SectionExists(int names) const { return References(names) > 0; }
  SharedRecord RecordOf(int names) const { return Records[names]; }
  // Starts counted in the record that no running library holds any more: a
  // process that died or unloaded while owning a copy others used left them.
  uint32_t StaleCount(int names) const;
  // BackupComplete calls the library has made: one for every end of a copy
  // it exposed (a copy that could not be exposed is released without one).
  int BackupCompletes() const { return BackupCompleteCalls; }

  std::string Describe() const;  // for failure reports

 private:
  int References(int names) const;
  void Detach(int slot);
  void ProcessGone(int slot);
  int NewCopy(int maker);
  void EndCopy(int copy);

  CopyAtProcessEnd AtEnd;
  std::vector<ProcessModel> Slots;
  std::vector<ShadowCopy> Copies;
  SharedRecord Records[kNameSets];
  int DeviceCopy = -1;  // "0:" defined to this copy's device
  int BackupCompleteCalls = 0;
};

const char *RoleName(ProcessRole role);

}  // namespace stress

#endif
