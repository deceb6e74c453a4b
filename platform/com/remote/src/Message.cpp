#include "com/remote/Message.h"

namespace Com::Remote {

namespace {

bool ValidId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

bool OnlyKeys(const Json& params, std::initializer_list<const char*> keys, std::string& error) {
  for (auto it = params.begin(); it != params.end(); ++it) {
    bool known = false;
    for (const char* key : keys) known = known || it.key() == key;
    if (!known) {
      error = "unknown field '" + it.key() + "'";
      return false;
    }
  }
  return true;
}

bool ReadIid(const Json& params, const char* key, bool required, GUID& out, std::string& error) {
  auto it = params.find(key);
  if (it == params.end()) {
    if (!required) return true;
    error = std::string("'") + key + "' is missing";
    return false;
  }
  if (!it->is_string() || !ParseGuid(it->get<std::string>(), out)) {
    error = std::string("'") + key + "' must be a braced GUID";
    return false;
  }
  return true;
}

// "obj" or "cobj", exactly one of them, a positive integer.
bool ReadObject(const Json& params, SObjectParams& out, std::string& error) {
  auto obj = params.find("obj"), cobj = params.find("cobj");
  if ((obj == params.end()) == (cobj == params.end())) {
    error = "exactly one of 'obj' and 'cobj' is expected";
    return false;
  }
  const Json& value = obj != params.end() ? *obj : *cobj;
  if (!(value.is_number_integer() && value.get<int64_t>() > 0) && !(value.is_number_unsigned() && value.get<uint64_t>() > 0)) {
    error = "an object number must be a positive integer";
    return false;
  }
  out.object = value.get<uint64_t>();
  out.clientObject = cobj != params.end();
  return true;
}

}  // namespace

bool ParseMessage(std::string_view text, SMessage& out, int& code, std::string& error, Json& id) {
  id = nullptr;
  // The parser itself keeps its own stack, but copies, comparisons and dumps of a value recurse: a
  // container deeper than the bound is dropped while parsing and the message refused, its id kept.
  bool tooDeep = false;
  Json::parser_callback_t bound = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= static_cast<int>(MaxNestingDepth)) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  Json message = Json::parse(text, bound, false);
  if (message.is_discarded()) {
    code = RpcParseError;
    error = "malformed JSON";
    return false;
  }
  code = RpcInvalidRequest;
  if (!message.is_object()) {
    error = tooDeep ? "nesting deeper than " + std::to_string(MaxNestingDepth) + " levels" : "a message must be an object";
    return false;
  }
  auto version = message.find("jsonrpc");
  auto idIt = message.find("id");
  if (idIt != message.end() && ValidId(*idIt)) id = *idIt;
  if (tooDeep) {
    error = "nesting deeper than " + std::to_string(MaxNestingDepth) + " levels";
    return false;
  }
  if (version == message.end() || *version != "2.0") {
    error = "'jsonrpc' must be \"2.0\"";
    return false;
  }
  auto method = message.find("method");
  if (method != message.end()) {
    if (idIt == message.end()) {
      error = "a request without id";
      return false;
    }
    if (!ValidId(*idIt)) {
      error = "'id' must be a number or a text";
      return false;
    }
    if (!method->is_string()) {
      error = "'method' must be a text";
      return false;
    }
    auto params = message.find("params");
    if (params != message.end() && !params->is_object()) {
      error = "'params' must be an object";
      return false;
    }
    for (auto it = message.begin(); it != message.end(); ++it)
      if (it.key() != "jsonrpc" && it.key() != "id" && it.key() != "method" && it.key() != "params") {
        error = "unknown field '" + it.key() + "'";
        return false;
      }
    out.type = SMessage::Request;
    out.id = std::move(*idIt);
    out.method = std::move(method->get_ref<std::string&>());
    out.params = params != message.end() ? std::move(*params) : Json::object();
    return true;
  }
  auto result = message.find("result"), err = message.find("error");
  if ((result == message.end()) == (err == message.end())) {
    error = "an answer holds exactly one of 'result' and 'error'";
    return false;
  }
  if (idIt == message.end() || !(ValidId(*idIt) || idIt->is_null())) {
    error = "an answer's 'id' must be a number, a text or null";
    return false;
  }
  if (err != message.end() && !(err->is_object() && err->contains("code") && (*err)["code"].is_number_integer())) {
    error = "'error' must be an object with an integer 'code'";
    return false;
  }
  out.type = SMessage::Response;
  out.id = std::move(*idIt);
  out.result = result != message.end() ? std::move(*result) : Json();
  out.error = err != message.end() ? std::move(*err) : Json();
  return true;
}

std::string MakeRequest(const Json& id, const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

std::string MakeNotification(const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}.dump();
}

std::string MakeResult(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string MakeError(const Json& id, int code, const std::string& message, HRESULT hr) {
  Json error{{"code", code}, {"message", message}};
  if (hr != S_OK) error["data"] = {{"hr", hr}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ReadHResult(const Json& value, HRESULT& hr) {
  if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) {
    hr = static_cast<HRESULT>(value.get<uint32_t>());
    return true;
  }
  if (value.is_number_integer() && value.get<int64_t>() >= INT32_MIN && value.get<int64_t>() <= INT32_MAX) {
    hr = static_cast<HRESULT>(value.get<int64_t>());
    return true;
  }
  return false;
}

bool ParseCreate(const Json& params, SCreateParams& out, std::string& error) {
  if (!OnlyKeys(params, {"clsid", "progid", "iid"}, error)) return false;
  auto clsid = params.find("clsid"), progid = params.find("progid");
  if ((clsid == params.end()) == (progid == params.end())) {
    error = "exactly one of 'clsid' and 'progid' is expected";
    return false;
  }
  if (progid != params.end()) {
    if (!progid->is_string() || progid->get_ref<const std::string&>().empty()) {
      error = "'progid' must be a text";
      return false;
    }
    out.byProgId = true;
    out.progId = progid->get<std::string>();
  } else if (!ReadIid(params, "clsid", true, out.clsid, error)) {
    return false;
  }
  return ReadIid(params, "iid", false, out.iid, error);
}

bool ParseInvoke(Json& params, SInvokeParams& out, std::string& error) {
  if (!OnlyKeys(params, {"obj", "cobj", "iid", "method", "args"}, error)) return false;
  SObjectParams object;
  if (!ReadObject(params, object, error) || !ReadIid(params, "iid", true, out.iid, error)) return false;
  out.object = object.object;
  out.clientObject = object.clientObject;
  auto method = params.find("method");
  if (method == params.end()) {
    error = "'method' is missing";
    return false;
  }
  if (method->is_string()) {
    out.method = method->get<std::string>();
  } else if (method->is_number_integer() && method->get<int64_t>() >= 0) {
    out.slot = std::min<int64_t>(method->get<int64_t>(), INT32_MAX);
  } else {
    error = "'method' must be a name or a slot number";
    return false;
  }
  auto args = params.find("args");
  if (args != params.end()) {
    if (!args->is_array()) {
      error = "'args' must be an array";
      return false;
    }
    out.args = std::move(*args);
  }
  return true;
}

bool ParseQi(const Json& params, SObjectParams& out, std::string& error) {
  return OnlyKeys(params, {"obj", "iid"}, error) && ReadObject(params, out, error) &&
         ReadIid(params, "iid", true, out.iid, error);
}

bool ParseRelease(const Json& params, SObjectParams& out, std::string& error) {
  return OnlyKeys(params, {"obj", "cobj"}, error) && ReadObject(params, out, error);
}

bool ParseDescribe(const Json& params, SDescribeParams& out, std::string& error) {
  if (!OnlyKeys(params, {"iid", "clsid", "progid"}, error)) return false;
  if (params.size() > 1) {
    error = "at most one of 'iid', 'clsid' and 'progid' is expected";
    return false;
  }
  if (params.contains("iid")) {
    out.what = SDescribeParams::Interface;
    return ReadIid(params, "iid", true, out.iid, error);
  }
  if (params.contains("clsid")) {
    out.what = SDescribeParams::ClassById;
    return ReadIid(params, "clsid", true, out.clsid, error);
  }
  if (params.contains("progid")) {
    const Json& progid = params["progid"];
    if (!progid.is_string() || progid.get_ref<const std::string&>().empty()) {
      error = "'progid' must be a text";
      return false;
    }
    out.what = SDescribeParams::ClassByProgId;
    out.progId = progid.get<std::string>();
    return true;
  }
  out.what = SDescribeParams::All;
  return true;
}

Json MakeInvokeParams(const SInvokeParams& call) {
  Json params{{call.clientObject ? "cobj" : "obj", call.object}, {"iid", GuidToString(call.iid)}, {"args", call.args}};
  if (call.slot >= 0)
    params["method"] = call.slot;
  else
    params["method"] = call.method;
  return params;
}

}  // namespace Com::Remote
