// A vsshost.exe child process driven line by line (see tests/host/vsshost.cpp
// for its commands). Every wait is bounded: a host that does not answer fails
// the test and is killed, it never hangs it.
#ifndef VSSSHARE_TEST_HOST_PROCESS_H
#define VSSSHARE_TEST_HOST_PROCESS_H

#include <windows.h>

#include <memory>
#include <string>
#include <thread>

namespace vsstest {

class HostProcess {
 public:
  // What Call and ReadLine return instead of a reply.
  static const char kTimedOut[];  // "<timeout>": no reply in time (a test failure; the host is killed)
  static const char kExited[];    // "<exited>": the host's output ended (it exited or was killed)

  static const DWORD kDefaultTimeoutMs = 60000;

  // Starts vsshost.exe (or `program`, a copy of it under another name) from
  // the test program's folder with its standard input and output connected
  // to this object. `arguments` is appended to its command line. A failed
  // start is a test failure; the object then behaves as a host that has exited.
  explicit HostProcess(const std::string &arguments = std::string(), const wchar_t *program = L"vsshost.exe");
  // Ends a host still running: "exit 0", and TerminateProcess when that does
  // not end it in time.
  ~HostProcess();

  // Sends one command and returns its reply line (without line end).
  std::string Call(const std::string &line);
  // Sends one command without reading anything.
  void Send(const std::string &line);
  // The next output line, kExited when the output ended first, kTimedOut
  // (and a test failure) when nothing came for `timeoutMs`.
  std::string ReadLine(DWORD timeoutMs = kDefaultTimeoutMs);

  DWORD Pid() const { return Info.dwProcessId; }
  HANDLE Handle() const { return Info.hProcess; }
  bool Running() const;
  // TerminateProcess with exit code 9, and a bounded wait for the end.
  void Kill();
  // The exit code once the host has ended; STILL_ACTIVE (and a test failure,
  // and a kill) when it has not ended within `timeoutMs`.
  DWORD WaitExit(DWORD timeoutMs = kDefaultTimeoutMs);

  // How long Call waits for a reply.
  void SetReplyTimeout(DWORD timeoutMs) { ReplyTimeoutMs = timeoutMs; }

 private:
  struct OutputChannel;
  void CloseInput();

  PROCESS_INFORMATION Info;
  HANDLE Input;  // the host's standard input, our end
  DWORD ReplyTimeoutMs;
  // Shared with the reader thread, which may outlive this object when a
  // process cannot be ended.
  std::shared_ptr<OutputChannel> Channel;
  std::thread Reader;

  HostProcess(const HostProcess &);
  HostProcess &operator=(const HostProcess &);
};

}  // namespace vsstest

#endif
