// The server's table of SIP registrations: one binding per address of record and device address. It
// takes every REGISTER from the receive thread and either answers it itself (queries, removals,
// refusals, keep-alives without binding) or hands it to the binding of its address of record and
// device address, creating the binding first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VkSIP/VkSIPAuthGuard.h"
#include "VkSIP/VkSIPBindingRelay.h"
#include "VkSIP/VkSIPDigest.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SipMessage.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Ref.h"

namespace VkTCL {
class SDevice;
}

namespace VkSIP {

class VkSIPBinding;
class VkSIPEndpoint;
class VkSIPMessage;

// (address of record, binding) pairs that a collecting lookup hands out; every binding carries one
// reference for the caller (ReleaseBindingList gives them back).
using VkSIPBindingList = std::vector<std::pair<std::wstring, VkSIPBinding*>>;
void ReleaseBindingList(VkSIPBindingList& list);

class VkSIPRegistrar : public Tools::SRefCnt {
public:
  explicit VkSIPRegistrar(VkSIPEndpoint* endpoint);
  ~VkSIPRegistrar() override;
  VkSIPRegistrar(const VkSIPRegistrar&) = delete;
  VkSIPRegistrar& operator=(const VkSIPRegistrar&) = delete;

  bool FwrdReqToBinding(VkSIPMessage* message, int method);
  // The new binding with one reference for the caller (the list holds another); null on failure.
  VkSIPBinding* AddBinding(const std::wstring& aor, const Tools::SIpAddress& address, bool dialerModeSupported);
  bool EraseBinding(const std::wstring& aor, const Tools::SIpAddress& address);
  bool ForceRmvOfBndngsByAOR(const std::wstring& aor, const Tools::SIpAddress& address, bool all = false);
  void ClearBindingsList();
  bool OnForcedUsrLogoff(VkTCL::SDevice* device);

  // Lookups: each binding handed out carries one reference for the caller.
  VkSIPBinding* GetBindngByUserId(const std::wstring& userId, const Tools::SIpAddress& address);
  VkSIPBinding* GetBindingByAOR(const std::wstring& aor, const Tools::SIpAddress& address);
  bool GetAllBindingsByAOR(const std::wstring& aor, VkSIPBindingList& list);
  bool GetAllBindgsBySIPUserId(const std::wstring& userId, VkSIPBindingList& list);
  bool GetAllBindingsByUserId(int32_t internalUserId, int32_t entityType, VkSIPBindingList& list);
  bool GetAllContacts(const std::wstring& aor, std::vector<sipstack::NameAddr>& contacts);
  bool GetAllContacts(int32_t internalUserId, int32_t entityType, std::vector<sipstack::NameAddr>& contacts);
  bool Send200Ok(const sipstack::SipMessage& request, bool withExpiry, const std::wstring& aor,
                 const Tools::SIpAddress& address);
  void PrintBindings();
  size_t GetBindingCount();

  // The binding's user IDs as the registrar indexes them; a binding sets them through here.
  void SetBindingUserId(VkSIPBinding* binding, const std::wstring& userId);
  void SetBindingInternalId(VkSIPBinding* binding, int32_t internalUserId, int32_t entityType);

  VkSIPNonceStore& GetNonces() { return nonces; }
  VkSIPAuthGuard& GetAuthGuard() { return authGuard; }
  VkSIPEndpoint* GetEndpoint() const { return endpoint; }

private:
  using Bucket = std::vector<VkSIPBinding*>;
  static int64_t InternalKey(int32_t internalUserId, int32_t entityType) {
    return (static_cast<int64_t>(internalUserId) << 8) | (entityType & 0xFF);
  }
  void Unindex(VkSIPBinding* binding);
  static void EraseFrom(std::unordered_map<std::wstring, Bucket>& map, const std::wstring& key, VkSIPBinding* binding);
  static void AppendContacts(const VkSIPBindingList& list, std::vector<sipstack::NameAddr>& contacts);
  void TraceFound(const char* name, const std::wstring& aor, VkSIPBinding* binding, bool lowerSipUserId);
  bool Send503Overload(const sipstack::SipMessage& request, const std::wstring& aor);
  // A REGISTER of a user who must authenticate is challenged, or its answer checked, and one of a
  // user the gatekeeper does not know or will not let in is refused, without any state: Proceed with
  // the entity set when the answer was right (or with none when the user need not authenticate),
  // Answered when a response went out instead.
  enum class Gate { Proceed, Answered, Failed };
  Gate AuthenticateStatelessly(const sipstack::SipMessage& request, int32_t& entityType, int32_t& entityId);
  // A REGISTER of a name that may not log in: challenged, and its answers refused, as those of a
  // known name with a wrong password.
  Gate RefuseAsWrongPassword(const sipstack::SipMessage& request, const std::wstring& userId);
  std::optional<bool> AdmitNewBinding(sipstack::SipMessage& request, bool isRegister, const std::wstring& aor,
                                      const Tools::SIpAddress& address, int32_t& checkedType, int32_t& checkedId,
                                      Tools::SRef<VkSIPBinding>& binding);

  VkSIPEndpoint* endpoint;
  // By address of record in lower case; in insertion order within one key. One reference each.
  std::unordered_map<std::wstring, Bucket> bindings;
  size_t bindingCount = 0;  // of all buckets of `bindings`, kept with them under `lock`
  // Indexes over the same bindings, without references of their own.
  std::unordered_map<std::wstring, Bucket> byUserId;
  std::unordered_map<int64_t, Bucket> byInternalId;
  Tools::SMutex lock;
  VkSIPNonceStore nonces;
  VkSIPAuthGuard authGuard;
  // REGISTER events on their way from the receive thread to their bindings.
  VkSIPBindingRelay relay;
};

}  // namespace VkSIP
