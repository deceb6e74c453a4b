// Logarithmic level helpers and the trace wrappers of the echo module.
#pragma once

#include <cstdint>

namespace Media {

// 256 x 10*log10 of a power value, by table: exact below 256 (of v + 1), above that the upper edge of
// v's bin (64 wide from 256, 4096 from 16384, 2^18 from 2^20, 2^24 from 2^26), 32767 from 2^31 on.
int EcPowerToDb(uint32_t v);
// 512 x log2(v), by table with an 8-bit mantissa.
int EcLog2(uint32_t v);
// The level of an energy in whole dB below 2^30 (the full-scale reference), 0 above it: 2^30 gives 0,
// 2^20 gives -30 and no energy -91.
int EcEnergyToDb(uint32_t energy);

// One line at level 4 of "MSEcho" naming the instance, the trace id and "EC", then the text and up to
// four integers separated by ", ".
void EcTrace(const void* instance, uint32_t traceId, const char* text);
void EcTrace1(const void* instance, uint32_t traceId, const char* text, int a);
void EcTrace2(const void* instance, uint32_t traceId, const char* text, int a, int b);
void EcTrace3(const void* instance, uint32_t traceId, const char* text, int a, int b, int c);
void EcTrace4(const void* instance, uint32_t traceId, const char* text, int a, int b, int c, int d);

}  // namespace Media
