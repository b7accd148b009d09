// A line of text built in place.
#include "text.h"

Line &Line::Add(const wchar_t *text) {
  if (text == NULL) return *this;
  while (*text != 0 && length_ + 1 < kCapacity) chars_[length_++] = *text++;
  chars_[length_] = 0;
  return *this;
}

Line &Line::Add(wchar_t c) {
  wchar_t text[2] = {c, 0};
  return Add(text);
}

Line &Line::AddNumber(long number) {
  wchar_t digits[24];
  size_t count = 0;
  unsigned long magnitude = number < 0 ? 0UL - static_cast<unsigned long>(number)
                                       : static_cast<unsigned long>(number);
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) Add(L'-');
  while (count > 0) Add(digits[--count]);
  return *this;
}

Line &Line::AddDrive(char letter) {
  Add(static_cast<wchar_t>(static_cast<unsigned char>(letter)));
  return Add(L':');
}

Line &Line::AddSystemMessage(DWORD error) {
  wchar_t buffer[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                error, 0, buffer, sizeof buffer / sizeof buffer[0], NULL);
  // The system's text ends in a full stop and a line break; the message
  // goes on after it.
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                        buffer[length - 1] == L' ' || buffer[length - 1] == L'.'))
    length--;
  if (length == 0) return Add(L"error ").AddNumber(static_cast<long>(error));
  buffer[length] = 0;
  return Add(buffer);
}
