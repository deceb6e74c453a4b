// The media control's file operations as tarvo-media subcommands.
#pragma once

#include <string>

namespace MediaTool {

bool IsEngineCommand(const std::string& command);
// Runs "info", "transcode" or "adjust"; the exit code is the operation's result code (2 also for a
// usage error).
int EngineCommand(int argc, char** argv);

}  // namespace MediaTool
