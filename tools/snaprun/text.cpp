// A line of text built in place.
#include "text.h"
#include "service_errors.h"

namespace {

const size_t kSystemTextChars = 512;

// The system's wording for `error` in `text`, on one line and without the
// full stop it ends in; false when it has none.
bool SystemText(DWORD error, wchar_t (&text)[kSystemTextChars]) {
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                error, 0, text, kSystemTextChars, NULL);
  // Some texts are wrapped over several lines; the message goes on after it.
  for (DWORD i = 0; i < length; i++)
    if (text[i] == L'\r' || text[i] == L'\n') text[i] = L' ';
  while (length > 0 && (text[length - 1] == L' ' || text[length - 1] == L'.')) length--;
  text[length] = 0;
  // One blank where a line break was, so that "a.\r\nb" reads "a. b".
  DWORD out = 0;
  for (DWORD i = 0; i < length; i++)
    if (text[i] != L' ' || (out != 0 && text[out - 1] != L' ')) text[out++] = text[i];
  text[out] = 0;
  return out != 0;
}

}  // namespace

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

Line &Line::AddUnsigned(unsigned long long number) {
  wchar_t digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) Add(digits[--count]);
  return *this;
}

Line &Line::AddHex(DWORD value) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  Add(L"0x");
  for (int shift = 28; shift >= 0; shift -= 4) Add(kDigits[(value >> shift) & 0xF]);
  return *this;
}

Line &Line::AddDrive(char letter) {
  Add(static_cast<wchar_t>(static_cast<unsigned char>(letter)));
  return Add(L':');
}

Line &Line::AddSystemMessage(DWORD error) {
  wchar_t text[kSystemTextChars];
  if (!SystemText(error, text)) return Add(L"error ").AddNumber(static_cast<long>(error));
  return Add(text);
}

Line &Line::AddCause(DWORD cause) {
  const wchar_t *name = ServiceErrorName(cause);
  if (name != NULL) return Add(name).Add(L", ").AddHex(cause);
  wchar_t text[kSystemTextChars];
  bool found = SystemText(cause, text);
  // Older systems have no wording for many HRESULTs made of a Win32 error;
  // the error itself has it.
  if (!found && HRESULT_FACILITY(cause) == FACILITY_WIN32 && (cause & 0x80000000UL) != 0)
    found = SystemText(HRESULT_CODE(cause), text);
  if (!found) return Add(L"error ").AddHex(cause);
  return Add(text).Add(L", ").AddHex(cause);
}
