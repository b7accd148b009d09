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
  // "C:" for 'C'.
  Line &AddDrive(char letter);
  // The system's own wording for an error code, without its line break.
  Line &AddSystemMessage(DWORD error);

  const wchar_t *Text() const { return chars_; }
  size_t Length() const { return length_; }

  static const size_t kCapacity = 2048;

 private:
  wchar_t chars_[kCapacity];
  size_t length_;
};

#endif
