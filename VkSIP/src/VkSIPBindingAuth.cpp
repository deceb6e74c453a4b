// The binding's responses to a REGISTER, the user's credentials and the digest check.
#include <ctime>
#include <utility>

#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPDigest.h"
#include "VkSIP/VkSIPDigestCheck.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "VkTCL/Config.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "VkTCL/PerfObjects.h"
#include "sipstack/Helper.h"
#include "velklib/Config.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace VkSIP {

// Both macros trace under the registration module. B_TRACE names this, so it fits members running
// on a binding; D_TRACE expects a variable called object in scope, as CheckDigestOf receives from
// its caller.
#define B_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)
#define D_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), object, 0, name, text)

namespace {

// "Sat, 13 Dec 2026 11:19:38 GMT".
std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  // tm_year counts from 1900 and tm_mon from 0, so December 2026 arrives as 126 and 11. The modulo
  // keeps both table indexes in range, and the 29 characters of the text fit the buffer.
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7], utc.tm_mday,
                months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

}  // namespace

// withExpiry does two things: it puts the expiry on the contacts and the message, and after a
// successful send it records the flow for the binding's contacts. False means that the response
// could not be built or sent; a missing display name or registrar is traced and the answer still
// goes out.
bool VkSIPBinding::Send200Ok(const sipstack::SipMessage& request, bool withExpiry) {
  static constexpr const char* kName = "VkSIPBinding::Send200Ok";
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 200);
  if (!response) {
    B_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  if (isVelkPhone) {
    std::wstring name = tarvoUserName;
    // CheckDigest may have stored the name already. If not, it is read through the device's
    // registered entity and kept for the next answer.
    if (name.empty() && GetTarvoUserNameReg(name)) tarvoUserName = name;
    if (name.empty()) {
      B_TRACE(Tools::TraceError, kName, "() Could not get Tarvo user name!");
    } else {
      B_TRACE(Tools::TraceInfo, kName,
              "() Use Tarvo user name (" << Tools::ToNarrowString(name) << ") as display name in From and To header");
      const std::string display = VkSIPEndpoint::ConvWideToQuotStr(name, false);
      response->header(sipstack::h_From).displayName() = display;
      response->header(sipstack::h_To).displayName() = display;
    }
  }
  std::vector<sipstack::NameAddr> list;
  // With a positive internal ID the registrar is asked for the contacts under that ID and entity
  // type, not just for those of this binding.
  if (internalUserId > 0) {
    B_TRACE(Tools::TraceInfo, kName, "() Internal user ID: " << internalUserId);
    if (auto r = Tools::SRef<VkSIPRegistrar>::Adopt(endpoint->GetRegistrar(), VK_HERE)) {
      r->GetAllContacts(internalUserId, entityType, list);
    } else {
      B_TRACE(Tools::TraceError, kName, "() Cannot get registar!");
    }
  }
  // Fallback for a binding without an internal ID, without a registrar, or for which the registrar
  // returned nothing.
  if (list.empty()) list = GetContacts();
  if (!list.empty()) {
    response->remove(sipstack::h_Contacts);
    auto& out = response->header(sipstack::h_Contacts);
    // The loop copies each contact, so the expires parameter is added to the copy and not to the
    // entry in list.
    for (sipstack::NameAddr contact : list) {
      if (withExpiry) contact.param(sipstack::p_expires) = sipstack::Data(endpoint->GetRegisterExpires());
      out.push_back(contact);
    }
  }
  if (withExpiry) response->header(sipstack::h_Expires).value() = endpoint->GetRegisterExpires();
  response->header(sipstack::h_Date).value() = HttpDate();
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  if (!endpoint->SendSipMessage(*response)) {
    B_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  B_TRACE(Tools::TraceInfo, kName, "() SEND SIP 200 OK");
  // Reached only after a successful send, so a response that failed leaves the contact flows as
  // they were.
  if (withExpiry) {
    // The accepted contacts are reached the way this REGISTER came: over its connection, if any.
    sipstack::Tuple from;
    {
      Tools::SWaitAndSignal guard(fieldLock);
      from = source;
    }
    endpoint->SetContactFlows(aor, GetContacts(), from);
  }
  return true;
}

// Common path of the 400 and 403 answers. object and name come from the calling method, so the
// trace shows the binding and method that refused and not this helper. An empty warning leaves the
// Warning header out.
bool SendRegisterRefusal(VkSIPEndpoint* endpoint, const sipstack::SipMessage& request, int code,
                         const std::string& warning, const void* object, const char* name, const char* sentText) {
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, code);
  if (!response) {
    VK_TRACE(Tools::TraceError, VkSIPRegTraceModule(), object, 0, name, "() Could not make new SIP response!");
    return false;
  }
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  if (!warning.empty()) {
    // Warning: 399 <agent> "<text>" (RFC 3261 20.43); the text holds no quote of its own.
    std::string text;
    // Backslashes go as well as quotes, because in a quoted string a backslash escapes the next
    // character, even the closing quote. Bad "user" becomes Bad user.
    for (char c : warning)
      if (c != '"' && c != '\\') text += c;
    response->header(sipstack::h_Warnings).push_back(
        sipstack::StringCategory("399 " + endpoint->GetLocalIpAddress().AsString() + " \"" + text + "\""));
  }
  if (!endpoint->SendSipMessage(*response)) {
    VK_TRACE(Tools::TraceError, VkSIPRegTraceModule(), object, 0, name, "() Error sending SIP message!");
    return false;
  }
  VK_TRACE(Tools::TraceInfo, VkSIPRegTraceModule(), object, 0, name, sentText);
  return true;
}


bool VkSIPBinding::Send400BadRequest(const sipstack::SipMessage& request, const std::string& warning) {
  return SendRegisterRefusal(endpoint, request, 400, warning, this, "VkSIPBinding::Send400BadRequest",
                         "() SEND SIP 400 BadRequest");
}

bool VkSIPBinding::Send403Forbidden(const sipstack::SipMessage& request, const std::string& warning) {
  return SendRegisterRefusal(endpoint, request, 403, warning, this, "VkSIPBinding::Send403Forbidden",
                         "() SEND SIP 403 Forbidden");
}

// The nonce comes from the registrar's store, which CheckDigestOf later hands to the digest check,
// so without a registrar no challenge goes out. stale is for a client whose nonce was too old: in
// digest authentication it lets the client retry with the new nonce without asking the user for
// the password again.
bool VkSIPBinding::Send401Unauthorized(const sipstack::SipMessage& request, bool stale) {
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(endpoint->GetRegistrar(), VK_HERE);
  if (!r) {
    B_TRACE(Tools::TraceError, "VkSIPBinding::Send401Unauthorized", "() Cannot get registar!");
    return false;
  }
  return SendRegisterChallenge(endpoint, r->GetNonces(), request, VkSIPRegTraceModule(), this,
                               "VkSIPBinding::Send401Unauthorized", stale);
}

void VkSIPBinding::Send503Failure(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPBinding::ActOnRegisterUnregistd";
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  int minimum = options.GetNumValue("SIPMinRetryTimeout", 5);
  int maximum = options.GetNumValue("SIPMaxRetryTimeout", 15);
  // Both limits are replaced together when the pair is unusable. A minimum of 20 with the default
  // maximum of 15 gives 5 and 15, while 0 and 1 is accepted. Equal limits are refused too, so
  // DrawRetryAfter gets a range that is not empty.
  if (minimum < 0 || maximum < 1 || minimum >= maximum) {
    minimum = 5;
    maximum = 15;
  }
  const int retryAfter = VkSIPEndpoint::DrawRetryAfter(minimum, maximum);
  B_TRACE(Tools::TraceInfo3, kName,
          "() MinRetryTimeout=" << minimum << "s, MaxRetryTimeout=" << maximum << "s, RetryAfter=" << retryAfter << "s");
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 503);
  if (!response) {
    B_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return;
  }
  response->header(sipstack::h_RetryAfter).value() = static_cast<uint32_t>(retryAfter);
  response->header(sipstack::h_RetryAfter).comment() = "Server busy";
  if (endpoint->SendSipMessage(*response)) B_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << VkSIPEndpoint::GetStatusCodeText(503));
  else B_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
}

// ---- credentials ---------------------------------------------------------------------------------------

bool VkSIPBinding::GetUserNameAndPassw(std::wstring& sipUser, std::wstring& sipPassword, std::wstring& tarvoUser,
                                       std::wstring& tarvoPassword, bool& tarvoLoginAllowed, bool registered) {
  // Finds the credentials in two steps: device to entity, then entity to configuration. The output
  // arguments are written only after both succeed, so a false result leaves the caller's values
  // alone.
  static constexpr const char* kName = "VkSIPBinding::GetUserNameAndPassw";
  VkTCL::SConfigManager* manager = endpoint->GetConfigManager();
  if (!manager) {
    B_TRACE(Tools::TraceError, kName, "() Could not get user ID: Invalid config manager pointer!");
    return false;
  }
  auto held = Tools::SRef<VkTCL::SDevice>::Adopt(GetDeviceRef(), VK_HERE);
  int type = 0, id = 0;
  // registered picks the entity: the one already registered, or the one still waiting for
  // authentication during login. Both getters report success as 0, and a binding without a device
  // counts as a failure.
  const bool entity = held && (registered ? held->GetRegisteredEntity(type, id) : held->GetNonAuthenticatedEntity(type, id)) == 0;
  held.Reset(VK_HERE);
  VkSIPUserSecrets secrets;
  if (!entity || !ReadSecrets(endpoint, type, id, secrets)) {
    B_TRACE(Tools::TraceError, kName,
            "() Could not get user ID: " << (registered ? "GetRegisteredEntity" : "GetNonAuthenticatedEntity")
                                         << " or GetEntityConfig failed!");
    return false;
  }
  sipUser = secrets.sipUser;
  sipPassword = secrets.sipPassword;
  tarvoUser = secrets.tarvoUser;
  tarvoPassword = secrets.tarvoPassword;
  tarvoLoginAllowed = secrets.tarvoAllowed;
  return true;
}

bool VkSIPBinding::GetTarvoUserNameReg(std::wstring& tarvoUser) {
  std::wstring sipUser, sipPassword, tarvoPassword;
  bool tarvoLoginAllowed = false;
  return GetUserNameAndPassw(sipUser, sipPassword, tarvoUser, tarvoPassword, tarvoLoginAllowed, true);
}

// Joins the secrets of the binding's own device with the comparison in CheckDigestOf.
// DigestNoUserData means that the device's entity or configuration could not be obtained, so no
// digest was looked at.
VkSIPBinding::DigestResult VkSIPBinding::CheckDigest(const sipstack::Auth& auth, const sipstack::Tuple& from,
                                                      bool registeredEntity, const char* name) {
  VkSIPUserSecrets secrets;
  if (!GetUserNameAndPassw(secrets.sipUser, secrets.sipPassword, secrets.tarvoUser, secrets.tarvoPassword,
                           secrets.tarvoAllowed, registeredEntity))
    return DigestNoUserData;
  // During login the name is kept for Send200Ok, which puts it into the display names for a
  // VelkPhone.
  if (!secrets.tarvoUser.empty() && !registeredEntity) tarvoUserName = secrets.tarvoUser;
  return CheckDigestOf(endpoint, secrets, userId, auth, from, this, name);
}

// Needs just an entity type and ID, no device. Secrets stay untouched if the manager or the
// configuration cannot be had.
bool VkSIPBinding::ReadSecrets(VkSIPEndpoint* endpoint, int entityType, int entityId, VkSIPUserSecrets& secrets) {
  VkTCL::SConfigManager* manager = endpoint->GetConfigManager();
  VkTCL::SEntityConfig* config = nullptr;
  if (!manager || manager->GetEntityConfig(entityType, entityId, &config) != 0 || !config) return false;
  auto held = Tools::SRef<VkTCL::SEntityConfig>::Adopt(config, VK_HERE);
  secrets.sipUser = config->GetSIPUsername();
  secrets.sipPassword = config->GetSIPPassword();
  secrets.tarvoUser = config->GetName();
  secrets.tarvoPassword = config->GetTarvoPassword();
  secrets.tarvoAllowed = config->GetTarvoLoginAllowed();
  return true;
}

// First picks the passwords that belong to the presented user name, then lets VkSIPDigestCheck try
// them. Secrets, endpoint and trace object are parameters, so the check needs no binding that
// already has a device.
VkSIPBinding::DigestResult VkSIPBinding::CheckDigestOf(VkSIPEndpoint* endpoint, const VkSIPUserSecrets& secrets,
                                                        const std::wstring& userId, const sipstack::Auth& auth,
                                                        const sipstack::Tuple& from, const void* object,
                                                        const char* name, const sipstack::Data& method) {
  const std::wstring& sipUser = secrets.sipUser;
  const std::wstring& sipPassword = secrets.sipPassword;
  const std::wstring& tarvoUser = secrets.tarvoUser;
  const std::wstring& tarvoPassword = secrets.tarvoPassword;
  const bool tarvoAllowed = secrets.tarvoAllowed;
  const VkSIPDigestCredentials c = VkSIPDigestCredentials::FromAuth(auth);
  if (!c.complete) return DigestMissingParameter;

  const std::wstring given = Tools::Utf8ToWide(c.username);
  const std::wstring givenLower = Tools::ToLowerW(given);
  const std::wstring sipLower = Tools::ToLowerW(sipUser);
  const std::wstring tarvoLower = Tools::ToLowerW(tarvoUser);
  // One name can belong to both logins, so there may be two candidate passwords. With SIP user
  // anna and Tarvo user Anna, the name ANNA yields both if Tarvo login is allowed, and just the
  // SIP password if not.
  std::vector<std::wstring> passwords;
  // The test for an empty configured name keeps an unset SIP user from matching an empty user name
  // in the message.
  if (!sipLower.empty() && givenLower == sipLower) {
    D_TRACE(Tools::TraceInfo, name, "() User name from message is equal to SIP user name '" << Tools::ToNarrowString(sipUser) << "'");
    passwords.push_back(sipPassword);
    if (sipLower == tarvoLower && tarvoAllowed) passwords.push_back(tarvoPassword);
  } else if (!tarvoLower.empty() && givenLower == tarvoLower) {
    if (!tarvoAllowed) {
      D_TRACE(Tools::TraceInfo, name,
              "() User name from message is equal to Tarvo user name '" << Tools::ToNarrowString(tarvoUser)
                                                                        << "', but Tarvo login is not allowed");
      return DigestTarvoNotAllowed;
    }
    D_TRACE(Tools::TraceInfo, name, "() User name from message is equal to Tarvo user name '" << Tools::ToNarrowString(tarvoUser) << "'");
    passwords.push_back(tarvoPassword);
  } else {
    D_TRACE(Tools::TraceInfo, name,
            "() User name from message '" << Tools::ToNarrowString(given) << "' does not match configured SIP user name '"
                                          << Tools::ToNarrowString(sipUser) << "' or Tarvo user name '"
                                          << Tools::ToNarrowString(tarvoUser) << "'!");
    return DigestUnknownUser;
  }

  std::wstring wideRealm;
  const std::string realm = Tools::ToNarrowString(endpoint->GetRealm(wideRealm));
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(endpoint->GetRegistrar(), VK_HERE);
  // Without the registrar there is no nonce store to check against, so the attempt is refused.
  if (!r) return DigestNonceRefused;
  const VkSIPDigestCheck::Result result =
      VkSIPDigestCheck::Run(r->GetAuthGuard(), r->GetNonces(), realm, c, method,
                            Tools::ToNarrowString(Tools::ToLowerW(userId)), passwords, from, VkSIPRegTraceModule(),
                            object, name);
  r.Reset(VK_HERE);
  switch (result) {
    case VkSIPDigestCheck::Valid: return DigestValid;
    case VkSIPDigestCheck::WrongRealm: return DigestWrongRealm;
    case VkSIPDigestCheck::LockedOut: return DigestLockedOut;
    case VkSIPDigestCheck::NonceRefused: return DigestNonceRefused;
    case VkSIPDigestCheck::WrongResponse: return DigestWrongResponse;
    case VkSIPDigestCheck::Stale: return DigestStale;
  }
  // Reached for a value outside the cases above; it counts as a wrong response, so the result is a
  // refusal.
  return DigestWrongResponse;
}

// Checks a request against the entity already registered. NoCredentials means that no
// Authorization header came, while each failure of a present one, a stale nonce included, becomes
// InvalidCredentials.
VkSIPBinding::CredentialCheck VkSIPBinding::CheckCredentials(const sipstack::SipMessage& request) {
  if (!Checks::HasAuthorization(request)) return NoCredentials;
  try {
    const sipstack::Auth auth = request.header(sipstack::h_Authorizations).front();
    // The digest carries a URI of its own, so it has to name the target of this request before the
    // secrets are consulted.
    if (!VkSIPDigestCredentials::FromAuth(auth).NamesRequestUri(request)) return InvalidCredentials;
    return CheckDigest(auth, request.getSource(), true, "VkSIPBinding::CheckCredentials") == DigestValid
               ? ValidCredentials
               : InvalidCredentials;
  } catch (const sipstack::BaseException&) {
    return InvalidCredentials;
  }
}

void VkSIPBinding::ReleaseUserDevice() {
  static constexpr const char* kName = "VkSIPBinding::ReleaseUserDevice";
  Tools::SRef<VkTCL::SDevice> released;  // the binding's reference, taken out of the member
  sipstack::Tuple from;
  {
    Tools::SWaitAndSignal guard(fieldLock);
    // The exchange empties the member while the lock is held. A second call finds null and stops
    // below, so the device is handed back once.
    released.ResetAdopt(std::exchange(device, nullptr), VK_HERE);
    from = source;
  }
  if (endpoint) endpoint->RemoveContactFlows(aor, from);
  if (!released) return;
  int type = 0, id = 0;
  // The entity is released while the device is still held, before the gatekeeper gets the device
  // back.
  if (released->GetRegisteredEntity(type, id) == 0 && id != 0) released->Release(type, id);
  // A device whose authentication never completed has no registered entity; it goes back all the
  // same, or the gatekeeper would keep it for ever.
  if (VkTCL::SGatekeeper* gatekeeper = endpoint->GetGatekeeper()) gatekeeper->ReleaseDevice(released.Get());
  released.Reset(VK_HERE);
  B_TRACE(Tools::TraceInfo, kName,
          "() Released device " << deviceAddress.AsString() << " with user ID '" << Tools::ToNarrowString(userId)
                                << "' from gatekeeper server.");
}

}  // namespace VkSIP
