// A small, strict JSON reader for the tests of snaprun --status --json: the
// whole text must be one value (white space around it allowed), and anything
// else -- a trailing comma, an unescaped control character, a bad escape,
// text after the value -- is an error. Strings come back as UTF-16, as
// snaprun read them; numbers as unsigned 64-bit integers when they are
// whole and not negative (all of snaprun's are), else as a parse failure.
#ifndef VSSSHARE_SNAPRUN_JSON_READER_H
#define VSSSHARE_SNAPRUN_JSON_READER_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jsonread {

// Type tells which one of the other members holds the value; the rest keep their defaults. So a
// null has an empty String, a Number of 0 and no Array elements, and a test that must tell null
// from those has to look at Type.
struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } Type = kNull;
  bool Bool = false;
  uint64_t Number = 0;
  std::wstring String;
  std::vector<Value> Array;
  std::map<std::string, Value> Object;

  bool Has(const std::string &key) const { return Type == kObject && Object.count(key) != 0; }
  // The member `key`; a null value when there is none.
  const Value &operator[](const std::string &key) const {
    // One shared null serves every failed lookup, so lookups can be chained: in status["a"]["b"] a
    // missing "a" gives null, and "b" of that gives null again. Use Has to tell a missing member
    // from one that is null.
    static const Value kNothing;
    auto found = Object.find(key);
    return Type == kObject && found != Object.end() ? found->second : kNothing;
  }
};

// A recursive descent parser. At is the offset of the next unread character: each Read method is
// entered with At on the first character of its value and, on success, leaves it just past the
// last. At is never rewound, so a Reader serves for one Parse.
class Reader {
 public:
  explicit Reader(const std::string &text) : Text(text), At(0) {}

  // False, with `Error` saying where, when the text is not exactly one value.
  bool Parse(Value *value) {
    Blank();
    if (!ReadValue(value, 0)) return false;
    Blank();
    if (At != Text.size()) return Fail("text after the value");
    return true;
  }

  std::string Error;

 private:
  bool Fail(const std::string &what) {
    // The first failure is kept. The offset is where reading had got to, which may be one past the
    // culprit: "[1;" reports offset 3 although the semicolon is at 2.
    if (Error.empty()) Error = what + " at offset " + std::to_string(At);
    return false;
  }
  void Blank() {
    while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t' || Text[At] == '\r' || Text[At] == '\n')) At++;
  }
  bool Word(const char *word) {
    size_t length = std::string(word).size();
    // compare stops at the end of the text, so a cut-off "tru" is unequal and nothing is read past
    // the end.
    if (Text.compare(At, length, word) != 0) return Fail(std::string("expected ") + word);
    At += length;
    return true;
  }
  bool ReadValue(Value *value, int depth) {
    // Bounds the recursion, and so the stack: the outermost value has depth 0, and 33 arrays may
    // nest before a value inside the innermost fails.
    if (depth > 32) return Fail("nesting too deep");
    if (At >= Text.size()) return Fail("end of text");
    char c = Text[At];
    if (c == '{') return ReadObject(value, depth);
    if (c == '[') return ReadArray(value, depth);
    if (c == '"') {
      value->Type = Value::kString;
      return ReadString(&value->String);
    }
    if (c == 't' || c == 'f') {
      value->Type = Value::kBool;
      value->Bool = c == 't';
      return Word(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      value->Type = Value::kNull;
      return Word("null");
    }
    // A minus sign is not accepted here, so negative numbers end as an unexpected character.
    if (c >= '0' && c <= '9') return ReadNumber(value);
    return Fail("unexpected character");
  }
  bool ReadNumber(Value *value) {
    value->Type = Value::kNumber;
    if (Text[At] == '0' && At + 1 < Text.size() && Text[At + 1] >= '0' && Text[At + 1] <= '9')
      return Fail("leading zero");
    uint64_t number = 0;
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9') {
      uint64_t digit = static_cast<uint64_t>(Text[At++] - '0');
      // Tested before multiplying, as the product could wrap. With 1844674407370955161 read so
      // far, a next digit 5 gives exactly UINT64_MAX and passes; a 6 fails.
      if (number > (UINT64_MAX - digit) / 10) return Fail("number too large");
      number = number * 10 + digit;
    }
    if (At < Text.size() && (Text[At] == '.' || Text[At] == 'e' || Text[At] == 'E'))
      return Fail("not a whole number");
    value->Number = number;
    return true;
  }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool ReadString(std::wstring *out) {
    At++;  // the opening quote
    std::string bytes;  // UTF-8 runs between escapes
    out->clear();
    auto flush = [&] {
      for (size_t i = 0; i < bytes.size();) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        // snaprun sends ASCII only; other bytes are taken one by one.
        out->push_back(static_cast<wchar_t>(b));
        i++;
      }
      bytes.clear();
    };
    while (true) {
      if (At >= Text.size()) return Fail("unterminated string");
      char c = Text[At++];
      if (c == '"') break;
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        bytes.push_back(c);
        continue;
      }
      if (At >= Text.size()) return Fail("unterminated escape");
      char e = Text[At++];
      // The plain characters before the escape must go out first, or the escaped one would
      // overtake them.
      flush();
      switch (e) {
        case '"': out->push_back(L'"'); break;
        case '\\': out->push_back(L'\\'); break;
        case '/': out->push_back(L'/'); break;
        case 'b': out->push_back(L'\b'); break;
        case 'f': out->push_back(L'\f'); break;
        case 'n': out->push_back(L'\n'); break;
        case 'r': out->push_back(L'\r'); break;
        case 't': out->push_back(L'\t'); break;
        case 'u': {
          if (At + 4 > Text.size()) return Fail("short \\u escape");
          int unit = 0;
          for (int i = 0; i < 4; ++i) {
            int digit = HexDigit(Text[At++]);
            if (digit < 0) return Fail("bad \\u escape");
            unit = unit * 16 + digit;
          }
          out->push_back(static_cast<wchar_t>(unit));
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    flush();
    return true;
  }
  bool ReadArray(Value *value, int depth) {
    value->Type = Value::kArray;
    At++;
    Blank();
    // Only here may the closing bracket come without a value before it; after a comma the loop
    // demands a value, which makes "[1,]" fail.
    if (At < Text.size() && Text[At] == ']') {
      At++;
      return true;
    }
    while (true) {
      Blank();
      value->Array.emplace_back();
      if (!ReadValue(&value->Array.back(), depth + 1)) return false;
      Blank();
      if (At >= Text.size()) return Fail("unterminated array");
      char c = Text[At++];
      if (c == ']') return true;
      if (c != ',') return Fail("expected , or ]");
    }
  }
  bool ReadObject(Value *value, int depth) {
    value->Type = Value::kObject;
    At++;
    Blank();
    if (At < Text.size() && Text[At] == '}') {
      At++;
      return true;
    }
    while (true) {
      Blank();
      if (At >= Text.size() || Text[At] != '"') return Fail("expected a key");
      std::wstring wideKey;
      if (!ReadString(&wideKey)) return false;
      std::string key(wideKey.begin(), wideKey.end());
      // Must come before the Object[key] below, which creates the member.
      if (value->Object.count(key) != 0) return Fail("duplicate key " + key);
      Blank();
      if (At >= Text.size() || Text[At++] != ':') return Fail("expected :");
      Blank();
      if (!ReadValue(&value->Object[key], depth + 1)) return false;
      Blank();
      if (At >= Text.size()) return Fail("unterminated object");
      char c = Text[At++];
      if (c == '}') return true;
      if (c != ',') return Fail("expected , or }");
    }
  }

  // Not a copy: the caller's string must outlive the Reader.
  const std::string &Text;
  size_t At;
};

}  // namespace jsonread

#endif
