// Checks the robustness tests share: is the coordination mutex free for
// another taker, do the named objects still exist, what does the stand-in
// service still hold, what is "0:" defined to.
#ifndef VSSSHARE_ROBUST_SUPPORT_H
#define VSSSHARE_ROBUST_SUPPORT_H

#include <windows.h>
#include <string>

namespace robust {

// True when a thread other than the caller takes the coordination mutex at
// once (WaitForSingleObject with a 0 timeout), or when no mutex of that name
// exists. A mutex left held by the caller's thread shows as well, because
// ownership is per thread.
bool MutexFree(bool global);

// Whether the coordination objects exist by name (a leaked handle keeps them).
bool MutexExists(bool global);
bool SectionExists(bool global);

// The stand-in service's live objects, as one line for messages and checks.
struct LiveObjects {
  long Components, Async, Snapshots;
};
LiveObjects ServiceLive();
std::string Describe(const LiveObjects &live);

// The target of "0:", narrowed; empty when undefined.
std::string Device();

std::string Str(long long value);

}  // namespace robust

#endif
