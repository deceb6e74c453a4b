// Out-of-dialog requests of registered phones (INVITE, SUBSCRIBE, MESSAGE) prove the user's password
// as a REGISTER does: a packet's source address is easily forged over UDP, and any program on a
// phone's host could otherwise call or subscribe as that phone. The challenge is a 407 with the
// registrar's nonces and the same count of wrong passwords; a phone that answers with the nonce's
// next count is not challenged again while the nonce is fresh. A request that comes over the very
// TCP connection the binding registered over has proved itself already.
#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPDigest.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "sipstack/Helper.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define UA_TRACE(level, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, kName, text)

namespace {

// The Proxy-Authorization (else Authorization) header that names `realm`, else the first one; false
// when the request carries none.
bool ProxyCredentials(const sipstack::SipMessage& request, const std::string& realm, sipstack::Auth& found) {
  for (const auto* header : {&sipstack::h_ProxyAuthorizations, &sipstack::h_Authorizations}) {
    if (!request.exists(*header) || request.header(*header).empty()) continue;
    const auto& list = request.header(*header);
    found = list.front();
    for (const sipstack::Auth& auth : list)
      if (auth.exists("realm") && auth.param("realm") == realm) {
        found = auth;
        break;
      }
    return true;
  }
  return false;
}

}  // namespace

bool VkSIPEndpoint::OnBindingFlow(const sipstack::SipMessage& request, VkSIPBinding* binding) {
  const sipstack::Tuple& from = request.getSource();
  const sipstack::Tuple flow = binding->GetSource();
  return from.getType() != sipstack::UDP && from.getConnectionId() != 0 &&
         from.getConnectionId() == flow.getConnectionId() && from == flow;
}

bool VkSIPEndpoint::SendUserChallenge(const sipstack::SipMessage& request, bool stale) {
  static constexpr const char* kName = "VkSIPEndpoint::SendUserChallenge";
  std::wstring wideRealm;
  const std::string realm = Tools::ToNarrowString(GetRealm(wideRealm));
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(GetRegistrar(), VK_HERE);
  if (realm.empty() || !r) {
    r.Reset(VK_HERE);
    UA_TRACE(Tools::TraceError, "() No realm or registrar: request of a phone refused");
    return SendSipResponse(request, 403, "");
  }
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 407);
  response->header(sipstack::h_ProxyAuthenticates)
      .push_back(MakeChallenge(r->GetNonces(), realm, request.getSource().getAddress(), stale));
  r.Reset(VK_HERE);
  response->header(sipstack::h_Allows).push_back(GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = GetUserAgent();
  if (!SendSipMessage(std::move(response))) {
    UA_TRACE(Tools::TraceError, "() Error sending SIP message!");
    return false;
  }
  UA_TRACE(Tools::TraceInfo, (stale ? "() SEND SIP 407 Proxy Authentication Required (stale nonce)"
                                    : "() SEND SIP 407 Proxy Authentication Required"));
  return true;
}

VkSIPEndpoint::UserCheck VkSIPEndpoint::CheckUserRequest(const sipstack::SipMessage& request,
                                                         const sipstack::Uri& identifying,
                                                         const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPEndpoint::CheckUserRequest";
  auto binding = Tools::SRef<VkSIPBinding>::Adopt(FindUserBinding(identifying, address, request), VK_HERE);
  if (!binding) return UserCheck::NotAPhone;
  auto answered = [](bool sent) { return sent ? UserCheck::Answered : UserCheck::Failed; };
  if (OnBindingFlow(request, binding.Get())) {
    binding.Reset(VK_HERE);
    UA_TRACE(Tools::TraceInfo3, "() Request on the connection of the phone's registration: no challenge");
    return UserCheck::Proven;
  }
  std::wstring wideRealm;
  const std::string realm = Tools::ToNarrowString(GetRealm(wideRealm));
  sipstack::Auth auth;
  bool has = false;
  try {
    has = ProxyCredentials(request, realm, auth);
  } catch (const sipstack::BaseException& e) {
    binding.Reset(VK_HERE);
    UA_TRACE(Tools::TraceInfo, "() Unreadable Proxy-Authorization: " << e.what());
    return answered(SendSipResponse(request, 400, "Bad Proxy-Authorization"));
  }
  // Credentials of another scheme answer nothing we asked: challenged as if absent.
  if (!has || !auth.scheme().isEqualNoCase("Digest")) {
    binding.Reset(VK_HERE);
    UA_TRACE(Tools::TraceInfo, "() Request of a registered phone without credentials -> challenge");
    return answered(SendUserChallenge(request, false));
  }
  const VkSIPDigestCredentials given = VkSIPDigestCredentials::FromAuth(auth);
  if (!given.complete) {
    binding.Reset(VK_HERE);
    UA_TRACE(Tools::TraceInfo, "() Missing or repeated parameter in the credentials");
    return answered(SendSipResponse(request, 400, "Bad Proxy-Authorization"));
  }
  if (!given.NamesRequestDomain(request)) {
    binding.Reset(VK_HERE);
    UA_TRACE(Tools::TraceInfo, "() Digest uri '" << given.uri << "' names neither the Request-URI nor its domain");
    return answered(SendSipResponse(request, 400, "Digest uri differs from the Request-URI"));
  }
  VkSIPUserSecrets secrets;
  int type = 0, id = 0;
  auto device = Tools::SRef<VkTCL::SDevice>::Adopt(binding->GetDeviceRef(), VK_HERE);
  const bool entity = device && device->GetRegisteredEntity(type, id) == 0 && id != 0;
  device.Reset(VK_HERE);
  const std::wstring userId = binding->GetUserIdText();
  binding.Reset(VK_HERE);
  if (!entity || !VkSIPBinding::ReadSecrets(this, type, id, secrets)) {
    UA_TRACE(Tools::TraceError, "() Could not get user name and password!");
    return answered(SendSipResponse(request, 403, ""));
  }
  const sipstack::Data method = sipstack::getMethodName(request.header(sipstack::h_RequestLine).method());
  switch (VkSIPBinding::CheckDigestOf(this, secrets, userId, auth, request.getSource(), this, kName, method)) {
    case VkSIPBinding::DigestValid: return UserCheck::Proven;
    case VkSIPBinding::DigestMissingParameter: return answered(SendSipResponse(request, 400, "Bad Proxy-Authorization"));
    case VkSIPBinding::DigestNoUserData:
    case VkSIPBinding::DigestUnknownUser:
    case VkSIPBinding::DigestTarvoNotAllowed:
    case VkSIPBinding::DigestLockedOut: return answered(SendSipResponse(request, 403, ""));
    case VkSIPBinding::DigestWrongResponse:
    case VkSIPBinding::DigestWrongRealm:
    case VkSIPBinding::DigestNonceRefused: return answered(SendUserChallenge(request, false));
    case VkSIPBinding::DigestStale: return answered(SendUserChallenge(request, true));
  }
  return answered(SendSipResponse(request, 403, ""));
}

}  // namespace VkSIP
