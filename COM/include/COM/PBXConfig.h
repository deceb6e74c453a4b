// The configuration objects of routing scripts and tools: PBXConfig reads the default location's
// prefixes, the number for undeliverable calls and the voicemail sender, finds users by number or by
// mobile identification number and hands out the server's counters; each user found is a
// PBXConfigUser that shows what its finder may see. A routing script never gets the administrators'
// view, though it runs inside the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "COM/ComMethod.h"
#include "COM/ServerStatus.h"
#include "cds/ConfigStore.h"
#include "com/DispatchTable.h"
#include "com/Variant.h"

struct IPBXConfig : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5546C-4C00-11D3-80BC-00105A653379}");
};
struct IPBXConfigUser : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5546D-4C00-11D3-80BC-00105A653379}");
};
struct IPBXConfigStatus : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5548E-4C00-11D3-80BC-00105A653379}");
};

// IPBXConfigUser::State: the gatekeeper's user status as the observer may see it.
enum UserState : int32_t {
  UserStateUnavailable = 0,
  UserStateLoggedOff = 1,
  UserStateLoggedOn = 2,
  UserStateSpeakingExternal = 3,
  UserStateAlerting = 4,
  UserStateSpeakingInternal = 5,
};

class SPBXConfig : public Com::SDispatchObject<SPBXConfig, IPBXConfig, false>,
                   public SAccessCheck,
                   public STraceCOMError {
public:
  SPBXConfig();
  ~SPBXConfig() override;
  static const Com::SInterfaceInfo& DispatchInfo();

  HRESULT get_CountryCode(BSTR* out);
  HRESULT get_AreaCode(BSTR* out);
  HRESULT get_PublicAccessPrefix(BSTR* out);
  HRESULT get_LongDistanceCallPrefix(BSTR* out);
  HRESULT get_InternationalCallPrefix(BSTR* out);
  HRESULT get_NumberRangeStart(BSTR* out);
  HRESULT get_NumberRangeEnd(BSTR* out);
  HRESULT get_NonDeliverableCallsNumber(BSTR* out);
  HRESULT get_VoicemailFromAddress(BSTR* out);
  // Binds the routing script's user (its PBXUser object); pResult is never written.
  HRESULT Initialize(IDispatch* scriptUser, int32_t* result);
  HRESULT GetUserByAddress(BSTR number, IDispatch** users);
  HRESULT get_Status(IDispatch** status);
  HRESULT GetUserByMobileIdentificationNumber(BSTR min, VARIANT* user);

  // An administrator that is not a routing script.
  bool CheckAccess();
  uint32_t ScriptUserId() const { return m_ScriptUserID; }

private:
  uint32_t m_ScriptUserID = 0;
};

class SPBXConfigUser : public Com::SDispatchObject<SPBXConfigUser, IPBXConfigUser, false>,
                       public SAccessCheck,
                       public STraceCOMError {
public:
  SPBXConfigUser();
  ~SPBXConfigUser() override;
  static const Com::SInterfaceInfo& DispatchInfo();

  HRESULT get_UserId(int32_t* out);
  HRESULT get_Name(BSTR* out);
  HRESULT get_EMailAddress(BSTR* out);
  HRESULT get_State(int32_t* out);
  HRESULT get_DataFolder(BSTR* out);
  HRESULT get_Numbers(VARIANT* out);
  HRESULT get_NumberOfNewVoicemails(int32_t* out);
  HRESULT put_NumberOfNewVoicemails(int32_t value);
  HRESULT get_MobilePhoneNumber(BSTR* out);
  HRESULT get_EnableMobileExtensions(int32_t* out);
  HRESULT get_MobileIdentificationNumbers(VARIANT* out);

  SConfigStore::STarvoServer::CMUserEntry m_UserEntry;
  bool m_bPrivileged = false;
  uint32_t m_ScriptUserID = 0;

private:
  std::wstring m_DataFolder;
};

class SPBXConfigStatus : public Com::SDispatchObject<SPBXConfigStatus, IPBXConfigStatus, false>,
                         public SAccessCheck,
                         public STraceCOMError {
public:
  SPBXConfigStatus();
  ~SPBXConfigStatus() override;
  static const Com::SInterfaceInfo& DispatchInfo();
  // Opens the server object's status interface for the caller on whose thread it runs: a client that
  // is not an administrator is refused there.
  HRESULT FinalConstruct();

  HRESULT get_LoggedInDevicesCOM(int32_t* out);
  HRESULT get_LoggedInDevicesPhone(int32_t* out);
  HRESULT get_LoggedInDevicesH323(int32_t* out);
  HRESULT get_LoggedInDevicesConferenceMgr(int32_t* out);
  HRESULT get_LoggedInDevicesSIP(int32_t* out);
  HRESULT get_ActiveInternalCalls(int32_t* out);
  HRESULT get_ActiveExternalCalls(int32_t* out);
  HRESULT get_MaxLoggedInDevicesCOM(int32_t* out);
  HRESULT get_MaxLoggedInDevicesPhone(int32_t* out);
  HRESULT get_MaxLoggedInDevicesH323(int32_t* out);
  HRESULT get_MaxLoggedInDevicesConferenceMgr(int32_t* out);
  HRESULT get_MaxLoggedInDevicesSIP(int32_t* out);
  HRESULT get_MaxActiveInternalCalls(int32_t* out);
  HRESULT get_MaxActiveExternalCalls(int32_t* out);
  HRESULT get_LoggedInUsers(int32_t* out);
  HRESULT get_MaxLoggedInUsers(int32_t* out);

private:
  HRESULT LoginWord(const char* name, int word, int32_t* out);
  HRESULT CallCounter(const char* name, int index, int32_t* out);

  Com::SComPtr<IUnknown> m_spPBX;
  Com::SComPtr<IUnknown> m_spStatus;
};

namespace AdminCom {
inline constexpr CLSID ClsidPBXConfig = Com::GuidLiteral("{F8E5546F-4C00-11D3-80BC-00105A653379}");
inline constexpr CLSID ClsidPBXConfigUser = Com::GuidLiteral("{F8E55470-4C00-11D3-80BC-00105A653379}");
inline constexpr CLSID ClsidPBXConfigStatus = Com::GuidLiteral("{F8E5548F-4C00-11D3-80BC-00105A653379}");
// The class object's creator of PBXConfig.
HRESULT CreatePBXConfig(IUnknown* outer, REFIID iid, void** out);
// A new status object for the calling thread's caller; its creation's HRESULT.
HRESULT CreatePBXConfigStatus(REFIID iid, void** out);
}  // namespace AdminCom
