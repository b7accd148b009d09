// COM for the process: set up at load, torn down at unload.
#include <objbase.h>
#include "requester.h"

namespace {
bool ComInitialized;
}

int SetUpCom() {
  if (FAILED(CoInitializeEx(NULL, COINIT_MULTITHREADED))) return -1;
  // Also when COM was already initialised on this thread (S_FALSE): the
  // initialisation still counts and must be balanced at unload.
  ComInitialized = true;
  HRESULT hr = CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                    RPC_C_IMP_LEVEL_IDENTIFY, NULL, EOAC_NONE, NULL);
  return FAILED(hr) ? -2 : 0;
}

void TearDownCom() {
  if (ComInitialized) CoUninitialize();
  ComInitialized = false;
}
