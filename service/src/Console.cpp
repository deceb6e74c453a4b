#include "service/Console.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "com/Sid.h"
#include "service/ComSecurity.h"
#include "VkTCL/SettingNames.h"
#include "service/SettingNames.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/TraceFile.h"

namespace Srv::Console {

namespace {

constexpr char kHelp[] =
    "Usage: tarvosrv [-RegServer | -Service | -COMService | -UnregServer | -UnregCOMServer | -XPSP2Config |\n"
    "                 -StandbyKey]\n"
    "\n"
    "The IP PBX server. Without a switch it runs as a plain process in the foreground (Ctrl-C or SIGTERM\n"
    "stops it), or as the service when the service manager starts it. The server must be registered\n"
    "first. One switch at most, as the last argument; it may start with '-' or '/' and is matched\n"
    "without regard to case. Each switch ends the program with its result as the exit code. An unknown\n"
    "switch, or more than one, changes nothing and ends with exit code 2.\n"
    "\n"
    "  -RegServer       register the COM server, remove a service installation, and write the default\n"
    "                   settings the server needs that are absent (\"AdminGroupSID\")\n"
    "  -Service         as -RegServer, for launch as the service, and install the service: write the\n"
    "                   unit file $TARVO_UNIT_DIR/TarvoSrv.service and, when TARVO_UNIT_DIR is not set\n"
    "                   and systemd runs, call \"systemctl daemon-reload\"\n"
    "  -COMService      register the COM server for launch as the service; the unit file is left alone\n"
    "  -UnregServer     remove the COM registration, stop the service and remove its unit file\n"
    "  -UnregCOMServer  remove the COM registration only\n"
    "  -XPSP2Config     open the firewall for the service and set the COM launch permissions\n"
    "  -StandbyKey      make the key of a master/standby pair ($TARVO_SETTINGS_DIR/standby.key, never\n"
    "                   replaced) and print how to copy it to the other server\n"
    "  -h, --help       print this text and exit\n"
    "\n"
    "Environment:\n"
    "  TARVO_HOME          the state root (default /var/lib/tarvo)\n"
    "  TARVO_SETTINGS_DIR  the settings hives (default $TARVO_HOME/settings)\n"
    "  TARVO_UNIT_DIR      the folder of the unit file (default /etc/systemd/system)\n";

std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

std::string MachineHiveNote() {
  const std::string path = Tools::Plat::HiveFilePath(Tools::Plat::Hive::Machine);
  const std::vector<std::string> problems = Tools::Plat::GetHiveProblems(Tools::Plat::Hive::Machine);
  return problems.empty() ? path : path + ": " + problems.front();
}

// Why the administrators' group cannot be had; empty when it can.
std::string AdminGroupProblem() {
  std::wstring sid;
  bool keyFound = false;
  const long read = ReadAdminGroupSid(sid, keyFound);
  const std::string where = "HKEY_LOCAL_MACHINE\\" + Narrow(AdminOptionsKey()) + "\\" + VkTCL::Setting::AdminCom::AdminGroupSID;
  if (read == ERROR_SUCCESS) {
    Com::SSid group;
    if (Com::ConvertStringSidToSid(sid, group) == ERROR_SUCCESS) return std::string();
    return where + " is no valid SID (" + Narrow(sid) + ") in " + MachineHiveNote();
  }
  return where + " is missing from " + MachineHiveNote() + "; tarvosrv -RegServer writes its default";
}

std::string ReadWhole(const std::wstring& path) {
  std::ifstream in(Narrow(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool IsHelpRequest(int argc, const char* const* argv) {
  for (int i = 1; i < argc && argv; ++i) {
    if (!argv[i]) continue;
    const std::string word = argv[i];
    if (word == "-h" || word == "--help" || word == "-help") return true;
  }
  return false;
}

void WriteHelp(std::ostream& out) { out << kHelp; }

bool InTerminalForeground(int fd) { return ::isatty(fd) == 1 && ::tcgetpgrp(fd) == ::getpgrp(); }

void ReportInitCompleted(const std::wstring& serviceName) {
  if (!InTerminalForeground(STDERR_FILENO)) return;
  const std::wstring trace = Tools::TraceGetFileName();
  std::cerr << Narrow(serviceName) << ": Init Completed";
  if (!trace.empty()) std::cerr << "; trace in " << Narrow(trace);
  std::cerr << "; Ctrl-C stops the server" << std::endl;
}

std::string FirstErrorOfLastRun(const std::string& traceText, const std::string& module) {
  const std::string header = " *Err " + module + " ";
  const size_t start = traceText.rfind("++++++++++ Server is starting ++++++++++");
  if (start == std::string::npos) return std::string();
  size_t at = traceText.find('\n', start);
  while (at != std::string::npos && at + 1 < traceText.size()) {
    const size_t begin = at + 1;
    at = traceText.find('\n', begin);
    const std::string line = traceText.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
    const size_t tag = line.find(header);
    if (tag == std::string::npos) continue;
    const size_t message = line.find("() ", tag);
    return message == std::string::npos ? line.substr(tag + header.size()) : line.substr(message + 3);
  }
  return std::string();
}

std::string StartFailureText(bool inPreparation, const std::string& caught, const std::string& module) {
  const std::wstring trace = Tools::TraceGetFileName();
  std::string cause;
  // The preparation fails for want of the administrators' group, which a hive that cannot be read
  // also takes away: the hive's file is what to look at then.
  if (inPreparation) cause = AdminGroupProblem();
  if (cause.empty() && !trace.empty()) cause = FirstErrorOfLastRun(ReadWhole(trace), module);
  if (cause.empty() && trace.empty()) cause = "the trace above says why";
  if (cause.empty()) cause = caught.empty() ? "see the trace" : caught;
  return "the server did not start: " + cause + (trace.empty() ? std::string() : "; trace: " + Narrow(trace));
}

std::string HiveFailureText(const std::string& hivePath, const std::vector<std::string>& problems, HRESULT hr) {
  // A file that exists but is no hive is refused with "invalid parameter"; its first problem says why.
  if (WIN32_FROM_HRESULT(hr) == ERROR_INVALID_PARAMETER && !problems.empty())
    return hivePath + " cannot be written, it is no settings file (" + problems.front() + ")";
  return hivePath + " cannot be written: " + Com::GetErrorText(hr);
}

}  // namespace Srv::Console
