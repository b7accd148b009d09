/*
 * Runs a child program with its standard input and output on two pipes and lets a test talk to it
 * one line at a time. The constructor creates the pipes and the process, then starts a thread that
 * cuts the output into lines and queues them in a channel. Send writes to the input pipe, while
 * ReadLine takes lines from the queue or waits for the thread to announce one. Replies are matched
 * to commands by order alone, so a line left unread becomes the answer to a later Call.
 */
#include "host_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "test_helpers.h"

namespace vsstest {

const char HostProcess::kTimedOut[] = "<timeout>";
const char HostProcess::kExited[] = "<exited>";

namespace {

// Bounds the waits of the destructor and Kill; a process that does not end
// in this time is left behind rather than hanging the test.
const DWORD kEndTimeoutMs = 15000;

// Processes started at the same time from several threads would inherit each
// other's pipe ends, and a pipe whose write end lives on in a sibling never
// reports the end of its output.
std::mutex &StartMutex() {
  // Never deleted, so a start made during static destruction still finds a valid mutex.
  static std::mutex *mutex = new std::mutex;
  return *mutex;
}

}  // namespace

// The host's standard output, split into lines by a reader thread.
struct HostProcess::OutputChannel {
  HANDLE Output;  // our end of the pipe
  std::mutex Mutex;
  std::condition_variable LineArrived;
  std::deque<std::string> Lines;
  // Characters since the last '\n', carried from one ReadFile to the next: "ab" followed by "c\n"
  // gives the single line "abc".
  std::string Partial;
  bool Ended;

  // Ended starts true so that after a failed start, when no reader runs, ReadLine returns kExited
  // at once instead of waiting out its time.
  OutputChannel() : Output(NULL), Ended(true) {}
  ~OutputChannel() {
    if (Output != NULL) CloseHandle(Output);
  }

  // Body of the reader thread. ReadFile blocks outside the lock, so ReadLine can take queued lines
  // meanwhile.
  void Read() {
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(Output, buffer, sizeof buffer, &got, NULL) && got > 0) {
      std::lock_guard<std::mutex> lock(Mutex);
      for (DWORD i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
          Lines.push_back(Partial);
          Partial.clear();
        } else if (buffer[i] != '\r') {
          Partial += buffer[i];
        }
      }
      LineArrived.notify_all();
    }
    // An unfinished last line is queued under the same lock that sets Ended, so a waiter cannot
    // see the end without that line.
    std::lock_guard<std::mutex> lock(Mutex);
    if (!Partial.empty()) Lines.push_back(Partial);
    Partial.clear();
    Ended = true;
    LineArrived.notify_all();
  }
};

HostProcess::HostProcess(const std::string &arguments, const wchar_t *program)
    : Input(NULL), ReplyTimeoutMs(kDefaultTimeoutMs), Channel(std::make_shared<OutputChannel>()) {
  memset(&Info, 0, sizeof Info);
  std::wstring commandLine = L"\"" + BesideThisProgram(program) + L"\"";
  if (!arguments.empty()) commandLine += L" " + std::wstring(arguments.begin(), arguments.end());
  // CreateProcessW may write into its command line, so it gets a mutable, null-terminated copy.
  std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(0);

  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE childInput = NULL, childOutput = NULL;
  std::lock_guard<std::mutex> lock(StartMutex());
  if (!CreatePipe(&childInput, &Input, &inheritable, 0) ||
      !CreatePipe(&Channel->Output, &childOutput, &inheritable, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return;
  }
  // Both ends of each pipe were created inheritable. If the child inherited the write end of its
  // own input, it would never see that input end after CloseInput.
  SetHandleInformation(Input, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(Channel->Output, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = childOutput;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  BOOL started = CreateProcessW(NULL, &mutableLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &Info);
  // Read before the CloseHandle calls, which may change the last error.
  DWORD error = GetLastError();
  // While this process held the child's output end, the reader would never be told that the output
  // had ended.
  CloseHandle(childInput);
  CloseHandle(childOutput);
  if (!started) {
    memset(&Info, 0, sizeof Info);
    ADD_FAILURE() << "the host program did not start: " << error;
    return;
  }
  Channel->Ended = false;
  // The thread captures the shared pointer and not this object, which is what lets a detached
  // reader go on after the destructor.
  std::shared_ptr<OutputChannel> channel = Channel;
  Reader = std::thread([channel] { channel->Read(); });
}

HostProcess::~HostProcess() {
  if (Running()) {
    Send("exit 0");
    if (WaitForSingleObject(Info.hProcess, kEndTimeoutMs) != WAIT_OBJECT_0) Kill();
  }
  CloseInput();
  // The reader ends with the output, which ends with the process.
  if (Reader.joinable()) {
    if (Info.hProcess == NULL || WaitForSingleObject(Info.hProcess, 0) == WAIT_OBJECT_0)
      Reader.join();
    else
      Reader.detach();  // a process that would not die; the reader keeps the channel
  }
  if (Info.hThread != NULL) CloseHandle(Info.hThread);
  if (Info.hProcess != NULL) CloseHandle(Info.hProcess);
}

void HostProcess::CloseInput() {
  if (Input != NULL) CloseHandle(Input);
  // NULL turns later Sends into no-ops and keeps the handle from being closed twice.
  Input = NULL;
}

void HostProcess::Send(const std::string &line) {
  if (Input == NULL) return;
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(Input, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

std::string HostProcess::ReadLine(DWORD timeoutMs) {
  OutputChannel &channel = *Channel;
  std::unique_lock<std::mutex> lock(channel.Mutex);
  bool ready = channel.LineArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                            [&channel] { return !channel.Lines.empty() || channel.Ended; });
  // Queued lines are handed out before the end is reported, so output written just before an exit
  // is not lost.
  if (!channel.Lines.empty()) {
    std::string line = channel.Lines.front();
    channel.Lines.pop_front();
    return line;
  }
  if (ready) return kExited;
  // Kill waits for the process, and the reader needs this mutex to take in the remaining output,
  // so the lock is released first.
  lock.unlock();
  ADD_FAILURE() << "vsshost.exe (pid " << Pid() << ") gave no line within " << timeoutMs << " ms";
  Kill();
  return kTimedOut;
}

std::string HostProcess::Call(const std::string &line) {
  Send(line);
  std::string reply = ReadLine(ReplyTimeoutMs);
  // ReadLine has already recorded the timeout; this second failure adds which command went
  // unanswered.
  if (reply == kTimedOut) ADD_FAILURE() << "no reply to \"" << line << "\"";
  return reply;
}

bool HostProcess::Running() const {
  return Info.hProcess != NULL && WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT;
}

void HostProcess::Kill() {
  if (Info.hProcess == NULL) return;
  TerminateProcess(Info.hProcess, 9);
  // TerminateProcess only begins the termination, so the wait is what lets callers rely on the
  // process being gone.
  WaitForSingleObject(Info.hProcess, kEndTimeoutMs);
}

DWORD HostProcess::WaitExit(DWORD timeoutMs) {
  // A host that never started adds no further failure here, since the constructor has reported it.
  if (Info.hProcess == NULL) return STILL_ACTIVE;
  if (WaitForSingleObject(Info.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "vsshost.exe (pid " << Pid() << ") did not exit within " << timeoutMs << " ms";
    Kill();
    return STILL_ACTIVE;
  }
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(Info.hProcess, &code);
  return code;
}

}  // namespace vsstest
