// What the script server's tests and benchmark stand on: a script host that logs every
// confirmation it gets (and can answer "object missing"), a script manager that makes such hosts,
// and a call hub around a real script server whose hub side is all fields the test sets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FakeGatekeeper.h"
#include "HubFixture.h"
#include "PBXControl/Events.h"
#include "PBXControl/PhoneCallHandler.h"
#include "PBXControl/ScriptServer.h"
#include "PBXControl/script/ScriptHostItf.h"
#include "PBXControl/script/ScriptManagerItf.h"
#include "ServiceFakes.h"
#include "velklib/EventLog.h"
#include "velklib/Utf8.h"

namespace ScriptTest {

inline std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }

// Every confirmation as "Name(arguments)", in order.
class FakeHost : public PBXCtl::SScriptHostItf {
public:
  PBXCtl::SScriptErr Initialize(int userId, const std::wstring&) override {
    initializedFor = userId;
    return initAnswer;
  }
  PBXCtl::SScriptErr StartScript() override { return startAnswer; }
  PBXCtl::SScriptErr Reserved() override { return 5; }
  PBXCtl::SScriptErr ConvertToCanonical(std::wstring&) override { return 1; }
  PBXCtl::SScriptErr DataFolder(std::wstring&) override { return 0; }
  void Delete(bool detach) override { log.push_back(detach ? "Delete(detach)" : "Delete()"); }
  void EndScript() override { log.push_back("EndScript()"); }
  PBXCtl::SScriptErr CallResultConf(int result) override { return Log("CallResultConf", std::to_string(result)); }
  PBXCtl::SScriptErr CallTerminateConf(int a0) override { return Log("CallTerminateConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallDisconnectConf(int a0) override { return Log("CallDisconnectConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallWaitForDiscConf(int a0) override { return Log("CallWaitForDiscConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallConnectToConf(const std::wstring& a0, int a1) override { return Log("CallConnectToConf", Narrow(a0) + "," + std::to_string(a1)); }
  PBXCtl::SScriptErr CallPlayMessageConf(int a0) override { return Log("CallPlayMessageConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallRecMessageConf(const std::wstring& a0, int a1) override { return Log("CallRecMessageConf", Narrow(a0) + "," + std::to_string(a1)); }
  PBXCtl::SScriptErr CallSendEMailConf(int a0) override { return Log("CallSendEMailConf", std::to_string(a0)); }
  PBXCtl::SScriptErr GetDtmfInputConf(const std::wstring& a0, int a1) override { return Log("GetDtmfInputConf", Narrow(a0) + "," + std::to_string(a1)); }
  PBXCtl::SScriptErr CallHoldConf(int a0) override { return Log("CallHoldConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallActivateConf(int a0) override { return Log("CallActivateConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallIsOnHoldConf(int a0) override { return Log("CallIsOnHoldConf", std::to_string(a0)); }
  PBXCtl::SScriptErr GetCallingNumConf(const std::wstring& a0) override { return Log("GetCallingNumConf", Narrow(a0)); }
  PBXCtl::SScriptErr GetCallingNameConf(const std::wstring& a0) override { return Log("GetCallingNameConf", Narrow(a0)); }
  PBXCtl::SScriptErr SetCallingNumConf() override { return Log("SetCallingNumConf", std::string()); }
  PBXCtl::SScriptErr SetPostDialingDigitsConf() override { return Log("SetPostDialingDigitsConf", std::string()); }
  PBXCtl::SScriptErr SetCallingNameConf() override { return Log("SetCallingNameConf", std::string()); }
  PBXCtl::SScriptErr SetCLIModeConf() override { return Log("SetCLIModeConf", std::string()); }
  PBXCtl::SScriptErr CallGetCalledNumConf(const std::wstring& a0) override { return Log("CallGetCalledNumConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallIsInternalConf(int a0) override { return Log("CallIsInternalConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallGLastRecMsgConf(const std::wstring& a0) override { return Log("CallGLastRecMsgConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallGLastRecMsgLenConf(int a0) override { return Log("CallGLastRecMsgLenConf", std::to_string(a0)); }
  PBXCtl::SScriptErr GetCallIdConf(int a0) override { return Log("GetCallIdConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallGetConnNumConf(const std::wstring& a0) override { return Log("CallGetConnNumConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallGetConnNameConf(const std::wstring& a0) override { return Log("CallGetConnNameConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallGetPCEConf(const PBXCtl::SPhoneCallInfo& a0) override { return Log("CallGetPCEConf", Print(a0)); }
  PBXCtl::SScriptErr CallSetPCEConf() override { return Log("CallSetPCEConf", std::string()); }
  PBXCtl::SScriptErr CallDelPCEConf(int a0) override { return Log("CallDelPCEConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallIsOrigDiscConf(int a0) override { return Log("CallIsOrigDiscConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallGetDialedNumConf(const std::wstring& a0) override { return Log("CallGetDialedNumConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallPostDialDigitsConf(const std::wstring& a0) override { return Log("CallPostDialDigitsConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallGetDeflAdrConf(const std::wstring& a0) override { return Log("CallGetDeflAdrConf", Narrow(a0)); }
  PBXCtl::SScriptErr GetPrevScriptsConf(const std::vector<PBXCtl::SScriptInfo>& a0) override { return Log("GetPrevScriptsConf", std::to_string(a0.size())); }
  PBXCtl::SScriptErr CallGetCallingDTConf(const std::wstring& a0) override { return Log("CallGetCallingDTConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallGetCallTypeConf(const std::wstring& a0) override { return Log("CallGetCallTypeConf", Narrow(a0)); }
  PBXCtl::SScriptErr CallSetCallTypeConf(int a0) override { return Log("CallSetCallTypeConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CallGetCallingDNConf(const std::wstring& a0) override { return Log("CallGetCallingDNConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserIsLoggedInConf(bool a0) override { return Log("UserIsLoggedInConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserIsBusyConf(bool a0) override { return Log("UserIsBusyConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr IsMatchingSitConf(int a0) override { return Log("IsMatchingSitConf", std::to_string(a0)); }
  PBXCtl::SScriptErr UncondRedirConf(bool a0) override { return Log("UncondRedirConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UncondRedirNumConf(const std::wstring& a0) override { return Log("UncondRedirNumConf", Narrow(a0)); }
  PBXCtl::SScriptErr BusyRedirConf(bool a0) override { return Log("BusyRedirConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr BusyRedirNumConf(const std::wstring& a0) override { return Log("BusyRedirNumConf", Narrow(a0)); }
  PBXCtl::SScriptErr DelayedRedirectConf(bool a0) override { return Log("DelayedRedirectConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr DelayedRedirNumConf(const std::wstring& a0) override { return Log("DelayedRedirNumConf", Narrow(a0)); }
  PBXCtl::SScriptErr DelayedRedirTOConf(int a0) override { return Log("DelayedRedirTOConf", std::to_string(a0)); }
  PBXCtl::SScriptErr VMailWelcomeMsgConf(const std::wstring& a0) override { return Log("VMailWelcomeMsgConf", Narrow(a0)); }
  PBXCtl::SScriptErr VMailRecordingConf(bool a0) override { return Log("VMailRecordingConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr VoicemailRecTOConf(int a0) override { return Log("VoicemailRecTOConf", std::to_string(a0)); }
  PBXCtl::SScriptErr VMailEMailAddrConf(const std::wstring& a0) override { return Log("VMailEMailAddrConf", Narrow(a0)); }
  PBXCtl::SScriptErr NumOfNewVMailsConf(int a0) override { return Log("NumOfNewVMailsConf", std::to_string(a0)); }
  PBXCtl::SScriptErr UserPinConf(const std::wstring& a0) override { return Log("UserPinConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserDataFolderConf(const std::wstring& a0) override { return Log("UserDataFolderConf", Narrow(a0)); }
  PBXCtl::SScriptErr SetUncondRedirConf(bool a0) override { return Log("SetUncondRedirConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetUncRedirNumConf(bool a0) override { return Log("SetUncRedirNumConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetBusyRedirConf(bool a0) override { return Log("SetBusyRedirConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetBusyRedirNumConf(bool a0) override { return Log("SetBusyRedirNumConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetDelayedRedirConf(bool a0) override { return Log("SetDelayedRedirConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetDelayedRedirNumConf(bool a0) override { return Log("SetDelayedRedirNumConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetDelayedRedTOConf(bool a0) override { return Log("SetDelayedRedTOConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetVMailWelcMsgConf(bool a0) override { return Log("SetVMailWelcMsgConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetVMailRecConf(bool a0) override { return Log("SetVMailRecConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetVMailRecTOConf(bool a0) override { return Log("SetVMailRecTOConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetVMailEMailConf(bool a0) override { return Log("SetVMailEMailConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetNumOfNewVMailsConf(bool a0) override { return Log("SetNumOfNewVMailsConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr SetUserSetPinConf(bool a0) override { return Log("SetUserSetPinConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr IsConfUserConf(bool a0) override { return Log("IsConfUserConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr GetUNByVanityNumConf(const std::vector<int>& a0) override { return Log("GetUNByVanityNumConf", Join(a0)); }
  PBXCtl::SScriptErr UserGetUsrIDConf(int a0) override { return Log("UserGetUsrIDConf", std::to_string(a0)); }
  PBXCtl::SScriptErr UserGetNameConf(const std::wstring& a0) override { return Log("UserGetNameConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserGetUTCBiasConf(int a0) override { return Log("UserGetUTCBiasConf", std::to_string(a0)); }
  PBXCtl::SScriptErr IsUserOrGrpBusyConf(int a0) override { return Log("IsUserOrGrpBusyConf", std::to_string(a0)); }
  PBXCtl::SScriptErr SendEmailExConf(int a0) override { return Log("SendEmailExConf", std::to_string(a0)); }
  PBXCtl::SScriptErr CompareNumConf(int a0) override { return Log("CompareNumConf", std::to_string(a0)); }
  PBXCtl::SScriptErr UserGetRIEnabledConf(bool a0) override { return Log("UserGetRIEnabledConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserSetRIEnabledConf(bool a0) override { return Log("UserSetRIEnabledConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIServernameConf(const std::wstring& a0) override { return Log("UserGetRIServernameConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetRIServernameConf(bool a0) override { return Log("UserSetRIServernameConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIUsernameConf(const std::wstring& a0) override { return Log("UserGetRIUsernameConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetRIUsernameConf(bool a0) override { return Log("UserSetRIUsernameConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIPasswordConf(const std::wstring& a0) override { return Log("UserGetRIPasswordConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetRIPasswordConf(bool a0) override { return Log("UserSetRIPasswordConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIFolderConf(const std::wstring& a0) override { return Log("UserGetRIFolderConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetRIFolderConf(bool a0) override { return Log("UserSetRIFolderConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIUseSSLConf(bool a0) override { return Log("UserGetRIUseSSLConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserSetRIUseSSLConf(bool a0) override { return Log("UserSetRIUseSSLConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIUsePINConf(bool a0) override { return Log("UserGetRIUsePINConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserSetRIUsePINConf(bool a0) override { return Log("UserSetRIUsePINConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIPINConf(const std::wstring& a0) override { return Log("UserGetRIPINConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetRIPINConf(bool a0) override { return Log("UserSetRIPINConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetRIUseFromAddrConf(bool a0) override { return Log("UserGetRIUseFromAddrConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserSetRIUseFromAddrConf(bool a0) override { return Log("UserSetRIUseFromAddrConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetEnablePCallConf(bool a0) override { return Log("UserGetEnablePCallConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserSetEnablePCallConf(bool a0) override { return Log("UserSetEnablePCallConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetPCallNumbersConf(const std::wstring& a0) override { return Log("UserGetPCallNumbersConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetPCallNumbersConf(bool a0) override { return Log("UserSetPCallNumbersConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetMobilePhoneNumberConf(const std::wstring& a0) override { return Log("UserGetMobilePhoneNumberConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetMobilePhoneNumberConf(bool a0) override { return Log("UserSetMobilePhoneNumberConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetEnableMobileExtensionsConf(bool a0) override { return Log("UserGetEnableMobileExtensionsConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserSetEnableMobileExtensionsConf(bool a0) override { return Log("UserSetEnableMobileExtensionsConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UserGetMobileIdentificationNumbersConf(const std::wstring& a0) override { return Log("UserGetMobileIdentificationNumbersConf", Narrow(a0)); }
  PBXCtl::SScriptErr UserSetMobileIdentificationNumbersConf(bool a0) override { return Log("UserSetMobileIdentificationNumbersConf", std::string(a0 ? "true" : "false")); }
  PBXCtl::SScriptErr UploadFileConf(PBXCtl::SScriptErr a0) override { return Log("UploadFileConf", std::to_string(a0)); }

  // The last entry, or "" when nothing was confirmed.
  std::string Last() const { return log.empty() ? std::string() : log.back(); }

  std::vector<std::string> log;
  int initializedFor = 0;
  PBXCtl::SScriptErr initAnswer = 0, startAnswer = 0, confirmAnswer = 0;

private:
  PBXCtl::SScriptErr Log(const char* name, const std::string& args) {
    log.push_back(std::string(name) + "(" + args + ")");
    return confirmAnswer;
  }
  static std::string Print(const PBXCtl::SPhoneCallInfo& info) {
    return std::to_string(info.id) + "," + Narrow(info.number) + "," + std::to_string(info.state) + "," +
           std::to_string(info.cbState) + "," + Narrow(info.name);
  }
  static std::string Join(const std::vector<int>& ids) {
    std::string s;
    for (int id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
    return s;
  }
};

// Makes the hosts (one reference for the script server, one kept here so the test can read them).
class FakeManager : public PBXCtl::SScriptManagerItf {
public:
  FakeManager() { PBXCtl::SetScriptManager(this); }
  ~FakeManager() override {
    PBXCtl::SetScriptManager(nullptr);
    for (FakeHost* h : hosts) h->DecRef(__FILE__, __LINE__);
  }
  int Initialize(const std::wstring&, int) override { return 0; }
  PBXCtl::SScriptHostItf* CreateScriptHost(PBXCtl::SScriptServerItf*, unsigned long) override {
    if (refuse) return nullptr;
    auto* host = new FakeHost();
    host->initAnswer = nextInit;
    host->IncRef(__FILE__, __LINE__);
    host->IncRef(__FILE__, __LINE__);
    hosts.push_back(host);
    return host;
  }
  int HasMailbox(const std::wstring&, std::wstring&, std::wstring&) override { return 0; }

  FakeHost& Host(size_t i = 0) { return *hosts.at(i); }
  FakeHost& Last() { return *hosts.back(); }
  std::vector<FakeHost*> hosts;
  bool refuse = false;
  PBXCtl::SScriptErr nextInit = 0;
};

// A device that writes numbers in canonical form with the prefix +4923 (its own rule for kind 1 and 2).
class ConvertingDevice : public TclTest::FakeDevice {
public:
  using FakeDevice::FakeDevice;
  int ConvertNumber(VkTCL::SAddressParams& out, const VkTCL::SAddressParams& in, int, const std::wstring&,
                    unsigned long) override {
    if (!convert || in.GetAddress().empty() || in.GetAddress()[0] == L'+') return 1;
    out = in;
    out.SetAddress(L"+4923" + in.GetAddress());
    return 0;
  }
  bool convert = true;
};

// A hub whose script server is real; its hub side is plain fields.
class FakeCallHub : public PBXCtl::SScriptServer, public PBXCtl::SScriptCallHubItf {
public:
  FakeCallHub() {
    auto* m = new Tools::SRefMutex(this, __FILE__, __LINE__);
    lock.SetRefMutex(m, __FILE__, __LINE__);
    VK_DECREF(m);
    dial = gk.CreateResolveAddrParams(1, nullptr, __FILE__, __LINE__);
    current = gk.CreateResolveAddrParams(1, nullptr, __FILE__, __LINE__);
  }
  ~FakeCallHub() override {
    VK_DECREF(dial);
    VK_DECREF(current);
  }

  int IncRef(const char*, int) override { return ++refs; }
  int DecRef(const char*, int) override { return --refs; }

  // ---- test controls ----
  void ForceState(int s) { state = s; }
  // The hub shares the call mutex of a leg, as a real hub does with its legs.
  void ShareMutexOf(VkTCL::STclCall* leg) { lock.SetRefMutex(leg->PeekRefMutex(), __FILE__, __LINE__); }
  bool HasHub() const { return callHub != nullptr; }
  // The events queued to the machine, by id.
  std::vector<int> QueuedIds() const {
    std::vector<int> ids;
    for (auto& e : queued) ids.push_back(e->GetId());
    return ids;
  }
  template <class E>
  E& QueuedAs(size_t i) {
    return dynamic_cast<E&>(*queued.at(i));
  }
  // Starts a script of `user` (the manager makes its host).
  int Start(int user = 5, const std::wstring& name = L"bob") { return StartScript(user, name, L"202", L"+4989202"); }

  // ---- hub side ----
  VkTCL::STclCall* ScrOriginatingLeg() override { return orig; }
  VkTCL::STclCall* ScrDestinationLeg() override { return dest; }
  VkTCL::STclCall* ScrVoiceCallLeg() override {
    if (voice) voice->IncRef(__FILE__, __LINE__);
    return voice;
  }
  VkTCL::STclCall* ScrHoldMusicConsumer() override { return consumer; }
  bool ScrHasMachine() override { return hasMachine; }
  int ScrMachineState() override { return hasMachine ? machineState : -1; }
  bool ScrOriginatorDisconnected() override { return originatorGone; }
  bool ScrQueueEvent(PBXCtl::SPBXCtlEvt* event) override {
    if (!hasMachine || !queueAccepts) {
      delete event;
      return false;
    }
    queued.emplace_back(event);
    return true;
  }
  void ScrMachineIncRef() override { ++machineRefs; }
  void ScrMachineDecRef() override { --machineRefs; }
  void ScrSetAlerting() override { alerting = true; }
  int ScrStartDTMFDetection() override {
    ++detectionStarts;
    return 0;
  }
  void ScrStopDTMFDetection() override { ++detectionStops; }
  int ScrUserId() override { return userId; }
  VkTCL::SDevice* ScrDevice() override { return scriptDevice; }
  VkTCL::SDevice* ScrFirstResolvedDevice() override { return resolvedDevice; }
  VkTCL::SResolveAddressParams* ScrDialTimeRecord() override { return withDialRecord ? dial : nullptr; }
  VkTCL::SResolveAddressParams* ScrCurrentRecord() override { return current; }
  void ScrSetCLIMode(int mode) override { cliMode = mode; }
  int ScrCallType() override { return callType; }
  void ScrSetCallType(int type) override { callType = type; }
  std::wstring ScrDeflectionAddress() override { return deflection; }
  bool ScrSuppressInternalNumbers() override { return suppressNumbers; }
  bool ScrSuppressNames() override { return suppressNames; }
  bool ScrFindCDR(bool skipTransfer, PBXCtl::SScriptCDRView& out) override {
    if (!hasCdr || (skipTransfer && cdr.state == 3)) return false;
    out = cdr;
    return true;
  }
  uint32_t ScrCDRCallId() override { return cdrCallId; }
  void ScrSetCDROrigName(const std::wstring& name) override { cdr.origName = name; }
  PBXCtl::SPBXPhoneCall* ScrPhoneCall(int user) override { return user == phoneCallUser ? phoneCall : nullptr; }
  int ScrUpdatePhoneCall(int user, const VkTCL::SAddressParams& address, bool nameOnly) override {
    if (phoneCall && user == phoneCallUser) {
      if (!nameOnly && !address.GetAddress().empty()) phoneCall->callingNumber = address.GetAddress();
      if (!address.GetName().empty()) phoneCall->callingName = address.GetName();
    }
    return 0;
  }
  void ScrDelPhoneCalls(int user) override {
    if (user == phoneCallUser) phoneCallUser = -1;
  }
  void ScrInfoMessage(VkTCL::SBaseInfoMessage* message) override { infoMessages.push_back(Narrow(message->Print())); }
  bool ScrSendEMail(const PBXCtl::SScriptMail& mail) override {
    mails.push_back(mail);
    return mailAccepted;
  }

  PbxTest::FakeGatekeeper gk;
  VkTCL::STclCall* orig = nullptr;
  VkTCL::STclCall* dest = nullptr;
  VkTCL::STclCall* voice = nullptr;
  VkTCL::STclCall* consumer = nullptr;
  bool hasMachine = true, queueAccepts = true, originatorGone = false, alerting = false;
  int machineState = 35, machineRefs = 0, detectionStarts = 0, detectionStops = 0;
  int userId = 5, cliMode = 1, callType = 0;
  VkTCL::SDevice* scriptDevice = nullptr;
  VkTCL::SDevice* resolvedDevice = nullptr;
  bool withDialRecord = true;
  VkTCL::SResolveAddressParams* dial = nullptr;
  VkTCL::SResolveAddressParams* current = nullptr;
  std::wstring deflection;
  bool suppressNumbers = false, suppressNames = false;
  bool hasCdr = false;
  PBXCtl::SScriptCDRView cdr;
  uint32_t cdrCallId = 0;
  PBXCtl::SPBXPhoneCall* phoneCall = nullptr;
  int phoneCallUser = 5;
  std::vector<std::string> infoMessages;
  std::vector<PBXCtl::SScriptMail> mails;
  bool mailAccepted = true;
  std::vector<std::unique_ptr<PBXCtl::SPBXCtlEvt>> queued;
  int refs = 1;

protected:
  PBXCtl::SScriptCallHubItf* OwnCallHub() override { return this; }
  Tools::SRefMutexStore* ScriptLockStore() override { return &lock; }
  unsigned long ScriptTraceId() const override { return 4711; }
  PBXCtl::SPBXCtlHub* ScriptHub() override { return nullptr; }

private:
  Tools::SRefMutexStore lock;
};

// Collects the event-log records written while it lives.
class EventLogCapture {
public:
  EventLogCapture() {
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) { records.push_back(r); });
  }
  ~EventLogCapture() { Tools::SetEventLogSink(Tools::SEventLogSink()); }
  std::vector<Tools::SEventLogRecord> records;
};

}  // namespace ScriptTest
