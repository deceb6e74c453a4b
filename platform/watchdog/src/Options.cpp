#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>

#include "velklib/Config.h"
#include "velklib/NamedPipe.h"
#include "velklib/String.h"
#include "watchdogd/Service.h"

namespace WatchDogD {

namespace {

bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long number = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0' || number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

}  // namespace

const char* UsageText() {
  return "Usage: tarvo-watchdogd [OPTION]...\n"
         "The watchdog service of the Tarvo server: registers the server as a client, checks its watched\n"
         "objects at intervals and takes a client whose check fails or goes unanswered for dead (it is\n"
         "logged and sent SIGABRT, so that its service manager restarts it).\n"
         "\n"
         "  -l, --log-only             log dead clients without signalling them\n"
         "  -c, --check-interval=MS    milliseconds between checks; 0 keeps each client's interval,\n"
         "                             -1 switches the checks off\n"
         "  -b, --base-name=NAME       pipe base name; the sockets are NAMEPipeIn and NAMEPipeOut\n"
         "  -u, --server-user=USER     the only user whose clients are served (name or uid)\n"
         "  -t, --trace-level=N        level of the trace lines (1 dead clients only ... 6 every message)\n"
         "  -h, --help                 show this text\n"
         "\n"
         "The sockets live in $TARVO_HOME/run (default /var/lib/tarvo/run), mode 0660. Options override\n"
         "the settings in HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoWatchDog\\CurrentVersion\\Options of the\n"
         "machine hive: \"CheckInterval\" (dword, default 60000), \"LogOnly\" (dword, default 0),\n"
         "\"BaseName\" (default TarvoWatchDog), \"ServerUser\" (default: the user the service runs as),\n"
         "\"TraceLevel\" (dword, default 4). Trace lines go to standard error unless the \"Tracing\"\n"
         "settings name a trace file. SIGTERM or SIGINT stops the service.\n";
}

bool LoadOptions(SServiceOptions& options, std::string& problem) {
  Tools::SConfig settings("Options", Tools::SConfig::SourceMachine);
  bool good = true;
  auto fail = [&](const std::string& text) {
    if (!problem.empty()) problem += "; ";
    problem += text;
    good = false;
  };
  options.checkInterval = settings.GetNumValue("CheckInterval", options.checkInterval);
  options.logOnly = settings.GetBool("LogOnly", options.logOnly);
  options.traceLevel = settings.GetNumValue("TraceLevel", options.traceLevel);
  std::string base = settings.GetStringWithDefault("BaseName", "");
  if (!base.empty()) {
    std::wstring wide = Tools::ToWideString(base);
    if (Tools::Plat::IsValidPipeName(wide + L"PipeIn"))
      options.baseName = wide;
    else
      fail("BaseName <" + base + "> is no file name");
  }
  std::string user = settings.GetStringWithDefault("ServerUser", "");
  if (!user.empty()) {
    uid_t uid = 0;
    if (Tools::Plat::LookUpUser(user, uid))
      options.serverUser = uid;
    else
      fail("ServerUser <" + user + "> names no user");
  }
  return good;
}

int ParseCommandLine(int argc, char** argv, SServiceOptions& options, std::ostream& out, std::ostream& err) {
  static const option kOptions[] = {
      {"log-only", no_argument, nullptr, 'l'},        {"check-interval", required_argument, nullptr, 'c'},
      {"base-name", required_argument, nullptr, 'b'}, {"server-user", required_argument, nullptr, 'u'},
      {"trace-level", required_argument, nullptr, 't'}, {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (;;) {
    int index = 0;
    int c = ::getopt_long(argc, argv, ":lc:b:u:t:h", kOptions, &index);
    if (c == -1) break;
    const std::string value = optarg ? optarg : "";
    switch (c) {
      case 'l':
        options.logOnly = true;
        break;
      case 'c':
        if (!ParseInt(value, options.checkInterval)) {
          err << "tarvo-watchdogd: check interval <" << value << "> is no number\n";
          return 2;
        }
        break;
      case 'b': {
        std::wstring wide = Tools::ToWideString(value);
        if (!Tools::Plat::IsValidPipeName(wide + L"PipeIn")) {
          err << "tarvo-watchdogd: base name <" << value << "> is no file name\n";
          return 2;
        }
        options.baseName = wide;
        break;
      }
      case 'u': {
        uid_t uid = 0;
        if (!Tools::Plat::LookUpUser(value, uid)) {
          err << "tarvo-watchdogd: <" << value << "> names no user\n";
          return 2;
        }
        options.serverUser = uid;
        break;
      }
      case 't':
        if (!ParseInt(value, options.traceLevel)) {
          err << "tarvo-watchdogd: trace level <" << value << "> is no number\n";
          return 2;
        }
        break;
      case 'h':
        out << UsageText();
        return 1;
      case ':':
        err << "tarvo-watchdogd: option " << argv[optind - 1] << " needs a value\n" << UsageText();
        return 2;
      default:
        err << "tarvo-watchdogd: unknown option " << argv[optind - 1] << "\n" << UsageText();
        return 2;
    }
  }
  if (optind < argc) {
    err << "tarvo-watchdogd: unexpected argument " << argv[optind] << "\n" << UsageText();
    return 2;
  }
  return 0;
}

}  // namespace WatchDogD
