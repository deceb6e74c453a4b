// libFuzzer target: H.245 data handed to a live connection, as one TPKT frame or tunnelled element.
#include "FuzzH323.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return H323Fuzz::FuzzControlData(data, size); }
