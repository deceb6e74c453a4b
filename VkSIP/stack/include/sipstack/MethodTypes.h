#pragma once
// SIP method numbers. The numbers are stable: other code stores and compares them.
#include <string_view>

#include "sipstack/Data.h"

namespace sipstack {

enum MethodTypes {
  UNKNOWN = 0,
  ACK = 1,
  BYE = 2,
  CANCEL = 3,
  INVITE = 4,
  NOTIFY = 5,
  OPTIONS = 6,
  REFER = 7,
  REGISTER = 8,
  SUBSCRIBE = 9,
  RESPONSE = 10,
  MESSAGE = 11,
  INFO = 12,
  PRACK = 13,
  PUBLISH = 14,
  SERVICE = 15,
  UPDATE = 16,
  MAX_METHODS = 17
};

// Method names are case-sensitive (RFC 3261 7.1); an unknown name gives UNKNOWN.
MethodTypes getMethodType(std::string_view name);
const Data& getMethodName(MethodTypes method);

}  // namespace sipstack
