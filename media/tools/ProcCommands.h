// The play-file buffers as a tarvo-media subcommand: a WAV file rendered as the server would play it.
#pragma once

namespace MediaTool {

// render FILE.wav OUT.raw [--cached BYTES] [--repeat N --gap MS --offset MS]: the file through the
// play-file buffer (the cached one with --cached), written as 8 kHz 16-bit raw; prints the number of
// frames. Exit code 0, 1 when the file cannot be played, 2 for a usage error.
int RenderCommand(int argc, char** argv);

}  // namespace MediaTool
