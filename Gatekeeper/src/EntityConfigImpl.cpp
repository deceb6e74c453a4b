#include "Gatekeeper/EntityConfigImpl.h"

namespace VkGk {

std::wstring SEntityConfigImpl::Print() const {
  return L" CodecT38=" + std::wstring(codecT38 ? L"true" : L"false") + L" SIPUserID=" + sipUserId +
         L" SIPUsername=" + sipUsername + L" SIPPassword=xxx";
}

}  // namespace VkGk
