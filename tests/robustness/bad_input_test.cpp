// Bad input and calls in any order: every byte value as a letter, VSS_Init
// modes across the 32-bit range, null pointers, and the exported functions
// called in every order up to a length. Each gets a clear result code or the
// behaviour the library describes, and never a crash, a hang, a mutex left
// held or a record that counts other than the shares the process was given.
#include <windows.h>
#include <limits.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakevss_control.h"
#include "host_process.h"
#include "platform_faults.h"
#include "robust_support.h"
#include "test_helpers.h"
#include "vssshare.h"

namespace {

using robust::Str;
using vsstest::CallCount;
using vsstest::CallRecord;
using vsstest::HostProcess;
using vsstest::Records;
using vsstest::VssShareLibrary;

// A devicePath buffer filled with a value the library never writes.
struct Path {
  wchar_t Chars[8];
  Path() { std::fill(Chars, Chars + 8, static_cast<wchar_t>(0xBEEF)); }
  bool Untouched() const {
    return std::all_of(Chars, Chars + 8, [](wchar_t c) { return c == 0xBEEF; });
  }
  // L"0:" with its terminator and nothing written after it.
  bool Exposure() const {
    return Chars[0] == L'0' && Chars[1] == L':' && Chars[2] == 0 &&
           std::all_of(Chars + 3, Chars + 8, [](wchar_t c) { return c == 0xBEEF; });
  }
};

long Created() {
  FakeVssCounters c;
  FakeVss_GetCounters(&c);
  return c.ComponentsCreated;
}

// VSS_Status as "<letter byte> <count>".
std::string StatusOf(VssShareLibrary &library) {
  char letter = 'x';
  int32_t count = -7;
  int32_t rc = library.Status(&letter, &count);
  return (rc == 0 ? std::string() : "rc " + Str(rc) + " ") + Str(static_cast<uint8_t>(letter)) + " " + Str(count);
}

std::string Held(char letter, int count) { return Str(static_cast<uint8_t>(letter)) + " " + Str(count); }

std::string RecordOf(bool global) {
  vsstest::SharedRecordView r = vsstest::ReadSharedRecord(global);
  return r.Present ? Held(static_cast<char>(r.Letter), static_cast<int>(r.Count)) : "absent";
}

bool IsAsciiLetter(int value) { return (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z'); }

class BadInputTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    vsstest::ClearFaults();
    vsstest::EmulateDeviceStacking(false);
    ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  }
  void TearDown() override {
    EXPECT_TRUE(library.Unload());
    vsstest::RemoveStrayExposureDevice();
  }

  // A host holding a copy of C through the local record. Made before this
  // process opens anything: a host inherits the library's inheritable handles.
  std::unique_ptr<HostProcess> HostHoldingC() {
    std::unique_ptr<HostProcess> host(new HostProcess("--no-hooks"));
    EXPECT_EQ("ok", host->Call("load"));
    EXPECT_EQ("0", host->Call("init 0"));
    EXPECT_EQ("0 0:", host->Call("start C"));
    return host;
  }

  VssShareLibrary library;
};

// ---- Every byte as a letter ----

enum Situation { kNoRecord, kRecordFree, kOtherProcessHoldsC };

class EveryByte : public BadInputTest, public testing::WithParamInterface<Situation> {};

// The letters of either case name their upper-case volume; every other byte
// (0, digits, punctuation, bytes above 127 that a locale might call letters)
// is refused before the lock, the service or the buffer is touched. While
// another process holds C, another volume is refused under the lock, and C
// is joined.
TEST_P(EveryByte, IsAVolumeLetterOrRefused) {
  const Situation situation = GetParam();
  std::unique_ptr<HostProcess> host;
  if (situation == kOtherProcessHoldsC) host = HostHoldingC();
  ASSERT_TRUE(library.Load());
  if (situation != kNoRecord) ASSERT_EQ(VSSSHARE_OK, library.Init(VSSSHARE_MODE_LOCAL));
  const std::string idle = situation == kOtherProcessHoldsC ? Held('C', 1) : Held(0, 0);

  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE("letter byte " + Str(value));
    Path path;
    int waits = CallCount("WaitForSingleObject"), created = Created();
    int32_t rc = library.Start(static_cast<char>(value), path.Chars);
    char volume = static_cast<char>(value >= 'a' && value <= 'z' ? value - 'a' + 'A' : value);

    if (!IsAsciiLetter(value)) {
      EXPECT_EQ(VSSSHARE_E_BAD_ARGUMENT, rc);
      EXPECT_TRUE(path.Untouched());
      EXPECT_EQ(waits, CallCount("WaitForSingleObject")) << "the lock was taken";
      EXPECT_EQ(created, Created()) << "the service was called";
    } else if (situation == kOtherProcessHoldsC && volume != 'C') {
      EXPECT_EQ(VSSSHARE_E_OTHER_VOLUME_IN_USE, rc);
      EXPECT_TRUE(path.Untouched());
      EXPECT_EQ(created, Created()) << "the service was called";
    } else {
      EXPECT_EQ(VSSSHARE_OK, rc);
      EXPECT_TRUE(path.Exposure());
      if (situation == kOtherProcessHoldsC) {
        EXPECT_EQ(created, Created()) << "a join makes no copy";
        EXPECT_EQ(Held('C', 2), StatusOf(library));
      } else {
        // The service was asked for the upper-case volume.
        std::vector<std::string> log = FakeVss_LogLines();
        std::string volumeArgument = std::string("AddToSnapshotSet(\"") + volume + ":\\\"";
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &line) {
          return line.find(volumeArgument) != std::string::npos;
        })) << "no " << volumeArgument;
        FakeVss_ClearLog();
        EXPECT_EQ(Held(volume, 1), StatusOf(library));
      }
      EXPECT_EQ(VSSSHARE_OK, library.End());
    }
    EXPECT_EQ(idle, StatusOf(library));
    if (situation != kNoRecord) EXPECT_EQ(idle, RecordOf(false));
    EXPECT_TRUE(robust::MutexFree(false));
  }
  if (host) EXPECT_EQ("0", host->Call("end"));
  robust::LiveObjects live = robust::ServiceLive();
  EXPECT_EQ("requesters 0, async 0, copies 0", robust::Describe(live));
}

std::string SituationName(const testing::TestParamInfo<Situation> &info) {
  static const char *const names[] = {"NoRecord", "RecordFree", "OtherProcessHoldsC"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Situations, EveryByte, testing::Values(kNoRecord, kRecordFree, kOtherProcessHoldsC),
                         SituationName);

// ---- VSS_Init modes ----

const int32_t kOtherModes[] = {INT_MIN, INT_MIN + 1, -2, -1, 3, 4, 5, 6, 7, 8, 9, 10, INT_MAX - 1, INT_MAX};

bool AnyNamedObject() {
  return robust::MutexExists(false) || robust::MutexExists(true) || robust::SectionExists(false) ||
         robust::SectionExists(true);
}

int NamedObjectCalls() {
  int calls = 0;
  for (const char *f : {"CreateMutexA", "OpenMutexA", "CreateFileMappingA", "OpenFileMappingA", "MapViewOfFile"})
    calls += CallCount(f);
  return calls;
}

// A mode other than 0, 1, 2 does nothing: no object is made or opened, and
// the process goes on working alone.
TEST_F(BadInputTest, OtherModesDoNothing) {
  for (int32_t mode : kOtherModes) {
    SCOPED_TRACE("mode " + Str(mode));
    ASSERT_TRUE(library.Load());
    EXPECT_EQ(VSSSHARE_OK, library.Init(mode));
    EXPECT_EQ(0, NamedObjectCalls());
    EXPECT_FALSE(AnyNamedObject());
    EXPECT_EQ(Held(0, 0), StatusOf(library));
    Path path;
    EXPECT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
    EXPECT_EQ(0, CallCount("WaitForSingleObject")) << "a lock without a mutex";
    EXPECT_EQ(Held('C', 1), StatusOf(library));
    EXPECT_FALSE(AnyNamedObject());
    EXPECT_EQ(VSSSHARE_OK, library.End());
    ASSERT_TRUE(library.Unload());
    vsstest::ResourceBalance left = vsstest::Balance();
    EXPECT_EQ(0, left.Handles + left.Views + left.HeapBlocks + left.ComInits + left.UnknownReleases);
  }
}

// After a good init, another mode leaves the objects and the share as they were.
TEST_F(BadInputTest, OtherModesAfterAGoodInitChangeNothing) {
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(VSSSHARE_OK, library.Init(VSSSHARE_MODE_LOCAL));
  Path path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  vsstest::ResourceBalance before = vsstest::Balance();
  int calls = NamedObjectCalls();
  for (int32_t mode : kOtherModes) {
    SCOPED_TRACE("mode " + Str(mode));
    EXPECT_EQ(VSSSHARE_OK, library.Init(mode));
    EXPECT_EQ(calls, NamedObjectCalls());
    EXPECT_EQ(Held('C', 1), StatusOf(library));
    EXPECT_EQ(Held('C', 1), RecordOf(false));
  }
  EXPECT_EQ(before.Handles, vsstest::Balance().Handles);
  EXPECT_FALSE(robust::MutexExists(true) || robust::SectionExists(true));
  EXPECT_EQ(VSSSHARE_OK, library.End());
  EXPECT_EQ(Held(0, 0), RecordOf(false));
}

// ---- Null pointers ----

// A null devicePath is refused like a bad letter, before the lock: also for
// the volume in use and while this process holds it.
TEST_F(BadInputTest, NullDevicePathIsRefusedBeforeTheLock) {
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(VSSSHARE_OK, library.Init(VSSSHARE_MODE_LOCAL));
  for (bool holding : {false, true}) {
    Path path;
    if (holding) ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
    const std::string held = holding ? Held('C', 1) : Held(0, 0);
    for (int value = 0; value < 256; ++value) {
      SCOPED_TRACE("holding " + Str(holding) + ", letter byte " + Str(value));
      int waits = CallCount("WaitForSingleObject"), created = Created();
      EXPECT_EQ(VSSSHARE_E_BAD_ARGUMENT, library.Start(static_cast<char>(value), NULL));
      EXPECT_EQ(waits, CallCount("WaitForSingleObject"));
      EXPECT_EQ(created, Created());
      EXPECT_EQ(held, StatusOf(library));
      EXPECT_EQ(held, RecordOf(false));
    }
  }
  EXPECT_EQ(VSSSHARE_OK, library.End());
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());
}

// VSS_Status skips a null pointer and writes the other one: before any init,
// without a record, with a record, idle and while holding a copy.
TEST_F(BadInputTest, StatusSkipsNullPointers) {
  ASSERT_TRUE(library.Load());
  struct State {
    const char *Name;
    int32_t InitMode;  // -1: no init
    bool Start;
  } states[] = {{"before init", -1, false},     {"alone, idle", 99, false},     {"alone, holding", 99, true},
                {"record, idle", 0, false},     {"record, holding", 0, true}};
  for (const State &state : states) {
    SCOPED_TRACE(state.Name);
    ASSERT_TRUE(library.Unload());
    ASSERT_TRUE(library.Load());
    if (state.InitMode >= 0) ASSERT_EQ(VSSSHARE_OK, library.Init(state.InitMode));
    Path path;
    if (state.Start) ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
    const char letter = state.Start ? 'C' : 0;
    const int32_t count = state.Start ? 1 : 0;

    EXPECT_EQ(VSSSHARE_OK, library.Status(NULL, NULL));
    char onlyLetter = 'x';
    EXPECT_EQ(VSSSHARE_OK, library.Status(&onlyLetter, NULL));
    EXPECT_EQ(letter, onlyLetter);
    int32_t onlyCount = -7;
    EXPECT_EQ(VSSSHARE_OK, library.Status(NULL, &onlyCount));
    EXPECT_EQ(count, onlyCount);
    EXPECT_EQ(Held(letter, count), StatusOf(library));
    if (state.Start) EXPECT_EQ(VSSSHARE_OK, library.End());
  }
}

// ---- Calls in every order ----

// Named orders with their exact results. Ops: "I<mode>" VSS_Init, "S<letter>"
// VSS_Start, "E" VSS_End, "T" VSS_Status ("<letter byte> <count>"), "R"
// unload and load again. Without device stacking: under Wine a second
// definition of "0:" is refused (Windows would stack it), which is what a
// second start of a process working alone runs into.
struct Order {
  const char *Name;
  std::vector<std::pair<std::string, std::string>> Steps;  // op, result
};

const Order kOrders[] = {
    {"end before start", {{"E", "-4"}, {"I0", "0"}, {"E", "-4"}, {"SC", "0"}, {"E", "0"}, {"E", "-4"}}},
    {"status before init", {{"T", "0 0"}, {"SC", "0"}, {"T", "67 1"}, {"E", "0"}, {"T", "0 0"}}},
    {"start twice with a record",
     {{"I0", "0"}, {"SC", "0"}, {"Sc", "0"}, {"T", "67 2"}, {"E", "0"}, {"T", "67 1"}, {"E", "0"}, {"T", "0 0"},
      {"E", "-4"}}},
    {"start twice alone, Wine refusing the second definition",
     {{"SC", "0"}, {"SC", "-106"}, {"T", "67 1"}, {"E", "0"}, {"T", "0 0"}, {"E", "-4"}}},
    {"start another volume", {{"I0", "0"}, {"SC", "0"}, {"SD", "-2"}, {"T", "67 1"}, {"E", "0"}, {"SD", "0"},
                              {"T", "68 1"}, {"E", "0"}}},
    // The second init maps the same record again, which is not zeroed: the
    // share stays counted.
    {"init twice", {{"I0", "0"}, {"SC", "0"}, {"I0", "0"}, {"T", "67 1"}, {"E", "0"}, {"T", "0 0"}}},
    // A record made after the start never counted it; the end finds 0 and
    // leaves it there rather than wrapping.
    {"init after start", {{"SC", "0"}, {"I0", "0"}, {"T", "0 0"}, {"E", "0"}, {"T", "0 0"}, {"E", "-4"}}},
    {"init under another name after start",
     {{"I0", "0"}, {"SC", "0"}, {"I1", "0"}, {"T", "0 0"}, {"E", "0"}, {"T", "0 0"}, {"E", "-4"}}},
    {"end after unload and reload", {{"I0", "0"}, {"SC", "0"}, {"R", "ok"}, {"E", "-4"}, {"T", "0 0"}, {"I0", "0"},
                                     {"SC", "0"}, {"E", "0"}}},
    // Nothing global to open: the process works alone.
    {"open global names that nobody made", {{"I2", "0"}, {"T", "0 0"}, {"SC", "0"}, {"T", "67 1"}, {"E", "0"},
                                            {"T", "0 0"}}},
    {"reload without init", {{"I0", "0"}, {"R", "ok"}, {"T", "0 0"}, {"SC", "0"}, {"T", "67 1"}, {"E", "0"}}},
};

// Each VSS_Init after the first of a load keeps the former mutex, the
// record and the holder entries beside it, and their views, open (by
// design), and the proof of life of an entry it leaves in a table of other
// names; once the library is unloaded the test closes them, so that the
// named objects go away.
bool IsHolders(const CallRecord &section) { return section.Name.find(".Holders") != std::string::npos; }

// The sections of one kind (the record's, or the holder entries'), in order.
std::vector<CallRecord> Sections(bool holders) {
  std::vector<CallRecord> sections;
  for (const CallRecord &r : Records("CreateFileMappingA"))
    if (IsHolders(r) == holders) sections.push_back(r);
  return sections;
}

// The views of the sections of one kind.
std::vector<CallRecord> Views(bool holders) {
  std::vector<CallRecord> views;
  std::vector<CallRecord> sections = Sections(holders);
  for (const CallRecord &view : Records("MapViewOfFile"))
    for (const CallRecord &section : sections)
      if (view.Args[0] == section.Result && view.Sequence > section.Sequence) {
        views.push_back(view);
        break;
      }
  return views;
}

void CloseAllButLast(const std::vector<CallRecord> &records, bool views) {
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    if (views)
      UnmapViewOfFile(reinterpret_cast<void *>(records[i].Result));
    else
      CloseHandle(reinterpret_cast<HANDLE>(records[i].Result));
  }
}

void CloseWhatInitsLeft() {
  CloseAllButLast(Records("CreateMutexA"), false);
  for (bool holders : {false, true}) {
    CloseAllButLast(Sections(holders), false);
    CloseAllButLast(Views(holders), true);
  }
  for (HANDLE proof : vsstest::ProofsLeftOpen()) CloseHandle(proof);
}

int AllButLast(size_t count) { return count > 0 ? static_cast<int>(count) - 1 : 0; }

// What the inits of one load left open, by the rule above.
int InitsLeftHandles() {
  return AllButLast(Records("CreateMutexA").size()) + AllButLast(Sections(false).size()) +
         AllButLast(Sections(true).size()) + static_cast<int>(vsstest::ProofsLeftOpen().size());
}
int InitsLeftViews() { return AllButLast(Views(false).size()) + AllButLast(Views(true).size()); }

// Unloads and checks that nothing but what repeated inits keep is left.
void UnloadAndCheck(VssShareLibrary &library) {
  ASSERT_TRUE(library.Unload());
  vsstest::ResourceBalance left = vsstest::Balance();
  EXPECT_EQ(InitsLeftHandles(), left.Handles);
  EXPECT_EQ(InitsLeftViews(), left.Views);
  EXPECT_EQ(0, left.HeapBlocks);
  EXPECT_EQ(0, left.ComInits);
  EXPECT_EQ(0, left.UnknownReleases);
  CloseWhatInitsLeft();
  EXPECT_FALSE(AnyNamedObject());
  EXPECT_EQ("requesters 0, async 0, copies 0", robust::Describe(robust::ServiceLive()));
  EXPECT_EQ("", robust::Device());
}

std::string Do(VssShareLibrary &library, const std::string &op) {
  if (op[0] == 'I') return Str(library.Init(atoi(op.c_str() + 1)));
  if (op[0] == 'E') return Str(library.End());
  if (op[0] == 'T') return StatusOf(library);
  if (op[0] == 'R') {
    UnloadAndCheck(library);
    return library.Load() ? "ok" : "no load";
  }
  Path path;
  int32_t rc = library.Start(op[1], path.Chars);
  EXPECT_TRUE(rc == 0 ? path.Exposure() : path.Untouched()) << op << " -> " << rc;
  return Str(rc);
}

TEST_F(BadInputTest, NamedOrdersGiveTheirResults) {
  for (const Order &order : kOrders) {
    SCOPED_TRACE(order.Name);
    FakeVss_Reset();
    ASSERT_TRUE(library.Load());
    for (const auto &step : order.Steps) {
      EXPECT_EQ(step.second, Do(library, step.first)) << step.first;
      EXPECT_TRUE(robust::MutexFree(false) && robust::MutexFree(true)) << "after " << step.first;
    }
    UnloadAndCheck(library);
  }
}

// Every order of up to four calls out of init, start C, start D, end and
// reload, each followed by a status. Not the exact results (the named orders
// pin those) but what must hold after any call: a documented result, the
// mutex free, the record counting the shares that were counted into it,
// VSS_Status agreeing with it, one live copy and a defined "0:" exactly
// while the process holds a share, and nothing left after the unload.
struct Ledger {
  bool Record = false;  // an init of this load mapped the record
  int Shares = 0;       // granted and not given back
  int Counted = 0;      // of those, counted into the record
  char Volume = 0;
};

void CheckLedger(VssShareLibrary &library, const Ledger &ledger) {
  EXPECT_TRUE(robust::MutexFree(false));
  vsstest::SharedRecordView record = vsstest::ReadSharedRecord(false);
  EXPECT_EQ(ledger.Record, record.Present);
  std::string status = StatusOf(library);
  if (record.Present) {
    EXPECT_EQ(static_cast<uint32_t>(ledger.Counted), record.Count);
    if (record.Count != 0) EXPECT_EQ(ledger.Volume, static_cast<char>(record.Letter));
    EXPECT_EQ(Held(static_cast<char>(record.Letter), static_cast<int>(record.Count)), status);
  } else {
    EXPECT_EQ(ledger.Shares > 0 ? Held(ledger.Volume, 1) : Held(0, 0), status);
  }
  robust::LiveObjects live = robust::ServiceLive();
  EXPECT_EQ(ledger.Shares > 0 ? 1 : 0, live.Snapshots) << robust::Describe(live);
  EXPECT_EQ(0, live.Async);
  EXPECT_EQ(ledger.Shares > 0, !robust::Device().empty());
}

//
// The orders are run in five parts, by their first call, each a test of its
// own, so that the suite can run the parts side by side; together they are
// every order.
const char *const kOrderOps[] = {"I0", "SC", "SD", "E", "R"};
const int kOps = 5;

class AnyOrder : public BadInputTest, public testing::WithParamInterface<int> {};

TEST_P(AnyOrder, OfUpToFourCallsKeepsTheRecordRight) {
  const char *const *ops = kOrderOps;
  const int kLength = 4;
  int sequences = 0;
  for (int length = 1; length <= kLength; ++length) {
    int total = 1;
    for (int i = 0; i < length; ++i) total *= kOps;
    for (int code = 0; code < total; ++code) {
      if (code % kOps != GetParam()) continue;  // another part's first call
      std::vector<std::string> sequence;
      for (int i = 0, rest = code; i < length; ++i, rest /= kOps) sequence.push_back(ops[rest % kOps]);
      std::string name;
      for (const std::string &op : sequence) name += op + " ";
      SCOPED_TRACE("order: " + name);
      ++sequences;
      FakeVss_Reset();
      ASSERT_TRUE(library.Load());
      Ledger ledger;
      for (const std::string &op : sequence) {
        std::string result = Do(library, op);
        SCOPED_TRACE(op + " -> " + result);
        if (op == "I0") {
          EXPECT_EQ("0", result);
          ledger.Record = true;
        } else if (op == "R") {
          EXPECT_EQ("ok", result);
          // The unload ended every share; the record went with the last handle.
          ledger = Ledger();
        } else if (op == "E") {
          int32_t rc = atoi(result.c_str());
          EXPECT_TRUE(rc == 0 || rc == -4) << "alone, an end is carried out or has nothing to end";
          EXPECT_EQ(ledger.Shares == 0, rc == VSSSHARE_E_NOT_STARTED);
          if (rc == 0) {
            --ledger.Shares;
            if (ledger.Counted > 0) --ledger.Counted;
          }
        } else {
          int32_t rc = atoi(result.c_str());
          char volume = op[1];
          EXPECT_TRUE(rc == 0 || rc == -2 || rc == -106);
          if (rc == VSSSHARE_E_OTHER_VOLUME_IN_USE) EXPECT_TRUE(ledger.Counted > 0 && ledger.Volume != volume);
          if (rc == 0) {
            if (ledger.Shares > 0) EXPECT_EQ(ledger.Volume, volume) << "a second volume granted";
            ++ledger.Shares;
            ledger.Volume = volume;
            if (ledger.Record) ++ledger.Counted;
          }
        }
        CheckLedger(library, ledger);
      }
      UnloadAndCheck(library);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("[ orders   ] %d call orders starting with %s\n", sequences, ops[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(FirstCall, AnyOrder, testing::Range(0, kOps),
                         [](const testing::TestParamInfo<int> &info) { return std::string(kOrderOps[info.param]); });

}  // namespace
