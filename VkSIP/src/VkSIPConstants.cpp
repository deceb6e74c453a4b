/*
 * Builds one zero address on first use and shares it.
 */
#include "VkSIP/VkSIPConstants.h"

namespace VkSIP {

const Tools::SIpAddress& NullIpAddress() {
  static const Tools::SIpAddress null(0u, 0);
  return null;
}

}  // namespace VkSIP
