// snaprun --status --json: the snapshot as one JSON object on one line.
#include "status_json.h"

#include "status_output.h"

namespace {

// JSON text to standard output. Only ASCII goes out, every other
// character as \uXXXX, so that no code page can change it.
class Json {
 public:
  // Nothing precedes the first value, so it gets no comma.
  Json() : needComma_(false) {}

  // The opening bracket is itself a value, so it takes the comma due before it. Clearing the flag
  // then leaves the first member inside without one. Two holders come out as [{...},{...}].
  void Begin(wchar_t bracket) {
    Separate();
    Put(bracket);
    needComma_ = false;
  }
  // No Separate here, or a comma would stand before the closing bracket. Setting the flag needs no
  // stack of levels: the closed value is now an element of whatever encloses it, so a next one
  // there needs a comma.
  void End(wchar_t bracket) {
    Put(bracket);
    needComma_ = true;
  }
  // The cleared flag keeps the value's own Separate from putting a comma after the colon.
  void Key(const wchar_t *name) {
    Separate();
    String(name);
    Put(L':');
    needComma_ = false;
  }
  void Number(uint64_t value) {
    Separate();
    // The largest 64-bit value, 18446744073709551615, has 20 digits. They are found last digit
    // first and put out in reverse.
    wchar_t digits[24];
    int n = 0;
    // The test comes after the body so that 0 still gives one digit.
    do {
      digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Put(digits[--n]);
    needComma_ = true;
  }
  void Bool(bool value) { Word(value ? L"true" : L"false"); }
  void Null() { Word(L"null"); }
  void Text(const wchar_t *text) {
    Separate();
    String(text);
    needComma_ = true;
  }

 private:
  void Put(wchar_t c) { statusOut.Put(c); }
  void Separate() {
    if (needComma_) Put(L',');
  }
  void Word(const wchar_t *word) {
    Separate();
    while (*word != 0) Put(*word++);
    needComma_ = true;
  }
  void String(const wchar_t *text) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    Put(L'"');
    for (; *text != 0; ++text) {
      wchar_t c = *text;
      if (c == L'"' || c == L'\\') {
        Put(L'\\');
        Put(c);
      } else if (c == L'\n') {
        Put(L'\\');
        Put(L'n');
      } else if (c == L'\r') {
        Put(L'\\');
        Put(L'r');
      } else if (c == L'\t') {
        Put(L'\\');
        Put(L't');
      } else if (c < 0x20 || c >= 0x7F) {
        Put(L'\\');
        Put(L'u');
        for (int shift = 12; shift >= 0; shift -= 4) Put(kDigits[(c >> shift) & 0xF]);
      } else {
        Put(c);
      }
    }
    Put(L'"');
  }

  // True once a value is complete at the current level: the next key or element there must put a
  // comma first.
  bool needComma_;
};

void JsonNamespace(Json &json, const Holder &holder) {
  if (holder.NamespaceLow == holder_layout::kSystemNamespace && holder.NamespaceHigh == 0) {
    json.Text(L"global");
  } else if (holder.NamespaceLow == 0 && holder.NamespaceHigh == 0) {
    json.Text(L"unknown");
  } else {
    // Given as a string, since many JSON readers hold numbers as doubles and would round a value
    // above 2^53.
    Line luid;
    json.Text(AddLogonSession(luid, holder).Text());
  }
}

// "verified": true when the path proves a live copy of the record's
// volume, false when the check proves it is not, null when it could not
// tell; "check" says which way.
void JsonCheck(Json &json, const Holder &holder) {
  // Indexed by the check's value, so the names must stay in the order of DeviceCheck. The index is
  // what CheckDevices found for the entry, not a number taken from the shared table.
  static const wchar_t *const kChecks[] = {L"verified", L"not_a_shadow_copy_path", L"gone",
                                           L"another_volume", L"unchecked", L"unreadable"};
  json.Key(L"verified");
  if (holder.Check == kCheckVerified)
    json.Bool(true);
  else if (CheckFails(holder.Check))
    json.Bool(false);
  else
    json.Null();
  json.Key(L"check");
  json.Text(kChecks[holder.Check]);
}

void JsonZero(Json &json, const Exposure &zero) {
  static const wchar_t *const kStates[] = {L"undefined", L"copy_in_use", L"dead_copy", L"foreign",
                                           L"unreadable"};
  json.Begin(L'{');
  json.Key(L"mappings");
  // Null says that the lookup failed; an empty array says that it worked and found nothing
  // defined.
  if (zero.State == kExposureUnreadable) {
    json.Null();
  } else {
    json.Begin(L'[');
    // The mappings lie one after another, each ended by a zero, and an empty string ends the list:
    // "A\0B\0\0" gives ["A","B"], the current one first.
    for (const wchar_t *mapping = CurrentMapping(zero); *mapping != 0; mapping += lstrlenW(mapping) + 1)
      json.Text(mapping);
    json.End(L']');
  }
  json.Key(L"state");
  json.Text(kStates[zero.State]);
  json.Key(L"shadow_copy_path");
  json.Bool(zero.ShadowCopyPath);
  json.Key(L"error");
  json.Number(zero.Error);
  json.End(L'}');
}

// "state": "gone", "alive", or "unknown" when the look at the device failed.
void JsonLetters(Json &json, const Status &status) {
  json.Begin(L'[');
  for (uint32_t i = 0; i < status.LetterCount; ++i) {
    const ShadowLetter &shadow = status.Letters[i];
    json.Begin(L'{');
    json.Key(L"letter");
    wchar_t letter[2] = {static_cast<wchar_t>(shadow.Letter), 0};
    json.Text(letter);
    json.Key(L"device");
    json.Text(shadow.Device);
    json.Key(L"state");
    json.Text(shadow.State == kLetterDeadCopy ? L"gone" : shadow.State == kLetterLiveCopy ? L"alive" : L"unknown");
    json.Key(L"copy_in_use");
    json.Bool(shadow.CopyInUse);
    json.Key(L"error");
    json.Number(shadow.Error);
    json.End(L'}');
  }
  json.End(L']');
}

void JsonHolder(Json &json, const Holder &holder) {
  static const wchar_t *const kStates[] = {L"alive", L"ended", L"unknown"};
  json.Begin(L'{');
  json.Key(L"process_id");
  json.Number(holder.ProcessId);
  json.Key(L"program");
  if (holder.Program[0] != 0)
    json.Text(holder.Program);
  else
    json.Null();
  json.Key(L"shares");
  json.Number(holder.Shares);
  json.Key(L"role");
  json.Text(Has(holder, holder_layout::kMadeCopy) ? L"owner" : L"joined");
  json.Key(L"state");
  json.Text(kStates[holder.State]);
  json.Key(L"device");
  if (DefinesDevice(holder)) {
    json.Begin(L'{');
    json.Key(L"path");
    if (holder.DeviceReadable)
      json.Text(holder.Device);
    else
      json.Null();
    json.Key(L"namespace");
    JsonNamespace(json, holder);
    JsonCheck(json, holder);
    json.End(L'}');
  } else {
    json.Null();
  }
  // Entries no longer stand for definitions of "0:" left behind: the field
  // keeps its place and is false.
  json.Key(L"device_left");
  json.Bool(false);
  json.Key(L"copy_lost");
  json.Bool(Has(holder, holder_layout::kCopyLost));
  json.Key(L"flags");
  json.Number(holder.Flags);
  json.End(L'}');
}

}  // namespace

void PrintStatusJson(const Status &status) {
  Json json;
  json.Begin(L'{');
  json.Key(L"objects");
  json.Text(status.Global ? L"global" : L"local");
  json.Key(L"record_found");
  json.Bool(status.RecordFound);
  json.Key(L"holder_table_found");
  json.Bool(status.TableFound);
  json.Key(L"letter");
  if (status.Count != 0 && IsDriveLetter(status.Letter)) {
    wchar_t letter[2] = {static_cast<wchar_t>(status.Letter), 0};
    json.Text(letter);
  } else {
    json.Null();
  }
  json.Key(L"letter_byte");
  json.Number(status.Letter);
  json.Key(L"count");
  json.Number(status.Count);
  json.Key(L"holders");
  json.Begin(L'[');
  for (uint32_t i = 0; i < status.Listed; ++i) JsonHolder(json, status.Holders[i]);
  json.End(L']');
  json.Key(L"unexplained_shares");
  json.Number(Unexplained(status));
  json.Key(L"lost_copy");
  json.Bool(status.LostCopy);
  json.Key(L"entries_skipped");
  json.Number(status.Skipped);
  json.Key(L"exposure");
  JsonZero(json, status.Zero);
  json.Key(L"shadow_copy_letters");
  JsonLetters(json, status);
  json.End(L'}');
  statusOut.Text(L"\r\n");
}
