// libFuzzer target: a RAS datagram read, written back, and dispatched by a gatekeeper server.
#include "FuzzRas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return RasFuzz::FuzzRasDispatch(data, size); }
