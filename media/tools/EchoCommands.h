// tarvo-media echo-sim: an echo scenario through the echo suppressor or a canceller.
#pragma once

namespace MediaTool {

// echo-sim --delay MS --erl DB [--canceller es|lec|aec]; 0 on success, 2 on a usage error.
int EchoSimCommand(int argc, char** argv);

}  // namespace MediaTool
