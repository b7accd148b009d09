// The floor of an owner's start and end: the same conversation with the
// service that the library has, made directly through the requester
// interface's slot table, plus defining and removing "0:" and two
// wait-and-release pairs of the coordination mutex.
#ifndef VSSSHARE_BENCH_SERVICE_FLOOR_H
#define VSSSHARE_BENCH_SERVICE_FLOOR_H

#include <windows.h>

namespace bench {

class ServiceFloor {
 public:
  // Resolves the two service exports from vssapi.dll beside the program.
  // False when they cannot be had.
  bool Load();
  // One start and end of an owner, with `mutex` locked around each half as
  // the library locks it. False at the first step that fails.
  bool Cycle(HANDLE mutex, char letter);

 private:
  void *Create = nullptr;
  void *FreeProperties = nullptr;
};

}  // namespace bench

#endif
