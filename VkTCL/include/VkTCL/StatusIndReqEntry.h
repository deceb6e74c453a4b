// One line of a status-indication resource list, built by the client interface and by the SIP
// subscriptions for a resource list. The gatekeeper reads the number and the user id and writes the
// user id and the status.
#pragma once

#include <cstdint>
#include <string>

struct SStatusIndReqEntry {
  std::wstring number;  // a number or an address
  int userId = 0;       // 0 while not known
  int status = 0;       // a VkTCL::UserStatus value
  uint32_t clientId = 0;  // what the client named the entry with (0 from the SIP side)
};
