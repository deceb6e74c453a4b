// G.711 companding: 16-bit linear samples to and from the 8-bit A-law and mu-law codes, computed per
// sample and through tables built once at process start.
//
// The mu-law functions are plain G.711. The A-law functions keep G.711's segments and code layout but
// quantise negative inputs by their magnitude and expand each code to the lower edge of its interval
// (not its middle); the audio this system stores and exchanges was made that way, so it stays.
#pragma once

#include <cstdint>

namespace Codecs {

// Index of the first of `count` segment ends that is >= value, or count when none is.
int G711SegmentSearch(int value, const int16_t* ends, int count);

uint8_t LinearToALaw(int16_t sample);
int ALawToLinear(uint8_t code);
uint8_t LinearToULaw(int16_t sample);
int ULawToLinear(uint8_t code);

// The A-law code with its bit order reversed, and its expansion.
uint8_t LinearToALawRev(int16_t sample);
int ALawRevToLinear(uint8_t code);

// Builds the tables that are still absent: 0 when it built any, -1 when it built none. A static
// initialiser calls it before main and an exit handler frees the tables.
int G711BuildTables();
int G711FreeTables();

// Table forms. Should a table be absent (its allocation failed, or the process is ending) they fall
// back to the computed form, so they never read through a null table.
uint8_t LinearToULawTbl(int16_t sample);
int ULawToLinearTbl(uint8_t code);
uint8_t LinearToALawRevTbl(int16_t sample);

}  // namespace Codecs
