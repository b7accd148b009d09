// A line of text built in place.
//
// snaprun uses no C++ standard library: its exception and thread support
// would bring in calls that Windows XP does not have (GetTickCount64 among
// them), and a program that cannot load is worse than a truncated message.
#ifndef SNAPRUN_TEXT_H
#define SNAPRUN_TEXT_H

#include <stddef.h>
#include <windows.h>

class Line {
 public:
  Line() : length_(0) { chars_[0] = 0; }

  // Appends as much as fits; what does not fit is left off.
  Line &Add(const wchar_t *text);
  Line &Add(wchar_t c);
  Line &AddNumber(long number);
  Line &AddUnsigned(unsigned long long number);
  // "C:" for 'C'.
  Line &AddDrive(char letter);
  // "0x8004230F": eight hex digits, as error codes are written.
  Line &AddHex(DWORD value);
  // The system's own wording for an error code, on one line.
  Line &AddSystemMessage(DWORD error);
  // The cause of a failure, an HRESULT or a Win32 error, with its code:
  // "VSS_E_SNAPSHOT_SET_IN_PROGRESS, 0x80042316" for the shadow copy
  // service's own codes, "Access is denied, 0x80070005" for codes the system
  // has wording for, otherwise "error 0x80040154".
  Line &AddCause(DWORD cause);

  const wchar_t *Text() const { return chars_; }
  size_t Length() const { return length_; }

  static const size_t kCapacity = 2048;

 private:
  wchar_t chars_[kCapacity];
  size_t length_;
};

#endif
