/*
 * vssshare for C++ hosts: the four functions of vssshare.h as an RAII share
 * of a shadow copy, with results as std::error_code. Header-only, C++11 and
 * later; link vssshare.dll's import library as for C hosts.
 *
 *   vssshare::init(vssshare::mode::global);    // once, before the first start
 *   {
 *     vssshare::shadow_copy copy('C');          // throws vssshare::error
 *     read(copy.path(L"data\\file.db"));        // L"0:\\data\\file.db", frozen at the start
 *   }                                           // one VSS_End: the share is given back
 *
 * Without exceptions (or without wanting them):
 *
 *   std::error_code ec;
 *   unsigned long cause = 0;
 *   vssshare::shadow_copy copy = vssshare::shadow_copy::start('C', ec, &cause);
 *   if (ec) ...                                 // ec.message(), cause as GetLastError() gave it
 *   ec = copy.end(&cause);                      // see shadow_copy::end for a refused end
 *
 * Shares are the library's, counted per process: each shadow_copy holds one
 * start and gives back one, whichever thread or object started it. Do not
 * mix the objects with calls of VSS_End for the same starts: a VSS_End of
 * the host's own gives back a share one of the objects counts on.
 */
#ifndef VSSSHARE_HPP
#define VSSSHARE_HPP

#include "vssshare.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#ifndef VSSSHARE_HPP_EXCEPTIONS
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define VSSSHARE_HPP_EXCEPTIONS 1
#else
#define VSSSHARE_HPP_EXCEPTIONS 0
#endif
#endif

/* The thread's last-error value carries the cause of a failure; declared
   here as <windows.h> declares them, so that this header needs nothing of
   the platform's headers and a host may include them before or after. */
extern "C" __declspec(dllimport) unsigned long __stdcall GetLastError(void);
extern "C" __declspec(dllimport) void __stdcall SetLastError(unsigned long dwErrCode);

namespace vssshare {

/* The result codes of vssshare.h, for std::error_code: ec == errc::still_in_use. */
enum class errc : int {
  bad_argument = VSSSHARE_E_BAD_ARGUMENT,
  other_volume_in_use = VSSSHARE_E_OTHER_VOLUME_IN_USE,
  not_started = VSSSHARE_E_NOT_STARTED,
  still_in_use = VSSSHARE_E_STILL_IN_USE,
  shadow_copy_failed = VSSSHARE_E_SHADOW_COPY_FAILED,
  completion_failed = VSSSHARE_E_COMPLETION_FAILED,
  lock_failed = VSSSHARE_E_LOCK_FAILED,
  device_failed = VSSSHARE_E_DEVICE_FAILED,
  copy_lost = VSSSHARE_E_COPY_LOST
};

}  // namespace vssshare

namespace std {
template <>
struct is_error_code_enum<vssshare::errc> : true_type {};
}  // namespace std

namespace vssshare {

/* The modes of VSS_Init. */
enum class mode : int {
  local = VSSSHARE_MODE_LOCAL,
  global = VSSSHARE_MODE_GLOBAL,
  open_global = VSSSHARE_MODE_OPEN_GLOBAL
};

namespace detail {

class result_category : public std::error_category {
 public:
  const char *name() const noexcept override { return "vssshare"; }

  std::string message(int result) const override {
    switch (result) {
      case VSSSHARE_OK:
        return "success";
      case VSSSHARE_E_BAD_ARGUMENT:
        return "the drive letter is not A to Z; nothing was done";
      case VSSSHARE_E_OTHER_VOLUME_IN_USE:
        return "a shadow copy of another volume is in use; nothing changed";
      case VSSSHARE_E_NOT_STARTED:
        return "this process holds no started or joined shadow copy";
      case VSSSHARE_E_STILL_IN_USE:
        return "this process owns a shadow copy that others still use; nothing changed (an end: end again later; "
               "a start: it would have replaced that copy)";
      case VSSSHARE_E_SHADOW_COPY_FAILED:
        return "the shadow copy service did not make the copy; nothing is held";
      case VSSSHARE_E_COMPLETION_FAILED:
        return "the shadow copy service did not accept backup completion; the end was carried out all the same";
      case VSSSHARE_E_LOCK_FAILED:
        return "waiting on the coordination mutex failed; nothing changed";
      case VSSSHARE_E_DEVICE_FAILED:
        return "the device name 0: could not be defined (a start: nothing is held) or removed (an end: it was "
               "carried out all the same)";
      case VSSSHARE_E_COPY_LOST:
        return "the shadow copy in use ended with the process that made it";
      default: {
        char text[48];
        std::snprintf(text, sizeof text, "vssshare result %ld", static_cast<long>(result));
        return text;
      }
    }
  }

  // The refusals that mean what a generic condition means, so that code
  // written against std::errc recognises them.
  std::error_condition default_error_condition(int result) const noexcept override {
    switch (result) {
      case VSSSHARE_E_BAD_ARGUMENT:
        return std::make_error_condition(std::errc::invalid_argument);
      case VSSSHARE_E_OTHER_VOLUME_IN_USE:
      case VSSSHARE_E_STILL_IN_USE:
        return std::make_error_condition(std::errc::device_or_resource_busy);
      default:
        return std::error_condition(result, *this);
    }
  }
};

}  // namespace detail

/* The category of the library's result codes; one object for the whole program
   (an inline function's static), so that codes compare equal across its files. */
inline const std::error_category &category() noexcept {
  static const detail::result_category instance;
  return instance;
}

inline std::error_code make_error_code(errc code) noexcept {
  return std::error_code(static_cast<int>(code), category());
}

/* A result of the C functions as an error code: empty for VSSSHARE_OK. */
inline std::error_code result_code(vssshare_int32 result) noexcept {
  return result == VSSSHARE_OK ? std::error_code() : std::error_code(static_cast<int>(result), category());
}

/* "<message> (cause 0x<cause>)": a failure and its cause on one line. */
inline std::string describe(const std::error_code &code, unsigned long cause) {
  char hex[32];
  std::snprintf(hex, sizeof hex, " (cause 0x%08lX)", cause);
  return code.message() + hex;
}

#if VSSSHARE_HPP_EXCEPTIONS
/* A failed start, as an exception: code() is the result, cause() what
   GetLastError() gave right after the call, and what() says each once:
   "<what>: <message> (cause 0x<cause>)". */
class error : public std::system_error {
 public:
  error(std::error_code code, unsigned long cause, const std::string &what)
      : std::system_error(code, what), cause_(cause), text_(what + ": " + describe(code, cause)) {}
  unsigned long cause() const noexcept { return cause_; }

  // The text is the header's own: std::system_error's what() adds the code's
  // message itself, joined as each standard library sees fit, and describe()
  // has already put it in beside the cause.
  const char *what() const noexcept override { return text_.what(); }

 private:
  unsigned long cause_;
  std::runtime_error text_;  // copied without throwing, as an exception's members must be
};
#endif

/* VSS_Init: the coordination objects for `how` shares. Call once, before the
   first start; it cannot fail (without the objects the process works alone). */
inline void init(mode how = mode::global) noexcept { VSS_Init(static_cast<vssshare_int32>(how)); }

/* VSS_Status: which volume is shadow-copied (letter 0: none) and how many
   shares of all processes hold it. Takes no lock. */
struct status_info {
  char letter;
  long count;
};

inline status_info status() noexcept {
  char letter = 0;
  vssshare_int32 count = 0;
  VSS_Status(&letter, &count);
  status_info info = {letter, static_cast<long>(count)};
  return info;
}

/*
 * One share of the shadow copy: made by a start (which makes the copy or
 * joins the one in use for the volume), given back by exactly one end.
 * Movable, not copyable; a moved-from object is empty and ends nothing.
 *
 * The destructor of an engaged object calls VSS_End once and keeps the
 * thread's last-error value as it found it. It ignores the result: when the
 * end is refused (-5: this process made the copy and others still use it;
 * -103: the lock failed) the share stays held in the library, which gives
 * it back when it is unloaded, or when the process ends. A host that made
 * the copy for others calls end() itself and retries while it is refused.
 */
class shadow_copy {
 public:
  /* An empty object: no share, nothing to end. */
  shadow_copy() noexcept : letter_(0) { clear_root(); }

#if VSSSHARE_HPP_EXCEPTIONS
  /* Starts a share of the shadow copy of `letter` (either case); throws
     vssshare::error when the start fails, and then nothing is held. */
  explicit shadow_copy(char letter) : letter_(0) {
    clear_root();
    unsigned long cause = 0;
    std::error_code code = begin(letter, &cause);
    if (code) {
      char what[64];
      if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))
        std::snprintf(what, sizeof what, "cannot start a shadow copy of drive %c", letter);
      else
        std::snprintf(what, sizeof what, "cannot start a shadow copy of drive letter 0x%02X",
                      static_cast<unsigned>(static_cast<unsigned char>(letter)));
      throw error(code, cause, what);
    }
  }
#endif

  /* The same without exceptions: on failure an empty object, `ec` the result
     and `*cause` (when given) the cause; on success `ec` cleared. */
  static shadow_copy start(char letter, std::error_code &ec, unsigned long *cause = nullptr) noexcept {
    shadow_copy copy;
    unsigned long why = 0;
    ec = copy.begin(letter, &why);
    if (cause != nullptr) *cause = why;
    return copy;
  }

  shadow_copy(shadow_copy &&other) noexcept : letter_(0) {
    clear_root();
    take(other);
  }

  /* Gives back this object's own share first, as the destructor does. */
  shadow_copy &operator=(shadow_copy &&other) noexcept {
    if (this != &other) {
      end_quietly();
      take(other);
    }
    return *this;
  }

  shadow_copy(const shadow_copy &) = delete;
  shadow_copy &operator=(const shadow_copy &) = delete;

  ~shadow_copy() { end_quietly(); }

  /* Whether the object holds a share. */
  bool active() const noexcept { return letter_ != 0; }
  explicit operator bool() const noexcept { return active(); }

  /* The shadow-copied volume's letter, upper case; 0 when empty. */
  char letter() const noexcept { return letter_; }

  /* The frozen volume's root, L"0:\\" (empty when the object is). Files of
     the volume as it was at the start are root() + their path without "X:\". */
  const wchar_t *root() const noexcept { return root_; }

  /* root() + `relative`: path(L"data\\file.db") is L"0:\\data\\file.db". */
  std::wstring path(const std::wstring &relative) const { return root_ + relative; }

  /*
   * Gives the share back now (VSS_End) and returns the result, with the cause
   * in `*cause` when given. After an end the library carried out (success,
   * completion_failed, device_failed, copy_lost) the object is empty and the
   * destructor does nothing; not_started also empties it (the process held
   * no share: a VSS_End of the host's own gave it back). A refused end
   * (still_in_use, lock_failed) changed nothing: the object still holds its
   * share and end() may be called again. On an empty object end() calls
   * nothing and returns errc::not_started with VSSSHARE_CAUSE_NOT_STARTED:
   * it must not give back a share another object holds.
   */
  std::error_code end(unsigned long *cause = nullptr) noexcept {
    if (!active()) {
      if (cause != nullptr) *cause = VSSSHARE_CAUSE_NOT_STARTED;
      return make_error_code(errc::not_started);
    }
    vssshare_int32 result = VSS_End();
    unsigned long why = result != VSSSHARE_OK ? ::GetLastError() : 0;
    if (cause != nullptr) *cause = why;
    if (result != VSSSHARE_E_STILL_IN_USE && result != VSSSHARE_E_LOCK_FAILED) forget();
    return result_code(result);
  }

 private:
  char letter_;
  wchar_t root_[VSSSHARE_DEVICE_PATH_CHARS + 1];

  std::error_code begin(char letter, unsigned long *cause) noexcept {
    wchar_t device[VSSSHARE_DEVICE_PATH_CHARS] = {0, 0, 0};
    vssshare_int32 result = VSS_Start(letter, device);
    if (result != VSSSHARE_OK) {
      *cause = ::GetLastError();
      return result_code(result);
    }
    letter_ = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
    // The root is the device the library named, L"0:", with its backslash.
    for (int i = 0; i < VSSSHARE_DEVICE_PATH_CHARS - 1; ++i) root_[i] = device[i];
    root_[VSSSHARE_DEVICE_PATH_CHARS - 1] = L'\\';
    root_[VSSSHARE_DEVICE_PATH_CHARS] = 0;
    return std::error_code();
  }

  void take(shadow_copy &other) noexcept {
    letter_ = other.letter_;
    for (int i = 0; i <= VSSSHARE_DEVICE_PATH_CHARS; ++i) root_[i] = other.root_[i];
    other.forget();
  }

  void forget() noexcept {
    letter_ = 0;
    clear_root();
  }

  void clear_root() noexcept {
    for (int i = 0; i <= VSSSHARE_DEVICE_PATH_CHARS; ++i) root_[i] = 0;
  }

  // Once, whatever the result: a destructor cannot wait for other processes.
  // The host's last-error value is left as it was, so that a scope ending
  // between a failing call and the host's GetLastError() does not change it.
  void end_quietly() noexcept {
    if (!active()) return;
    unsigned long saved = ::GetLastError();
    VSS_End();
    ::SetLastError(saved);
    forget();
  }
};

}  // namespace vssshare

#endif /* VSSSHARE_HPP */
