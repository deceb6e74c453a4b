// tarvo-vbs: checks and runs scripts from the command line.
//   tarvo-vbs [--routing] [--prelude FILE]... [--locale LCID|TAG] [--timeout SECONDS] [--] SCRIPT
// --routing runs a routing script among stand-ins of the objects the server gives it (RoutingObjects.h).
// All files are parsed, their global code runs in command-line order, then `main` when defined.
// The named item Console writes to stdout; stderr only carries the error lines, whose description
// names the function or variable concerned as the reference host does ("Type mismatch: 'CInt'"),
// while Err.Description inside the script stays plain.
// Exit codes: 0 done, 1 run-time error, 2 syntax error, 3 interrupted by --timeout, 64 usage or
// unreadable file.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RoutingObjects.h"
#include "vbscript/Conversions.h"
#include "vbscript/Engine.h"
#include "vbscript/Locale.h"
#include "vbscript/RuntimeError.h"
#include "vbscript/ScriptText.h"
#include "velklib/File.h"
#include "velklib/Utf8.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitSyntax = 2;
constexpr int kExitInterrupted = 3;
constexpr int kExitUsage = 64;
constexpr int32_t kTimeoutScode = static_cast<int32_t>(0x800A0000u | 0xC0DE);

// Console.WriteLine [value]
class SConsole : public Vbs::SHostObject {
public:
  explicit SConsole(Vbs::SEngine& engine) : m_engine(engine) {}

  bool GetMemberId(std::wstring_view name, Vbs::DispId& id) override {
    std::wstring key(name);
    for (auto& c : key) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (key != L"writeline") return false;
    id = 1;
    return true;
  }

  bool Invoke(Vbs::DispId id, unsigned kind, std::span<Vbs::SVariant* const> args, Vbs::SVariant* result,
              Vbs::SHostError& error) override {
    if (id != 1 || !(kind & Vbs::InvokeMethod)) {
      error.scode = Vbs::VbsScode(Vbs::kErrNoSuchMember);
      return false;
    }
    if (args.size() > 1) {
      error.scode = Vbs::VbsScode(Vbs::kErrWrongArgCount);
      return false;
    }
    std::wstring text;
    try {
      if (!args.empty() && args[0]->Type() != Vbs::EVarType::Error) text = Vbs::ToString(*args[0], m_engine.Context());
    } catch (const Vbs::SRuntimeError& e) {
      error.scode = Vbs::VbsScode(e.Number());
      error.description = e.Description();
      return false;
    }
    std::string out = Tools::WideToUtf8(text);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return true;
  }

  std::wstring TypeName() const override { return L"Console"; }

private:
  Vbs::SEngine& m_engine;
};

constexpr char kUsage[] =
    "usage: tarvo-vbs [--routing] [--prelude FILE]... [--locale LCID|TAG] [--timeout SECONDS] [--] SCRIPT\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "tarvo-vbs: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}


}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string locale;
  long timeout = 0;
  bool options = true;
  bool routing = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options && (arg == "--help" || arg == "-h")) {
      std::fputs(kUsage, stdout);
      std::fputs("Runs SCRIPT (after each --prelude FILE) on the server's VBScript engine; Console.WriteLine writes\n"
                 "standard output. Exit codes: 0 done, 1 run-time error, 2 syntax error, 3 stopped by --timeout,\n"
                 "64 usage or unreadable file.\n"
                 "--routing checks a routing script before it is stored: it runs among stand-ins of PBXCall,\n"
                 "PBXUser and PBXScript (with the PBX... constants) that answer as a demo call would (bob, 202,\n"
                 "calls alice, 201, who does not answer) and writes each call to standard output. A member the\n"
                 "server does not offer, or a wrong number of arguments, is a run-time error as on the server;\n"
                 "a script without \"ScriptVersion:\", which the server refuses, is an error too.\n",
                 stdout);
      return kExitDone;
    } else if (options && arg == "--routing") {
      routing = true;
    } else if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--prelude") {
      if (++i >= argc) return Usage("--prelude needs a file");
      files.push_back(argv[i]);
    } else if (options && arg == "--locale") {
      if (++i >= argc) return Usage("--locale needs an id or a tag");
      locale = argv[i];
    } else if (options && arg == "--timeout") {
      if (++i >= argc) return Usage("--timeout needs seconds");
      char* end = nullptr;
      timeout = std::strtol(argv[i], &end, 10);
      if (!end || *end || timeout <= 0) return Usage("--timeout needs a positive number of seconds");
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      files.push_back(arg);
      if (i + 1 != argc) return Usage("the script must be the last argument");
    }
  }
  if (files.empty() || (argc > 0 && files.back() == std::string())) return Usage("no script given");
  const std::string& script = files.back();

  std::vector<std::wstring> texts;
  for (const auto& file : files) {
    std::string bytes, error;
    if (!Tools::ReadRegularFile(file, bytes, error)) {
      std::fprintf(stderr, "tarvo-vbs: cannot read %s\n", error.c_str());
      return kExitUsage;
    }
    texts.push_back(Vbs::DecodeScriptBytes(bytes));
  }
  // The server's loader refuses a routing script without its version line before it runs any of it.
  if (routing && texts.back().find(L"ScriptVersion:") == std::wstring::npos) {
    std::fprintf(stderr,
                 "%s: the script has no line with \"ScriptVersion:\" (e.g. ' ScriptVersion: 1.0): the server refuses "
                 "it as a pre v4.00 script and fails every call it routes\n",
                 script.c_str());
    return kExitSyntax;
  }

  Vbs::SEngine engine;
  if (!locale.empty()) {
    const Vbs::SLocale* found = Vbs::FindLocale(Tools::Utf8ToWide(locale));
    if (!found || !engine.SetLocale(found->lcid)) return Usage("unknown locale");
  }
  bool interrupted = false;
  bool ended = false;
  engine.SetErrorSink([&](const Vbs::SErrorInfo& info) {
    if (info.scode == kTimeoutScode && info.description.empty()) {
      interrupted = true;
      return;
    }
    if (routing && info.scode == RoutingCheck::kEndScriptScode && info.description.empty()) {
      ended = true;
      return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%u:%u: error %d: %s\n", Tools::WideToUtf8(info.blockName).c_str(), info.line,
                 info.column + 1, info.number, Tools::WideToUtf8(info.description).c_str());
  });
  engine.AddNamedItem(L"Console", Vbs::SObjectRef(new SConsole(engine)));
  if (routing) RoutingCheck::AddRoutingObjects(engine);

  bool syntaxError = false;
  for (size_t i = 0; i < files.size(); ++i)
    if (!engine.ParseScriptText(texts[i], Tools::Utf8ToWide(files[i]))) syntaxError = true;
  if (syntaxError) return kExitSyntax;

  std::mutex lock;
  std::condition_variable wake;
  bool finished = false;
  bool timedOut = false;
  std::thread watchdog;
  if (timeout > 0) {
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> guard(lock);
      if (!wake.wait_for(guard, std::chrono::seconds(timeout), [&] { return finished; })) {
        timedOut = true;
        engine.Interrupt(kTimeoutScode);
      }
    });
  }

  Vbs::SEngine::EResult result = engine.Start();
  if (result == Vbs::SEngine::EResult::Done) {
    result = engine.InvokeProcedure(L"main");
    if (result == Vbs::SEngine::EResult::NotFound) result = Vbs::SEngine::EResult::Done;
  }
  // The time-out covers the Class_Terminate procedures the close runs too.
  engine.Close();
  {
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    if (timedOut) result = Vbs::SEngine::EResult::Interrupted;
    else if (ended) result = Vbs::SEngine::EResult::Done;  // PBXScript.EndScript
  }
  wake.notify_all();
  if (watchdog.joinable()) watchdog.join();
  std::fflush(stdout);

  switch (result) {
    case Vbs::SEngine::EResult::Done: return kExitDone;
    case Vbs::SEngine::EResult::Interrupted:
      std::fprintf(stderr, "%s: interrupted after %ld s\n", script.c_str(), timeout);
      return kExitInterrupted;
    default: return kExitRuntime;
  }
}
