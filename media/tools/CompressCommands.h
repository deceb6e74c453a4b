// The audio-file compressor as tarvo-media subcommands.
#pragma once

namespace MediaTool {

// "compress FILE [ID]" and "decompress FILE": the exit code is the compressor's result (0 done,
// 1 nothing to do, 2 failed); a usage error exits with 2 as well.
int CompressCommand(int argc, char** argv);
int DecompressCommand(int argc, char** argv);

}  // namespace MediaTool
