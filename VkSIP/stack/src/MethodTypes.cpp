#include "sipstack/MethodTypes.h"

#include <array>

namespace sipstack {

namespace {
const std::array<Data, MAX_METHODS>& names() {
  static const std::array<Data, MAX_METHODS> table = {
      "UNKNOWN", "ACK", "BYE", "CANCEL", "INVITE", "NOTIFY", "OPTIONS", "REFER", "REGISTER",
      "SUBSCRIBE", "RESPONSE", "MESSAGE", "INFO", "PRACK", "PUBLISH", "SERVICE", "UPDATE"};
  return table;
}
}  // namespace

MethodTypes getMethodType(std::string_view name) {
  const auto& table = names();
  for (int i = 1; i < MAX_METHODS; ++i)
    if (i != RESPONSE && table[size_t(i)] == name) return MethodTypes(i);
  return UNKNOWN;
}

const Data& getMethodName(MethodTypes method) {
  if (method < 0 || method >= MAX_METHODS) return names()[0];
  return names()[size_t(method)];
}

}  // namespace sipstack
