// Helpers of the SIP call tests: virtual time (timers and pool items run only when told), an endpoint
// that records what its legs send instead of putting it on the wire, a scripted control side (a
// PBX endpoint whose hubs record every request of their legs), devices, users and their bindings,
// and builders of the SIP messages a phone would send.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "SipTestSupport.h"
#include "TclFakes.h"
#include "ThreadTestSupport.h"
#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPCall.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Config.h"
#include "VkTCL/Device.h"
#include "VkTCL/Endpoint.h"
#include "VkTCL/InfoMessage.h"
#include "VkTCL/TclCall.h"
#include "VkTCL/TclCallHub.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"
#include "velklib/Trace.h"

namespace VkSIP {
// The tests' window onto a leg's members.
struct VkSIPCallProbe {
  static uint32_t SessionExpires(VkSIPCall& c) { return c.sessionExpires; }
  static uint32_t MinSE(VkSIPCall& c) { return c.minSE; }
  static bool LocalRefresher(VkSIPCall& c) { return c.localRefresher; }
  static bool RefreshWithUpdate(VkSIPCall& c) { return c.refreshWithUpdate; }
  static bool T38Simulation(VkSIPCall& c) { return c.t38Simulation; }
  static void SetT38Simulation(VkSIPCall& c, bool value) { c.t38Simulation = value; }
  static void SetLastTclMedia(VkSIPCall& c, const VkTCL::SMediaChannelInfoList& list) {
    c.LastVkTCLMediaChannelInfoList = list;
  }
  static const VkTCL::SAddressParams& CalledAddress(VkSIPCall& c) { return c.calledAddress; }
  static const VkTCL::SMediaChannelInfo& Chosen(VkSIPCall& c) { return c.ChosenSIPMI; }
  static std::vector<uint32_t> InviteCSeqs(VkSIPCall& c) {
    std::vector<uint32_t> numbers;
    for (auto& [n, m] : c.inviteList) numbers.push_back(n);
    return numbers;
  }
  static void SetDialogConfirmed(VkSIPCall& c, bool value) { c.dialogConfirmed = value; }
  static bool AddInvite(VkSIPCall& c, const sipstack::SipMessage& m) { return c.AddInvite(m); }
  static bool EraseInvite(VkSIPCall& c, uint32_t n) { return c.EraseInvite(n); }
  static bool CancelOnlyPrevInvites(VkSIPCall& c) { return c.CancelOnlyPrevInvites(); }
  static bool CancelInvWithDiffCSeq(VkSIPCall& c, uint32_t n) { return c.CancelInvWithDiffCSeq(n); }
  static bool CancelAllInvites(VkSIPCall& c) { return c.CancelAllInvites(); }
  static bool Send484ToLastInvite(VkSIPCall& c) { return c.Send484ToLastInvite(); }
  static const sipstack::SipMessage* LastInvite(VkSIPCall& c) { return c.GetLastInvite(); }
  static std::unique_ptr<sipstack::SipMessage> MakeRequest(VkSIPCall& c, sipstack::MethodTypes m) {
    return c.MakeRequest(m);
  }
  static int IncrCSeq(VkSIPCall& c) { return c.IncrAndGetLocalCSeq(); }
  static void SetLocalCSeq(VkSIPCall& c, int32_t v) { c.localCSeq = v; }
  static bool SendAck(VkSIPCall& c, uint32_t n) { return c.SendAck(n); }
  static bool SendResponse(VkSIPCall& c, const sipstack::SipMessage& r, int code) { return c.SendSipResponse(r, code, ""); }
  static void SetDialog(VkSIPCall& c, const std::string& to, const std::string& from, const std::string& target,
                        const std::string& localTag, const std::string& remoteTag) {
    c.toAddress = sipstack::NameAddr(to);
    c.fromAddress = sipstack::NameAddr(from);
    c.remoteTarget = sipstack::NameAddr(target);
    c.localTag = localTag;
    c.remoteTag = remoteTag;
  }
  static void SetRouteSet(VkSIPCall& c, const std::vector<std::string>& routes) {
    c.routeSet.clear();
    for (const auto& r : routes) c.routeSet.push_back(sipstack::NameAddr(r));
  }
  static bool SetMyOwnAddress(VkSIPCall& c, const VkTCL::SAddressParams& a) { return c.SetMyOwnAddress(a); }
  static void GetAddressFromRequest(VkSIPCall& c, const sipstack::SipMessage& m, VkTCL::SAddressParams& a) {
    c.GetAddressFromRequest(m, a);
  }
  static void MapDisc(VkSIPCall& c, VkTCL::CallResult r, int& s) { c.MapDiscCause2SipResp(r, s); }
  static void MapResp(VkSIPCall& c, int s, VkTCL::CallResult& r) { c.MapSipResp2DiscCause(s, r); }
  static void Identify(VkSIPCall& c, const sipstack::SipMessage& m) { c.IdentifySipDevices(m); }
  static int DeviceKind(VkSIPCall& c) { return c.sipDeviceKind; }
  static void SetCalledAddress(VkSIPCall& c, const VkTCL::SAddressParams& a) { c.calledAddress = a; }
  static void SetCallType(VkSIPCall& c, int t) { c.callType = t; }
  static bool SendInvite(VkSIPCall& c, const VkTCL::SMediaChannelInfoList& l) { return c.SendInvite(l, 0, false); }
  static unsigned CurrentState(VkSIPCall& c) { return c.GetCurrentState(); }
  // The state, dialling and session timers armed at once.
  static void StartTimers(VkSIPCall& c, int64_t state, int64_t dialing, int64_t session) {
    c.StartTimer(c.fsmTimer, state);
    c.StartTimer(c.dialingTimer, dialing);
    c.StartTimer(c.sessionTimer, session);
  }
};
}  // namespace VkSIP

namespace calltest {

using VkSIP::VkSIPCall;
using VkSIP::VkSIPCallProbe;

using siptest::ClearOptions;
using siptest::Process;
using siptest::SetNumber;
using siptest::SetText;

// The process object with virtual time and manual pool dispatch and a pool of the legs' own,
// tracing into a capture.
class Environment : public siptest::ManualEnvironment {
public:
  void SetUp() override {
    SetNumber("IdleWorkerThreadTimeout", 0);
    siptest::ManualEnvironment::SetUp();
    pool = new Tools::SThreadPool(1, 3);
    // The state machine's own lines (transitions, "No transition") go to the base library's module.
    Tools::TraceSetModuleLevel(Tools::TraceInfo, Tools::TraceRegisterModule("VelkLib   ", Tools::TraceError));
  }
  void TearDown() override {
    delete pool;
    pool = nullptr;
    siptest::ManualEnvironment::TearDown();
  }

private:
  Tools::SThreadPool* pool = nullptr;
};

using siptest::Trace;

// Runs queued pool items and due timers until nothing is left.
inline void RunUntilIdle() { ThreadTest::RunUntilIdle(*Process()); }

inline uint32_t Now() { return ThreadTest::ManualTicks::Read(); }

// Moves the virtual clock by `ms`, stopping at every timer expiry on the way.
inline void Advance(uint32_t ms) {
  RunUntilIdle();
  while (ms > 0) {
    Tools::STimeInterval next;
    Process()->GetTimerList().Process(next);
    const int64_t wait = std::max<int64_t>(1, next.GetMilliseconds());
    const uint32_t step = static_cast<uint32_t>(std::min<int64_t>(ms, wait));
    ThreadTest::ManualTicks::Advance(step);
    ms -= step;
    RunUntilIdle();
  }
}

// ---- the control side ------------------------------------------------------------------------------

// A registered device whose endpoint data (the binding) the leg reads.
class FakeDevice : public TclTest::FakeDevice {
public:
  explicit FakeDevice(int type = VkTCL::DeviceType::SIPClient,
                      Tools::SIpAddress ip = Tools::SIpAddress(192, 0, 2, 10, 5062), int userId = 7)
      : TclTest::FakeDevice(type, ip) {
    entityType_ = VkTCL::EntityType::Client;
    entityId_ = userId;
  }
  void* GetEndpointData() const override { return context; }
  void SetEndpointData(void* data) override { context = data; }
  void* context = nullptr;
};

class FakeEntityConfig : public VkTCL::SEntityConfig {
public:
  const std::vector<std::wstring>& GetInternalNumbers() const override { return numbers; }
  bool GetCodecT38() const override { return t38; }
  const std::wstring& GetSIPUsername() const override { return sipUser; }
  const std::wstring& GetSIPPassword() const override { return sipPassword; }
  bool GetSIPSettings(VkTCL::SSIPSettings& out) const override {
    if (!hasSettings) return false;
    out = settings;
    return true;
  }
  std::vector<std::wstring> numbers{L"200"};
  bool t38 = false;
  std::wstring sipUser, sipPassword;
  bool hasSettings = false;
  VkTCL::SSIPSettings settings;
};

class FakeConfigManager : public VkTCL::SConfigManager {
public:
  int GetSIPRealm(std::wstring& out) override {
    out = realm;
    return 0;
  }
  int GetEntityConfig(int, int entityId, VkTCL::SEntityConfig** out) override {
    if (!config || entityId == 0) return 2;
    VK_INCREF(config);
    *out = config;
    return 0;
  }
  std::wstring realm = L"pbx.example";
  FakeEntityConfig* config = nullptr;
};

// A hub that records every request of its legs as one line and answers as it is told.
class FakeHub : public VkTCL::STclCallHub {
public:
  explicit FakeHub(VkTCL::STclCall* first) : STclCallHub(first) {}

  void Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex);
    log.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }
  static std::string Text(const VkTCL::SAddressParams* a) {
    return a ? Tools::ToNarrowString(a->GetAddress()) + (a->GetComplete() ? "!" : "") : "-";
  }

  int OnDial(VkTCL::STclCall*, VkTCL::SAddressParams* number) override {
    Log("Dial " + Text(number));
    return dialAnswer;
  }
  int OnDirectCall(VkTCL::STclCall*) override {
    Log("DirectCall");
    return 0;
  }
  int OnSupprRedialLE(VkTCL::STclCall*, int a) override {
    Log("SupprRedial " + std::to_string(a));
    return 0;
  }
  int OnCallProceeding(VkTCL::STclCall*, VkTCL::SAddressParams* a) override {
    Log("CallProceeding " + Text(a));
    return 0;
  }
  int OnAlerting(VkTCL::STclCall*, int type, VkTCL::SAddressParams* a, bool redirected, int serverCallId) override {
    Log("AlertingLineMgr " + std::to_string(type) + " " + Text(a) + " " + std::to_string(redirected) + " " +
        std::to_string(serverCallId));
    return alertingAnswer;
  }
  int OnAlerting(VkTCL::STclCall*, VkTCL::SAddressParams* a, int type, int entityId, VkTCL::EntityType) override {
    Log("Alerting " + Text(a) + " " + std::to_string(type) + " " + std::to_string(entityId));
    return alertingAnswer;
  }
  int OnConnect(VkTCL::STclCall*, VkTCL::SMediaChannelInfo* c, int a) override {
    Log("Connect " + Codec(c) + " " + std::to_string(a));
    return connectAnswer;
  }
  int OnConnect(VkTCL::STclCall*, VkTCL::SMediaChannelInfo* c) override {
    Log("Connect " + Codec(c));
    return connectAnswer;
  }
  int OnDisconnect(VkTCL::STclCall*, VkTCL::CallResult r, bool late, unsigned) override {
    Log(std::string("Disconnect ") + VkTCL::CallResultName(r) + (late ? " late" : ""));
    return 0;
  }
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList* list, bool) override {
    std::string codecs;
    for (size_t i = 0; list && i < list->Size(); ++i) codecs += (i ? "," : "") + Codec(&(*list)[i]);
    Log("MediaInfo " + codecs);
    return mediaInfoAnswer;
  }
  int OnTonesAvailable(VkTCL::STclCall*, Tools::SObject* info) override {
    Log("TonesAvailable " + Codec(dynamic_cast<VkTCL::SMediaChannelInfo*>(info)));
    return 0;
  }
  int OnBusyInfo(VkTCL::STclCall*, int a) override {
    Log("BusyInfo " + std::to_string(a));
    return 0;
  }
  int OnDeflect(VkTCL::STclCall*, VkTCL::SAddressParams* a) override {
    Log("Deflect " + Text(a));
    return deflectAnswer;
  }
  int OnSpareRequest(VkTCL::STclCall*, int, int) override {
    Log("ReplaceCall");
    return replaceAnswer;
  }
  int OnTransferInfo(VkTCL::STclCall*, VkTCL::STclCall*, VkTCL::SAddressParams* a) override {
    Log("TransferInfo " + Text(a));
    return 0;
  }
  int OnSetOwnAddress(VkTCL::STclCall*, VkTCL::SAddressParams* a) override {
    Log("OwnAddress " + Text(a) + (a && a->IsPresRestricted() ? " restricted" : ""));
    return 0;
  }
  int OnGetPeerAddress(VkTCL::STclCall*, VkTCL::SAddressParams& out) override {
    out = peer;
    return 0;
  }
  // The other leg's media; without a scripted list, as the hub finds it.
  int OnGetPeerMCIList(VkTCL::STclCall* call, VkTCL::SMediaChannelInfoList& out) override {
    if (peerMedia.Empty()) return STclCallHub::OnGetPeerMCIList(call, out);
    out = peerMedia;
    return 0;
  }
  int OnGetOrigEntity(VkTCL::STclCall*, int& type, int& id) override {
    type = 1;
    id = 11;
    return 0;
  }
  int OnGetDestEntity(VkTCL::STclCall*, int& type, int& id) override {
    type = 1;
    id = 12;
    return 0;
  }
  int OnGetRedirEntity(VkTCL::STclCall*, int& type, int& id) override {
    type = 1;
    id = 0;
    return 0;
  }

  int OnHold(VkTCL::STclCall*, int a, VkTCL::SMediaChannelInfoList* list) override {
    Log("Hold " + std::to_string(a) + " " + std::to_string(list ? list->Size() : 0));
    return holdAnswer;
  }
  int OnHold(VkTCL::STclCall*, int a) override {
    Log("Hold " + std::to_string(a));
    return holdAnswer;
  }
  int OnActivate(VkTCL::STclCall*, VkTCL::SMediaChannelInfo* c) override {
    Log("Activate " + Codec(c));
    return 0;
  }
  int OnTransfer(VkTCL::STclCall*, VkTCL::STclCall*, int) override {
    Log("Transfer");
    return transferAnswer;
  }
  int OnChargingInfo(VkTCL::STclCall*, const std::wstring& currency, unsigned amount, double multiplier) override {
    std::ostringstream s;
    s << "ChargingInfo " << Tools::ToNarrowString(currency) << " " << amount << " " << multiplier;
    Log(s.str());
    return 0;
  }
  int OnInfoMessage(VkTCL::STclCall*, VkTCL::SBaseInfoMessage* message) override;
  int OnCallbackRequest(VkTCL::STclCall*, int type) override {
    Log("CallbackRequest " + std::to_string(type));
    return 0;
  }
  int OnCallbackRequestDone(VkTCL::STclCall*, int type, int result) override {
    Log("CallbackRequestDone " + std::to_string(type) + " " + std::to_string(result));
    return 0;
  }

  static std::string Codec(const VkTCL::SMediaChannelInfo* c) {
    if (!c) return "-";
    std::ostringstream s;
    VkTCL::WriteCodecType(s, c->codec);
    return s.str();
  }

  std::mutex mutex;
  std::vector<std::string> log;
  int dialAnswer = 0, mediaInfoAnswer = 0, alertingAnswer = 0, connectAnswer = 0, deflectAnswer = 0;
  int replaceAnswer = 0, holdAnswer = 0, transferAnswer = 0;
  VkTCL::SAddressParams peer;
  VkTCL::SMediaChannelInfoList peerMedia;
};

inline int FakeHub::OnInfoMessage(VkTCL::STclCall*, VkTCL::SBaseInfoMessage* message) {
  auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(message);
  Log(dtmf ? "DTMF " + Tools::ToNarrowString(std::wstring(1, dtmf->GetTone())) + " " + std::to_string(dtmf->GetDuration())
           : std::string("InfoMessage"));
  return 0;
}

// The PBX's side: every incoming leg gets a control-side call and a hub of its own.
class FakeTclEndpoint : public VkTCL::STclEndpoint {
public:
  ~FakeTclEndpoint() override { Clear(); }
  int IncomingCall(VkTCL::SBaseCall* call) override {
    if (incomingAnswer != 0) return incomingAnswer;
    Attach(call);
    return 0;
  }
  int OnSpareRequest(VkTCL::SBaseCall*, const VkTCL::SLineMgrCallInfo& info) override {
    lineMgrCalls.push_back(Tools::ToNarrowString(info.calledNumber));
    return lineMgrAnswer;
  }
  // A control-side call and a hub for `call` (also used for outgoing legs).
  FakeHub* Attach(VkTCL::SBaseCall* call) {
    auto* leg = new VkTCL::STclCall(call, 0, 0);
    auto* hub = new FakeHub(leg);
    VK_INCREF(hub);
    hub->peer = peer;
    hubs.push_back(hub);
    return hub;
  }
  FakeHub* Last() { return hubs.empty() ? nullptr : hubs.back(); }
  void Clear() {
    for (FakeHub* hub : hubs) {
      hub->RemoveAllCalls();
      VK_DECREF(hub);
    }
    hubs.clear();
  }
  std::vector<FakeHub*> hubs;
  std::vector<std::string> lineMgrCalls;
  int incomingAnswer = 0;
  int lineMgrAnswer = 2;
  VkTCL::SAddressParams peer{L"100", true};
};

// The endpoint under test: initialised as a server without transports; what the legs send is kept.
class TestEndpoint : public VkSIP::VkSIPEndpoint {
public:
  TestEndpoint() {
    VkTCL::SBaseEndpoint::SInitialiseParam param;
    param.serviceType = 1;
    param.listenerPort = 0;
    Initialise(&param);
    Enable();
  }
  ~TestEndpoint() override {
    ClearCallsList();
    WaitForReceiverEnd();
  }
  bool SendSipMessage(const sipstack::SipMessage& message) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++sentCount;
    if (!keepSent) return sendOk;
    sent.emplace_back(message);
    sentAt.push_back(Now());
    return sendOk;
  }
  bool SendSipMessage(std::unique_ptr<sipstack::SipMessage> message) override {
    return message && SendSipMessage(*message);
  }
  bool SendKeptResponse(const sipstack::SipMessage& response) override { return SendSipMessage(response); }
  bool HasRegistrar() const override { return registrar; }
  VkTCL::SDevice* GetDevice(const sipstack::Uri&, const Tools::SIpAddress&, const sipstack::SipMessage&) override {
    if (!device) return nullptr;
    VK_INCREF(device);
    return device;
  }
  std::vector<sipstack::SipMessage> Take() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<sipstack::SipMessage> out;
    out.swap(sent);
    sentAt.clear();
    return out;
  }
  // Parses `text` as received and routes it as the receive thread does.
  // `valid` false: a message the stack would refuse, handed on to see the endpoint's own checks.
  // `admittedWhereRead`: it comes with its place at the door, as a new call let through where its
  // datagram was read.
  bool Receive(const std::string& text, bool valid = true, bool admittedWhereRead = false) {
    sipstack::SipMessage::ParseResult parsed = sipstack::SipMessage::make(text);
    EXPECT_EQ(parsed.valid, valid) << parsed.error << "\n" << text;
    if (!parsed.message) return false;
    if (admittedWhereRead) {
      std::string why;
      parsed.message->setAdmission(Tools::SAdmission::AdmitNewCall(why));
      EXPECT_TRUE(parsed.message->hasAdmission()) << why;
    }
    auto* holder = new VkSIP::VkSIPMessage(parsed.message.release());
    VK_INCREF(holder);
    sipstack::SipMessage* sip = holder->GetSipMessage();
    const bool result = sip->isRequest() ? FwrdReqToCall(holder, sip->method()) : FwrdResponseToCall(holder);
    VK_DECREF(holder);
    RunUntilIdle();
    return result;
  }

  std::mutex mutex;
  std::vector<sipstack::SipMessage> sent;
  std::vector<uint32_t> sentAt;
  bool sendOk = true;
  // Off: messages are only counted (the benchmark's legs send millions).
  bool keepSent = true;
  size_t sentCount = 0;
  bool registrar = false;
  VkTCL::SDevice* device = nullptr;
};

// Status code, or the method name of a request ("INVITE").
inline std::string Kind(const sipstack::SipMessage& m) {
  if (m.isResponse()) return std::to_string(m.header(sipstack::h_StatusLine).statusCode());
  return sipstack::getMethodName(m.header(sipstack::h_RequestLine).method());
}

inline std::vector<std::string> Kinds(const std::vector<sipstack::SipMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(Kind(m));
  return out;
}

inline std::string Header(const sipstack::SipMessage& m, const std::string& name) {
  const std::vector<sipstack::Data> values = m.rawValues(name);
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::string(values[i]);
  return out;
}

inline std::string Sdp(int port = 4000, const std::string& codecs = "0 8", const std::string& extra = "",
                       const std::string& address = "192.0.2.10") {
  std::string body = "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
                     std::to_string(port) + " RTP/AVP " + codecs + "\r\n";
  std::istringstream list(codecs);
  for (std::string pt; list >> pt;) {
    if (pt == "0") body += "a=rtpmap:0 PCMU/8000\r\n";
    if (pt == "8") body += "a=rtpmap:8 PCMA/8000\r\n";
    if (pt == "18") body += "a=rtpmap:18 G729/8000\r\n";
  }
  return body + extra;
}

// A request of a phone at 192.0.2.10:5062 towards the server.
struct Request {
  std::string method = "INVITE";
  std::string callId = "call-1@192.0.2.10";
  std::string fromTag = "ph1";
  std::string toUser = "201";
  std::string toHost = "pbx.example";
  std::string toParams = ";user=phone";
  std::string toTag;
  uint32_t cseq = 1;
  std::string cseqMethod;
  std::string branch;
  std::string extra;
  std::string body;
  std::string contentType = "application/sdp";
  bool withFrom = true, withTo = true, withContact = true;

  std::string Text() const {
    const std::string b = branch.empty() ? "z9hG4bK-" + method + "-" + std::to_string(cseq) : branch;
    const std::string user = toUser.empty() ? "" : toUser + "@";
    std::string t = method + " sip:" + user + "127.0.0.1 SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP 192.0.2.10:5062;branch=" + b + "\r\n";
    if (withFrom) t += "From: \"Alice\" <sip:100@192.0.2.10>;tag=" + fromTag + "\r\n";
    if (withTo)
      t += "To: <sip:" + user + toHost + toParams + ">" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    t += "Call-ID: " + callId + "\r\n";
    t += "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n";
    if (withContact) t += "Contact: <sip:100@192.0.2.10:5062>\r\n";
    t += "Max-Forwards: 70\r\n" + extra;
    if (!body.empty()) t += "Content-Type: " + contentType + "\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
  }
};

// A request of the leg's peer inside the leg's dialog.
inline Request PhoneRequest(VkSIPCall* leg, const std::string& method, uint32_t cseq, const std::string& extra = "",
                            const std::string& body = "") {
  Request r;
  r.method = method;
  r.cseq = cseq;
  r.callId = leg->GetCallId();
  r.fromTag = std::string(leg->GetRemoteTag());
  r.toTag = std::string(leg->GetLocalTag());
  r.extra = extra;
  r.body = body;
  return r;
}

// A response of the called device to a request the leg sent.
inline std::string ResponseTo(const sipstack::SipMessage& request, int code, const std::string& toTag = "callee",
                              const std::string& extra = "", const std::string& body = "") {
  std::string t = "SIP/2.0 " + std::to_string(code) + " " + std::string(sipstack::Helper::getResponseCodeReason(code)) + "\r\n";
  for (const auto& via : request.header(sipstack::h_Vias)) t += "Via: " + via.toData() + "\r\n";
  t += "From: " + request.header(sipstack::h_From).toData() + "\r\n";
  sipstack::NameAddr to = request.header(sipstack::h_To);
  if (!toTag.empty() && code != 100) to.param(sipstack::p_tag) = toTag;
  t += "To: " + to.toData() + "\r\n";
  t += "Call-ID: " + request.header(sipstack::h_CallId).value() + "\r\n";
  t += "CSeq: " + request.header(sipstack::h_CSeq).toData() + "\r\n";
  t += extra;
  if (!body.empty()) t += "Content-Type: application/sdp\r\n";
  t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return t;
}

}  // namespace calltest

namespace calltest {

// A leg reference held by a test.
struct LegRef {
  VkSIPCall* leg = nullptr;
  LegRef() = default;
  explicit LegRef(VkSIPCall* l) : leg(l) {}
  LegRef(const LegRef&) = delete;
  LegRef& operator=(LegRef&& other) noexcept {
    std::swap(leg, other.leg);
    return *this;
  }
  ~LegRef() {
    if (leg) VK_DECREF(leg);
  }
  VkSIPCall* operator->() const { return leg; }
  explicit operator bool() const { return leg != nullptr; }
  unsigned State() const { return leg ? VkSIPCallProbe::CurrentState(*leg) : VkSIP::CallState::Count; }
};

// One endpoint with a control side, a user with a SIP phone (device type 10 unless told), and
// helpers that bring legs into their states.
class CallFixture : public ::testing::Test {
public:
  void SetUp() override {
    config = new FakeEntityConfig();
    VK_INCREF(config);
    manager.config = config;
    tcl.SetConfigManager(&manager);
    endpoint = std::make_unique<TestEndpoint>();
    endpoint->SetTclEndpoint(&tcl);
    device = new FakeDevice();
    VK_INCREF(device);
    endpoint->device = device;
    binding = new VkSIP::VkSIPBinding(nullptr, L"100@pbx.example", Tools::SIpAddress(0u), false);
    VK_INCREF(binding);
    binding->registeredUser = L"100";
    binding->registeredDomain = L"pbx.example";
    binding->SetContactsForTest({sipstack::NameAddr("<sip:100@192.0.2.10:5062>")});
    binding->SetTransportTypeForTest(1);
    device->SetEndpointData(binding);
  }
  void TearDown() override {
    RunUntilIdle();
    legs.clear();
    endpoint->ClearCallsList();
    tcl.Clear();
    RunUntilIdle();
    endpoint.reset();
    device->SetEndpointData(nullptr);
    VK_DECREF(binding);
    VK_DECREF(device);
    VK_DECREF(config);
    RunUntilIdle();
  }

  // The leg of `callId`, with a reference the fixture keeps.
  VkSIPCall* Leg(const std::string& callId = "call-1@192.0.2.10") {
    VkSIPCall* leg = endpoint->GetCall(callId);
    if (leg) legs.emplace_back(std::make_unique<LegRef>(leg));
    return leg;
  }
  unsigned StateOf(const std::string& callId = "call-1@192.0.2.10") {
    VkSIPCall* leg = endpoint->GetCall(callId);
    if (!leg) return VkSIP::CallState::Disconnected;
    const unsigned state = VkSIPCallProbe::CurrentState(*leg);
    VK_DECREF(leg);
    return state;
  }
  FakeHub* Hub() { return tcl.Last(); }

  // An incoming call answered 100 and dialled: the leg is in Proceeding.
  VkSIPCall* IncomingProceeding(Request invite = Request()) {
    invite.body = invite.body.empty() ? Sdp() : invite.body;
    endpoint->Receive(invite.Text());
    return Leg(invite.callId);
  }
  // ... answered 200 by the control layer: Connecting.
  VkSIPCall* IncomingConnecting(Request invite = Request()) {
    VkSIPCall* leg = IncomingProceeding(invite);
    if (!leg) return nullptr;
    VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
    leg->SignalConnect(&channel, false, false, nullptr);
    RunUntilIdle();
    return leg;
  }
  // ... and acknowledged: Connected.
  VkSIPCall* IncomingConnected(Request invite = Request()) {
    VkSIPCall* leg = IncomingConnecting(invite);
    if (!leg) return nullptr;
    Request ack = invite;
    ack.method = "ACK";
    ack.body.clear();
    ack.toTag = std::string(leg->GetLocalTag());
    endpoint->Receive(ack.Text());
    return leg;
  }

  // An outgoing leg to the fixture's device with a hub of its own, not started yet.
  VkSIPCall* OutgoingIdle() {
    VkTCL::SBaseCall* call = nullptr;
    if (endpoint->OutgoingCall(device, &call, ++callNumbers) != 0 || !call) return nullptr;
    auto* leg = static_cast<VkSIPCall*>(call);
    legs.emplace_back(std::make_unique<LegRef>(leg));  // the control layer's reference
    endpoint->PrepareCall(leg);
    tcl.Attach(leg);
    return leg;
  }
  // ... started with a complete number: InviteSent, the INVITE sent.
  VkSIPCall* OutgoingInviteSent(const std::wstring& number = L"100", VkTCL::CallType type = VkTCL::CallType::Normal) {
    VkSIPCall* leg = OutgoingIdle();
    if (!leg) return nullptr;
    VkTCL::SMediaChannelInfoList offer;
    offer.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20));
    offer.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711a, 20));
    leg->VkTCL::SBaseCall::SetCalledAddress(VkTCL::SAddressParams(number, true));
    leg->StartCall(callNumbers, type, &offer);
    RunUntilIdle();
    return leg;
  }
  // A copy of the last message of `kind` ("INVITE", "200") among `sent`; null when there is none.
  static std::shared_ptr<const sipstack::SipMessage> LastSent(const std::vector<sipstack::SipMessage>& sent,
                                                              const std::string& kind) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (Kind(*it) == kind) return std::make_shared<const sipstack::SipMessage>(*it);
    return nullptr;
  }

  std::unique_ptr<TestEndpoint> endpoint;
  FakeTclEndpoint tcl;
  FakeConfigManager manager;
  FakeEntityConfig* config = nullptr;
  FakeDevice* device = nullptr;
  VkSIP::VkSIPBinding* binding = nullptr;
  std::vector<std::unique_ptr<LegRef>> legs;
  int callNumbers = 500;
};

}  // namespace calltest
