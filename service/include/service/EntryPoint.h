// The program's entry: the command-line switches that register or unregister the server or set up
// the firewall and DCOM, and otherwise the choice between running as a service and as a plain process.
#pragma once

#include <string>
#include <vector>

#include "com/Module.h"
#include "service/ServiceModule.h"

namespace Srv {

enum class Switch { None, UnregServer, UnregComServer, RegServer, Service, ComService, XPSP2Config, StandbyKey };

// The command text that switches are taken from: the arguments after the program path, joined by one
// blank. The program path never takes part, so a '-' or '/' inside it is never read as a switch.
std::string CommandText(int argc, const char* const* argv);
// Moves through the text to each '-' or '/' and compares the whole rest of the text, without regard to
// case, with the switch names: a switch counts only when nothing follows it.
Switch ScanSwitches(const std::string& commandText);
// Why the arguments cannot be taken, one text a problem: a word that looks like a switch but names
// none, a switch that is not the last argument, more than one switch. Empty when they can.
std::vector<std::string> SwitchProblems(int argc, const char* const* argv);

// The COM server's classes in activation and registration order: SClPhone, SClPBX, PBXConfig.
std::vector<Com::SObjectMapEntry> ObjectMap();
// The instance creator of one of the classes, set by the library that implements it (null removes
// it). Until one is set, activating the class gives CLASS_E_CLASSNOTAVAILABLE.
void SetClassCreator(REFCLSID clsid, Com::InstanceCreator creator);

// Help, and switches that cannot be taken, answered before anything is made or changed: the exit code
// (0 for help, 2 for wrong switches), or -1 when the program goes on.
int AnswerWithoutStarting(int argc, const char* const* argv);

// The whole entry: the result is the process's exit code before ProcessExitStatus.
long TarvoSrvMain(CServiceModule& module, int argc, const char* const* argv);

}  // namespace Srv
