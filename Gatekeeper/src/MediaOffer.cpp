// The caller's media offer before the destinations are searched: only what the calling device
// supports, the device's own codecs when the call brought none, T.38 alone for a fax user, and the
// codecs of the user behind the calling number of a trunk.
#include "Gatekeeper/DeviceImpl.h"
#include "ResolveInternal.h"

namespace VkGk {

using namespace Internal;
using namespace SConfigStore::STarvoServer;

namespace {

// Removes from `list` every channel whose codec `allowed` does not hold; the rest keep their order.
void Restrict(VkTCL::SMediaChannelInfoList& list, const VkTCL::SMediaChannelInfoList& allowed) {
  const VkTCL::SMediaChannelInfoList walk = list;
  VkTCL::SMediaChannelInfo found;
  for (const VkTCL::SMediaChannelInfo& channel : walk.GetChannels())
    if (!allowed.FindCodec(channel.codec, found)) list.RemoveChannel(channel.codec);
}

}  // namespace

int SGatekeeperImpl::CompOrigMI(SResolveAddressParamsImpl& p) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::CompOrigMI";
  VkTCL::SMediaChannelInfoList offer = p.GetOrigMediaInfo();
  VkTCL::SDevice* device = p.GetCallingDevice();
  const bool readable = VkTCL::IsReadable(device);
  if (readable && device->GetDeviceType() == VkTCL::DeviceType::Phone) {
    Restrict(offer, device->GetSupportedMIList());
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() ignoring call specific codec for VelkPhone.");
  }
  if (offer.Empty()) {
    if (readable) offer = device->GetSupportedMIList();
    VK_TRACE(Tools::TraceWarning, TraceAdr(), this, trace, name,
             "() no call specific codecs given, using device specific codecs.");
  }
  if (p.GetCalledAddress().GetAddress().find(L"voicemail") == std::wstring::npos && readable) {
    int type = 0, id = 0;
    if (device->GetEntity(type, id) != 0) type = id = 0;
    CMUserEntry user;
    if (id != 0 && type == VkTCL::EntityType::Client) user = Cds().GetUsrID(id, false);
    if (!user.IsNull() && user.get_CodecT38()) {
      VkTCL::SMediaChannelInfo t38;
      if (!offer.FindCodec(VkTCL::CodecType::T38, t38)) {
        VK_TRACE(Tools::TraceWarning, TraceAdr(), this, trace, name,
                 "() originator doesn't support T.38, but user is configured to use it!");
        return VkTCL::ResolveResult::Failure;
      }
      Restrict(offer, VkTCL::SMediaChannelInfoList(false, false, true));
    }
    if (type == VkTCL::EntityType::Trunk && id != 0) {
      const CMPortEntry trunk = Cds().GetTrunkID(id, false);
      const CMPortPublicNumberPrimaryCollection numbers = trunk.get_PortPublicNumberEntryCollection();
      const std::wstring& calling = p.GetCallingAddress().GetAddress();
      for (int i = 0; !numbers.IsNull() && i < numbers.get_Count(); ++i) {
        const CMPortPublicNumberEntry number = numbers.get_Item(i);
        if (number.get_IsInternalNumberNull() || number.get_InternalNumber() != calling || number.get_IsUserIDNull())
          continue;
        const CMUserEntry owner = Cds().GetUsrID(number.get_UserID(), false);
        Restrict(offer, VkTCL::SMediaChannelInfoList(owner.get_CodecG711(), owner.get_CodecG729(), owner.get_CodecT38()));
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                 "() Caller is trunk with logged in user " << owner.get_UserID() << " (" << N(owner.get_Name())
                                                           << ") use that user's codecs:" << offer);
      }
    }
  }
  if (readable) Restrict(offer, device->GetSupportedMIList());
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() orig media: " << offer);
  p.SetOrigMediaInfo(offer);
  return VkTCL::ResolveResult::Success;
}

}  // namespace VkGk
