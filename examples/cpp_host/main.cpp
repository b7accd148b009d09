/*
 * vssshare_cpp_host [--local | --global] SOURCE DESTINATION
 *
 * Copies one file as it was at a single moment, while its volume goes on
 * changing: SOURCE is a file on a local volume (C:\data\file.db); the
 * program makes a shadow copy of that volume, or joins the one in use for it,
 * copies the frozen file (0:\data\file.db) to DESTINATION and gives its share
 * of the shadow copy back. --global (the default) shares the copy with every
 * session and service, --local with this session only.
 *
 * Progress goes to standard output, failures and warnings to standard error.
 * Exit codes:
 *   0  the file was copied
 *   1  usage error
 *   2  no shadow copy: the library's result and its cause are shown
 *   3  the file could not be copied from the shadow copy
 *   4  the shadow copy ended with the process that made it while the file was
 *      read: what was copied may be incomplete, the destination is deleted
 */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

#include "vssshare.hpp"

namespace {

enum ExitCode { kCopied = 0, kUsage = 1, kNoShadowCopy = 2, kNotCopied = 3, kCopyLost = 4 };

int Usage(const char *problem) {
  fprintf(stderr,
          "vssshare_cpp_host: %s\n"
          "usage: vssshare_cpp_host [--local | --global] SOURCE DESTINATION\n"
          "  copies SOURCE (a full path such as C:\\data\\file.db) from a shadow copy of its volume\n",
          problem);
  return kUsage;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

int wmain(int argc, wchar_t **argv) {
  // Progress and failures come out in the order they happen, even into files.
  setvbuf(stdout, NULL, _IONBF, 0);
  vssshare::mode how = vssshare::mode::global;
  int first = 1;
  if (argc > 1 && (wcscmp(argv[1], L"--local") == 0 || wcscmp(argv[1], L"--global") == 0)) {
    if (wcscmp(argv[1], L"--local") == 0) how = vssshare::mode::local;
    first = 2;
  }
  if (argc - first != 2) return Usage("a source and a destination are needed");
  const std::wstring source = argv[first];
  const std::wstring destination = argv[first + 1];
  if (source.size() < 4 || !IsDriveLetter(source[0]) || source[1] != L':' || source[2] != L'\\')
    return Usage("the source must be a full path on a drive, such as C:\\data\\file.db");
  const char letter = static_cast<char>(source[0]);

  vssshare::init(how);
  printf("making or joining a shadow copy of %c:; making one can take a minute while writers freeze\n", letter);
  std::error_code ec;
  unsigned long cause = 0;
  vssshare::shadow_copy copy = vssshare::shadow_copy::start(letter, ec, &cause);
  if (ec) {
    fprintf(stderr, "vssshare_cpp_host: no shadow copy of %c:: %s\n", letter, vssshare::describe(ec, cause).c_str());
    return kNoShadowCopy;
  }
  printf("the shadow copy of %c: is readable under %ls, used by %ld share(s)\n", copy.letter(), copy.root(),
         vssshare::status().count);

  // C:\data\file.db as it was at the start is 0:\data\file.db.
  const std::wstring frozen = copy.path(source.substr(3));
  int exitCode = kCopied;
  if (CopyFileW(frozen.c_str(), destination.c_str(), FALSE)) {
    printf("copied %ls to %ls\n", frozen.c_str(), destination.c_str());
  } else {
    unsigned long error = GetLastError();
    fprintf(stderr, "vssshare_cpp_host: cannot copy %ls to %ls (error %lu)\n", frozen.c_str(), destination.c_str(),
            error);
    exitCode = kNotCopied;
  }

  // A copy this process made must outlive the others' use of it: its end is
  // refused while they hold shares, and is tried again until they are done.
  bool waiting = false;
  while ((ec = copy.end(&cause)) == vssshare::errc::still_in_use) {
    if (!waiting) printf("others still use the shadow copy of %c:; waiting for them to finish\n", letter);
    waiting = true;
    Sleep(500);
  }
  if (!ec) {
    printf("gave the shadow copy of %c: back\n", letter);
  } else if (ec == vssshare::errc::copy_lost) {
    fprintf(stderr, "vssshare_cpp_host: %s; what was copied may be incomplete\n",
            vssshare::describe(ec, cause).c_str());
    if (exitCode == kCopied && !DeleteFileW(destination.c_str()))
      fprintf(stderr, "vssshare_cpp_host: cannot delete %ls (error %lu)\n", destination.c_str(), GetLastError());
    exitCode = kCopyLost;
  } else {
    // The end was carried out (completion not accepted, 0: not removed), or
    // the lock failed: the destructor tries once more, and the library gives
    // the share back as the program exits. The copied file is whole either way.
    fprintf(stderr, "vssshare_cpp_host: warning: ending the shadow copy: %s\n", vssshare::describe(ec, cause).c_str());
  }
  return exitCode;
}
