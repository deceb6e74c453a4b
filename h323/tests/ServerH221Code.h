// The stack's tests speak with the server's H.221 code, as the server's endpoint does.
#pragma once

#include "VkTCL/Constants.h"
#include "h323/H323EndPoint.h"

namespace H323Test {

// An endpoint's options with the server's H.221 code, as the server hands it to its endpoint.
inline H323EndPoint::Options ServerH221Code() {
  H323EndPoint::Options options;
  options.h221CountryCode = VkTCL::Const::H221CountryCode;
  options.h221Extension = VkTCL::Const::H221Extension;
  options.manufacturerCode = VkTCL::Const::H221ManufacturerCode;
  return options;
}

}  // namespace H323Test
