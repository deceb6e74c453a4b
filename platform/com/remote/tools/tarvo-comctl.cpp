// tarvo-comctl: calls the server's objects from the command line over the wire.
//
//   tarvo-comctl [--socket PATH | --tls HOST:PORT --cert F --key F --ca F] COMMAND
//     create PROGID                  creates an object, prints the answer, releases it
//     call OBJ METHOD [JSON-ARGS]    OBJ is a ProgID or a {CLSID}: created for the call; the method is
//                                    looked up in the class's interfaces; prints {"hr":..,"out":..}
//     describe PROGID                prints the class's interface tables
//     watch PROGID METHOD [JSON-ARGS]
//                                    creates the object and calls METHOD with "$sink" in the arguments
//                                    standing for a sink of this program; prints every event sent to
//                                    the sink as one JSON line until interrupted
//
// Exit codes: 0 done, 1 the call failed (its HRESULT printed), 2 usage, 3 cannot connect.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "com/remote/Client.h"
#include "velklib/Home.h"

using Com::Remote::Json;
using Com::Remote::SComClient;

namespace {

volatile std::sig_atomic_t g_stop = 0;

constexpr char kUsage[] =
    "usage: tarvo-comctl [--socket PATH | --tls HOST:PORT --cert F --key F --ca F]\n"
    "         create PROGID | call OBJ METHOD [JSON-ARGS] | describe PROGID | watch PROGID METHOD [JSON-ARGS]\n";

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << "Exit codes: 0 done, 1 the call failed (its HRESULT printed), 2 usage, 3 cannot connect.\n";
    return 0;
  }
  Com::Remote::SClientOptions options;
  size_t i = 0;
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
    } else {
      return Usage();
    }
  }
  if (i >= args.size()) return Usage();
  // The TLS library would wait on a FIFO named as a certificate or key: only files are taken.
  for (const std::string* file : {&options.certFile, &options.keyFile, &options.caFile}) {
    struct stat st {};
    if (!file->empty() && (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
      std::cerr << "tarvo-comctl: cannot connect: " << *file << " is no readable file\n";
      return 3;
    }
  }
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  Json callArgs = Json::array();
  const bool withArgs = (command == "call" || command == "watch");
  if (command == "create" || command == "describe") {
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
  if (command == "describe") {
    if (!client.Call("describe", Target(rest[0]), answer)) return 3;
    if (!Succeeded(answer)) return Failed(answer);
    std::cout << answer["result"].dump() << std::endl;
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
