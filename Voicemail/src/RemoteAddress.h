// Whether a caller's channel names where to send the voice call's media.
#pragma once

#include "VkTCL/MediaInfo.h"

namespace Voicemail {

// 127.0.0.1 without a port is the placeholder of a device without media; a phone on the server's own
// host announces 127.0.0.1 with its port and is sent to like any other.
inline bool UsableRemoteAddress(const VkTCL::SMediaChannelInfo& channel) {
  const Tools::SInAddr& address = channel.address.GetAddress();
  return address.IsSet() && !(address == Tools::SInAddr(127, 0, 0, 1) && channel.address.GetPort() == 0);
}

}  // namespace Voicemail
