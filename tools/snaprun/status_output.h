// Standard output for snaprun --status, in large pieces: each write is a
// call into the system, and a status of 64 holders would otherwise make a
// hundred of them.
#ifndef SNAPRUN_STATUS_OUTPUT_H
#define SNAPRUN_STATUS_OUTPUT_H

#include <stddef.h>

class StatusOutput {
 public:
  StatusOutput() : length_(0) {}
  ~StatusOutput() { Flush(); }
  void Put(wchar_t c) {
    if (length_ == kChars) Flush();
    buffer_[length_++] = c;
  }
  void Text(const wchar_t *text) {
    while (*text != 0) Put(*text++);
  }
  void Line(const wchar_t *text) {
    Text(text);
    Text(L"\r\n");
  }
  void Flush();

 private:
  static const size_t kChars = 16384;
  wchar_t buffer_[kChars];
  size_t length_;
};

// The one buffer of a run: the text and the JSON both go through it.
extern StatusOutput statusOut;

#endif
