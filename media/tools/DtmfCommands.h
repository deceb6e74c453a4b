// tarvo-media's DTMF subcommands: argv as main got it (argv[1] is the subcommand); the exit code.
#pragma once

namespace MediaTool {

int DtmfDetect(int argc, char** argv);
int DtmfGen(int argc, char** argv);

}  // namespace MediaTool
