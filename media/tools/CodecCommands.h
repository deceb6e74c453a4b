// tarvo-media codec: raw 16-bit 8 kHz audio to and from bare G.729, G.723.1 and GSM frame streams.
#pragma once

namespace MediaTool {

// argv[1] is "codec"; returns the process exit code (2 for a usage error).
int CodecCommand(int argc, char** argv);

}  // namespace MediaTool
