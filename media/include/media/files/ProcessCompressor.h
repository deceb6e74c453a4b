// The process's one audio-file compressor, as the start-up made it, for the parts of the server that
// decompress or compress files without owning the compressor (hold music, voicemail).
#pragma once

namespace Media {

class SAudiofileCompressor;

// Null until the start-up set one. The result carries one reference for the caller (DecRef when done),
// so a compressor released meanwhile stays usable for the call in progress.
SAudiofileCompressor* AcquireProcessCompressor();
// Takes a reference on the new one and drops the one held on the previous; null clears it.
void SetProcessCompressor(SAudiofileCompressor* compressor);

}  // namespace Media
