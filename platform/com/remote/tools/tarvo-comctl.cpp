// tarvo-comctl: calls the server's objects from the command line over the wire.
//
//   tarvo-comctl [--socket PATH | --tls HOST:PORT --cert F --key F --ca F] COMMAND
//     create PROGID                  creates an object, prints the answer, releases it
//     call OBJ METHOD [JSON-ARGS]    OBJ is a ProgID or a {CLSID}: created for the call; the method is
//                                    looked up in the class's interfaces; prints {"hr":..,"out":..}
//     describe PROGID                prints the class's interface tables (indented on a terminal)
//     watch PROGID METHOD [JSON-ARGS]
//                                    creates the object and calls METHOD with "$sink" in the arguments
//                                    standing for a sink of this program; prints every event sent to
//                                    the sink as one JSON line until interrupted
//     shell                          a session on one connection, commands from standard input:
//     --script FILE                  the same, commands from FILE
//
// Session commands, one a line ('#' starts a comment):
//     create NAME PROGID [INTERFACE]   an object, known as NAME from then on
//     call NAME [INTERFACE.]METHOD [JSON-ARGS] [-> NEW]
//                                    calls the method (looked up in NAME's interface, then in its
//                                    class's); "$sink" in the arguments is a new sink of this program,
//                                    whose events are printed as {"sink":N,"method":..,"args":..}; with
//                                    "-> NEW" the first object of the answer is known as NEW
//     release NAME                     lets go of the object
//     wait SECONDS                     goes on printing events for that long
//     quit                             ends the session (so does the end of the input)
// A session prints each answer as one JSON line and goes on after failed calls; it ends with 1 when a
// call failed, 3 when the connection was lost.
//
// Exit codes: 0 done, 1 the call failed (its HRESULT printed), 2 usage, 3 cannot connect.
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/remote/Client.h"
#include "velklib/Home.h"

using Com::Remote::Json;
using Com::Remote::SComClient;

namespace {

volatile std::sig_atomic_t g_stop = 0;

constexpr char kUsage[] =
    "usage: tarvo-comctl [--socket PATH | --tls HOST:PORT --cert F --key F --ca F]\n"
    "         create PROGID | call OBJ METHOD [JSON-ARGS] | describe PROGID | watch PROGID METHOD [JSON-ARGS]\n"
    "         | shell | --script FILE\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

Json Target(const std::string& obj) {
  GUID clsid;
  return Com::ParseGuid(obj, clsid) ? Json{{"clsid", obj}} : Json{{"progid", obj}};
}

// Prints a failed answer; 1.
int Failed(const Json& answer) {
  if (answer.contains("error")) {
    std::cerr << "tarvo-comctl: " << answer["error"].value("message", "error") << "\n";
    HRESULT hr = E_FAIL;
    if (answer["error"].contains("data")) Com::Remote::ReadHResult(answer["error"]["data"].value("hr", Json(E_FAIL)), hr);
    std::cerr << Com::FormatHResult(hr) << "\n";
  } else {
    HRESULT hr = E_FAIL;
    Com::Remote::ReadHResult(answer["result"]["hr"], hr);
    std::cerr << Com::FormatHResult(hr) << " " << Com::GetErrorText(hr) << "\n";
  }
  return 1;
}

bool Succeeded(const Json& answer) {
  HRESULT hr = E_FAIL;
  return answer.contains("result") && answer["result"].is_object() && answer["result"].contains("hr") &&
         Com::Remote::ReadHResult(answer["result"]["hr"], hr) && SUCCEEDED(hr);
}

// The interface of the class that has `method`, from the class's description.
bool FindMethod(SComClient& client, const std::string& obj, const std::string& method, std::string& iid, Json& answer) {
  if (!client.Call("describe", Target(obj), answer) || !Succeeded(answer)) return false;
  for (const Json& itf : answer["result"]["interfaces"])
    for (const Json& m : itf["methods"])
      if (m["name"] == method) {
        iid = itf["iid"];
        return true;
      }
  answer = Json{{"result", {{"hr", static_cast<HRESULT>(0x80020006)}}}};  // DISP_E_UNKNOWNNAME
  return false;
}

// Creates OBJ for `iid` and calls METHOD; the answer of the call.
bool CreateAndCall(SComClient& client, const std::string& obj, const std::string& method, const Json& args, Json& answer) {
  std::string iid;
  if (!FindMethod(client, obj, method, iid, answer)) return false;
  Json params = Target(obj);
  params["iid"] = iid;
  if (!client.Call("create", params, answer) || !Succeeded(answer)) return false;
  const Json reference = answer["result"]["obj"];
  bool ok = client.Call("invoke", {{"obj", reference["obj"]}, {"iid", iid}, {"method", method}, {"args", args}}, answer, 60000);
  Json released;
  client.Call("release", {{"obj", reference["obj"]}}, released);
  return ok;
}

// A session: named objects on one connection, driven line by line.
class SShell {
public:
  explicit SShell(SComClient& client) : client(client) {}

  // False when the connection was lost.
  bool Start() {
    Json answer;
    if (!client.Call("describe", Json::object(), answer)) return false;
    if (Succeeded(answer))
      for (const Json& itf : answer["result"]["interfaces"]) tables[itf.value("iid", "")] = itf;
    client.SetRequestHandler([this](const Com::Remote::SMessage& request) -> Json {
      if (request.method == "invoke")
        Print(Json{{"sink", request.params.value("cobj", Json())}, {"method", request.params.value("method", Json())},
                   {"args", request.params.value("args", Json::array())}});
      return Json{{"hr", S_OK}, {"out", Json::object()}};
    });
    return true;
  }

  // Runs the commands of `in`; the exit code.
  int Run(std::istream& in) {
    int code = 0;
    for (std::string line; !g_stop && std::getline(in, line);) {
      std::istringstream words(line);
      std::string command;
      if (!(words >> command) || command[0] == '#') continue;
      std::string rest;
      std::getline(words, rest);
      const int result = Command(command, Trim(rest));
      if (result == 3) return 3;
      if (result != 0) code = 1;
      if (command == "quit") break;
    }
    return code;
  }

private:
  struct SObject {
    uint64_t obj = 0;
    std::string iid;                       // the interface it was handed out for
    std::vector<std::string> classIids;    // its class's interfaces, when it was created by ProgID
    std::map<std::string, uint64_t> asked;  // further interfaces asked for (QueryInterface)
  };

  static std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  }

  void Print(const Json& value) {
    std::lock_guard<std::mutex> guard(printLock);
    std::cout << value.dump() << std::endl;
  }
  int Complain(const std::string& text) {
    std::lock_guard<std::mutex> guard(printLock);
    std::cerr << "tarvo-comctl: " << text << std::endl;
    return 1;
  }
  // 0 for a succeeded answer (printed), 1 for a failed one, 3 for none.
  int Show(bool answered, const Json& answer) {
    if (!answered) return 3;
    if (answer.contains("error")) {
      Print(answer["error"]);
      return 1;
    }
    Print(answer["result"]);
    return Succeeded(answer) ? 0 : 1;
  }

  bool HasMethod(const std::string& iid, const std::string& method) const {
    auto it = tables.find(iid);
    if (it == tables.end()) return false;
    for (const Json& m : it->second.value("methods", Json::array()))
      if (m.value("name", "") == method) return true;
    return false;
  }
  // The interface of `object` that has the method ("INTERFACE.METHOD" names it).
  std::string FindInterface(const SObject& object, std::string& method) const {
    const size_t dot = method.find('.');
    if (dot != std::string::npos) {
      const std::string name = method.substr(0, dot);
      method = method.substr(dot + 1);
      for (const auto& [iid, table] : tables)
        if (table.value("name", "") == name) return iid;
      return {};
    }
    if (HasMethod(object.iid, method)) return object.iid;
    for (const std::string& iid : object.classIids)
      if (HasMethod(iid, method)) return iid;
    return {};
  }

  int Command(const std::string& command, const std::string& rest) {
    std::istringstream words(rest);
    if (command == "quit") return 0;
    if (command == "wait") {
      double seconds = 0;
      if (!(words >> seconds)) return Complain("wait SECONDS");
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
      while (!g_stop && client.IsOpen() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return client.IsOpen() ? 0 : 3;
    }
    std::string name;
    if (!(words >> name)) return Complain(command + ": a name is missing");
    if (command == "create") return Create(name, words);
    auto it = objects.find(name);
    if (it == objects.end()) return Complain("no object '" + name + "'");
    if (command == "release") {
      Json answer;
      bool answered = true;
      for (const auto& [iid, obj] : it->second.asked) answered = answered && client.Call("release", {{"obj", obj}}, answer);
      answered = answered && client.Call("release", {{"obj", it->second.obj}}, answer);
      objects.erase(it);
      return Show(answered, answer);
    }
    if (command == "call") return Call(it->second, words);
    return Complain("unknown command '" + command + "'");
  }

  int Create(const std::string& name, std::istringstream& words) {
    std::string progId, itfName;
    if (!(words >> progId)) return Complain("create NAME PROGID [INTERFACE]");
    words >> itfName;
    Json answer;
    if (!client.Call("describe", Target(progId), answer)) return 3;
    if (!Succeeded(answer)) return Show(true, answer);
    SObject object;
    for (const Json& itf : answer["result"]["interfaces"]) {
      const std::string iid = itf.value("iid", "");
      object.classIids.push_back(iid);
      if (itf.value("name", "") == itfName || (itfName.empty() && object.iid.empty())) object.iid = iid;
    }
    if (object.iid.empty()) return Complain(progId + " has no interface " + itfName);
    Json params = Target(progId);
    params["iid"] = object.iid;
    if (!client.Call("create", params, answer)) return 3;
    if (!Succeeded(answer)) return Show(true, answer);
    object.obj = answer["result"]["obj"]["obj"].get<uint64_t>();
    objects[name] = object;
    return Show(true, answer);
  }

  int Call(SObject& object, std::istringstream& words) {
    std::string method;
    words >> method;
    std::string rest;
    std::getline(words, rest);
    std::string target;
    const size_t arrow = rest.rfind("->");
    if (arrow != std::string::npos) {
      target = Trim(rest.substr(arrow + 2));
      rest = rest.substr(0, arrow);
    }
    rest = Trim(rest);
    Json args = rest.empty() ? Json::array() : Json::parse(rest, nullptr, false);
    if (!args.is_array()) return Complain("JSON-ARGS must be a JSON array");
    for (Json& arg : args)
      if (arg == "$sink") arg = Json{{"cobj", nextSink++}};
    const std::string iid = FindInterface(object, method);
    if (iid.empty()) return Complain("no interface has '" + method + "'");
    Json answer;
    uint64_t obj = object.obj;
    if (iid != object.iid) {
      auto asked = object.asked.find(iid);
      if (asked == object.asked.end()) {
        if (!client.Call("qi", {{"obj", object.obj}, {"iid", iid}}, answer)) return 3;
        if (!Succeeded(answer)) return Show(true, answer);
        asked = object.asked.emplace(iid, answer["result"]["obj"]["obj"].get<uint64_t>()).first;
      }
      obj = asked->second;
    }
    if (!client.Call("invoke", {{"obj", obj}, {"iid", iid}, {"method", method}, {"args", args}}, answer, 60000)) return 3;
    const int code = Show(true, answer);
    if (!target.empty() && code == 0) {
      const Json out = answer["result"].value("out", Json::object());
      for (const auto& [key, value] : out.items())
        if (value.is_object() && value.contains("obj") && value.contains("iid")) {
          SObject named;
          named.obj = value["obj"].get<uint64_t>();
          named.iid = value["iid"].get<std::string>();
          objects[target] = named;
          return 0;
        }
      return Complain("the answer holds no object to call '" + target + "'");
    }
    return code;
  }

  SComClient& client;
  std::map<std::string, Json> tables;  // every interface the server describes, by IID
  std::map<std::string, SObject> objects;
  uint64_t nextSink = 1;
  std::mutex printLock;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << "Exit codes: 0 done, 1 the call failed (its HRESULT printed), 2 usage, 3 cannot connect.\n";
    return 0;
  }
  Com::Remote::SClientOptions options;
  size_t i = 0;
  std::string script;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return Usage();
    const std::string& value = args[++i];
    if (flag == "--socket") {
      options.socketPath = value;
    } else if (flag == "--tls") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) return Usage();
      options.host = value.substr(0, colon);
      try {
        options.port = static_cast<uint16_t>(std::stoul(value.substr(colon + 1)));
      } catch (...) {
        return Usage();
      }
    } else if (flag == "--cert") {
      options.certFile = value;
    } else if (flag == "--key") {
      options.keyFile = value;
    } else if (flag == "--ca") {
      options.caFile = value;
    } else if (flag == "--script") {
      script = value;
    } else {
      return Usage();
    }
  }
  if (i >= args.size() && script.empty()) return Usage();
  // The TLS library would wait on a FIFO named as a certificate or key: only files are taken.
  for (const std::string* file : {&options.certFile, &options.keyFile, &options.caFile}) {
    struct stat st {};
    if (!file->empty() && (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
      std::cerr << "tarvo-comctl: cannot connect: " << *file << " is no readable file\n";
      return 3;
    }
  }
  const std::string command = script.empty() ? args[i++] : "shell";
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  Json callArgs = Json::array();
  const bool withArgs = (command == "call" || command == "watch");
  if (command == "shell") {
    if (!rest.empty()) return Usage();
  } else if (command == "create" || command == "describe") {
    if (rest.size() != 1) return Usage();
  } else if (withArgs) {
    if (rest.size() < 2 || rest.size() > 3) return Usage();
    if (rest.size() == 3) {
      callArgs = Json::parse(rest[2], nullptr, false);
      if (!callArgs.is_array()) {
        std::cerr << "tarvo-comctl: JSON-ARGS must be a JSON array\n";
        return 2;
      }
    }
  } else {
    return Usage();
  }
  if (options.socketPath.empty() && options.host.empty()) options.socketPath = Tools::Plat::RunFolder() + "/com.sock";

  SComClient client;
  std::string error;
  if (!client.Connect(options, error)) {
    std::cerr << "tarvo-comctl: cannot connect: " << error << "\n";
    return 3;
  }
  Json answer;
  if (command == "shell") {
    std::ifstream file;
    if (!script.empty()) {
      file.open(script);
      if (!file) {
        std::cerr << "tarvo-comctl: cannot read " << script << "\n";
        return 2;
      }
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    SShell session(client);
    if (!session.Start()) return 3;
    return session.Run(script.empty() ? std::cin : file);
  }
  if (command == "describe") {
    if (!client.Call("describe", Target(rest[0]), answer)) return 3;
    if (!Succeeded(answer)) return Failed(answer);
    // The tables are long: indented for a person at a terminal, one line for a program reading them.
    std::cout << answer["result"].dump(::isatty(STDOUT_FILENO) ? 2 : -1) << std::endl;
    return 0;
  }
  if (command == "create") {
    if (!client.Call("create", Target(rest[0]), answer)) return 3;
    if (!Succeeded(answer)) return Failed(answer);
    std::cout << answer["result"].dump() << std::endl;
    return 0;
  }
  if (command == "call") {
    if (!CreateAndCall(client, rest[0], rest[1], callArgs, answer)) return answer.is_null() ? 3 : Failed(answer);
    if (!Succeeded(answer)) return Failed(answer);
    std::cout << answer["result"].dump() << std::endl;
    return 0;
  }
  // watch: the sink is client object 1; every call of it is printed and answered S_OK.
  for (Json& arg : callArgs)
    if (arg == "$sink") arg = Json{{"cobj", 1}};
  client.SetRequestHandler([](const Com::Remote::SMessage& request) -> Json {
    if (request.method == "invoke") {
      std::cout << Json{{"method", request.params.value("method", Json())}, {"args", request.params.value("args", Json::array())}}.dump()
                << std::endl;
    }
    return Json{{"hr", S_OK}, {"out", Json::object()}};
  });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::string iid;
  if (!FindMethod(client, rest[0], rest[1], iid, answer)) return answer.is_null() ? 3 : Failed(answer);
  Json params = Target(rest[0]);
  params["iid"] = iid;
  if (!client.Call("create", params, answer)) return 3;
  if (!Succeeded(answer)) return Failed(answer);
  const Json reference = answer["result"]["obj"];
  if (!client.Call("invoke", {{"obj", reference["obj"]}, {"iid", iid}, {"method", rest[1]}, {"args", callArgs}}, answer)) return 3;
  if (!Succeeded(answer)) return Failed(answer);
  std::cerr << "tarvo-comctl: watching, interrupt to end" << std::endl;
  while (!g_stop && client.IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
