// VSS_Start's arguments: which letters name a volume, and that a refused
// argument reaches neither the lock, the service nor the caller's buffer.
#include "single_fixture.h"

using namespace single;
using namespace vsstest;

namespace {

class StartArguments : public SingleProcessTest {
 protected:
  // A refused start has done nothing at all.
  void ExpectNothingDone(const PathBuffer &path) {
    EXPECT_TRUE(path.Untouched()) << "devicePath written";
    EXPECT_TRUE(FakeVss_LogLines().empty()) << "the service was called";
    EXPECT_EQ(0, CallCount("WaitForSingleObject"));
    EXPECT_EQ(0, CallCount("HeapAlloc"));
    EXPECT_EQ(0, CallCount("DefineDosDeviceW"));
    EXPECT_EQ(L"", QueryExposureDevice());
  }
};

bool IsAsciiLetter(int value) { return (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z'); }

TEST_F(StartArguments, LowerCaseLetterStartsTheSameVolume) {
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('c', path.Chars));
  EXPECT_TRUE(path.HoldsExposureDevice());
  EXPECT_EQ(StartConversation('C'), FakeVss_LogLines());
  ExpectStatus('C', 1);
  ASSERT_EQ(VSSSHARE_OK, library.End());
  EXPECT_EQ(Concat(StartConversation('C'), EndConversation()), FakeVss_LogLines());
}

// Every byte value: the letters of either case start their upper-case
// volume, everything else (digits, punctuation, 0, bytes above 127 that a
// locale might call letters) is refused before anything happens.
TEST_F(StartArguments, OnlyAsciiLettersOfEitherCaseAreAccepted) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(testing::Message() << "letter byte " << value);
    FakeVss_Reset();
    InstallPlatformHooks(library.Module);  // counts afresh
    PathBuffer path;
    SetLastError(0);
    int32_t result = library.Start(static_cast<char>(value), path.Chars);
    DWORD cause = GetLastError();
    if (!IsAsciiLetter(value)) {
      EXPECT_EQ(VSSSHARE_E_BAD_ARGUMENT, result);
      EXPECT_EQ(VSSSHARE_CAUSE_BAD_ARGUMENT, cause);
      ExpectNothingDone(path);
      ExpectStatus(0, 0);
      continue;
    }
    char volume = static_cast<char>(value >= 'a' ? value - 'a' + 'A' : value);
    EXPECT_EQ(VSSSHARE_OK, result);
    EXPECT_TRUE(path.HoldsExposureDevice());
    ExpectStatus(volume, 1);
    EXPECT_EQ(VSSSHARE_OK, library.End());
    EXPECT_EQ(Concat(StartConversation(volume), EndConversation()), FakeVss_LogLines());
    ExpectStatus(0, 0);
  }
}

TEST_F(StartArguments, NullDevicePathIsRefusedBeforeAnything) {
  for (char letter : {'C', 'c', 'Z', '1'}) {
    SCOPED_TRACE(testing::Message() << "letter " << letter);
    EXPECT_EQ(VSSSHARE_E_BAD_ARGUMENT, library.Start(letter, NULL));
    EXPECT_EQ(VSSSHARE_CAUSE_BAD_ARGUMENT, GetLastError());
    ExpectNothingDone(PathBuffer());
    ExpectStatus(0, 0);
  }
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End()) << "a refused start holds nothing";
  EXPECT_EQ(VSSSHARE_CAUSE_NOT_STARTED, GetLastError());
}

}  // namespace
