// Every slot of the two tables that the requester must never call. Each
// position has a function of its own, so the trap can tell which slot was
// called. A trap cannot return: the caller pops its own idea of the
// arguments, so the process ends here.
#include <stdio.h>
#include <utility>
#include "fakevss_internal.h"

namespace fakevss {
namespace {

[[noreturn]] void Trap(const char *interfaceName, int slot) {
  char text[80];
  snprintf(text, sizeof text, "TRAP %s slot %d", interfaceName, slot);
  EndProcessLoudly(FAKEVSS_EXIT_TRAP, text);
}

template <int N>
void __stdcall ComponentsTrap() {
  Trap("IVssBackupComponents", N);
}

template <int N>
void __stdcall AsyncTrap() {
  Trap("IVssAsync", N);
}

template <size_t... N>
void FillComponents(void **slots, std::index_sequence<N...>) {
  ((slots[N] = reinterpret_cast<void *>(&ComponentsTrap<N>)), ...);
}

template <size_t... N>
void FillAsync(void **slots, std::index_sequence<N...>) {
  ((slots[N] = reinterpret_cast<void *>(&AsyncTrap<N>)), ...);
}

}  // namespace

void FillComponentsTraps(void **slots) { FillComponents(slots, std::make_index_sequence<kComponentsSlotCount>()); }

void FillAsyncTraps(void **slots) { FillAsync(slots, std::make_index_sequence<kAsyncSlotCount>()); }

}  // namespace fakevss
