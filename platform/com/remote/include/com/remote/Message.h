// The JSON-RPC 2.0 messages of the wire, in both directions on one connection: requests `create`,
// `invoke`, `qi`, `release`, `describe`, their answers, and the error answers of requests that cannot
// be served. Every request carries an id (a number or a text); one without is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "com/remote/Marshal.h"

namespace Com::Remote {

// JSON-RPC error codes.
enum : int {
  RpcParseError = -32700,
  RpcInvalidRequest = -32600,
  RpcMethodNotFound = -32601,
  RpcInvalidParams = -32602,
  RpcInternalError = -32603
};

struct SMessage {
  enum EType { Request, Response };
  EType type = Request;
  Json id;             // a number or a text; null only for an error answer to an unreadable request
  std::string method;  // Request
  Json params;         // Request: an object
  Json result;         // Response
  Json error;          // Response: an error object, or null
};

// The deepest nesting of arrays and objects a message may have, counting the message itself.
constexpr size_t MaxNestingDepth = 64;

// One text frame. False for malformed JSON (code RpcParseError) or a message that is no valid request
// or answer (RpcInvalidRequest); `error` then names the fault, and `id` holds the request's id when it
// had a usable one. A message nested deeper than MaxNestingDepth is refused (RpcInvalidRequest).
bool ParseMessage(std::string_view text, SMessage& out, int& code, std::string& error, Json& id);

std::string MakeRequest(const Json& id, const std::string& method, Json params);
std::string MakeNotification(const std::string& method, Json params);
std::string MakeResult(const Json& id, Json result);
// An error answer; `hr` (when not S_OK) goes into the error's data.
std::string MakeError(const Json& id, int code, const std::string& message, HRESULT hr = S_OK);

// The parameters of each request, checked field by field.
struct SCreateParams {
  bool byProgId = false;
  std::string progId;
  CLSID clsid = GUID_NULL;
  IID iid = IID_IUnknown;
};
struct SInvokeParams {
  uint64_t object = 0;
  bool clientObject = false;  // "cobj": an object of the peer that receives the request
  IID iid = IID_IUnknown;
  std::string method;  // by name, or
  int64_t slot = -1;   // by table slot (3 is the first after IUnknown's)
  Json args = Json::array();
};
struct SObjectParams {  // qi, release
  uint64_t object = 0;
  bool clientObject = false;
  IID iid = IID_IUnknown;
};
struct SDescribeParams {
  enum EWhat { All, Interface, ClassById, ClassByProgId } what = All;
  IID iid = IID_IUnknown;
  CLSID clsid = GUID_NULL;
  std::string progId;
};

// A result code as a signed or an unsigned 32-bit number.
bool ReadHResult(const Json& value, HRESULT& hr);

bool ParseCreate(const Json& params, SCreateParams& out, std::string& error);
// Takes the arguments out of `params`.
bool ParseInvoke(Json& params, SInvokeParams& out, std::string& error);
bool ParseQi(const Json& params, SObjectParams& out, std::string& error);
bool ParseRelease(const Json& params, SObjectParams& out, std::string& error);
bool ParseDescribe(const Json& params, SDescribeParams& out, std::string& error);

Json MakeInvokeParams(const SInvokeParams& call);

}  // namespace Com::Remote
