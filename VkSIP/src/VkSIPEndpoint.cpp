/*
 * Brings a SIP endpoint up, replaces its receive thread when that ends, and takes everything down
 * again. Initialise builds interruptor, stack, transports and receiver in that order; since the
 * receiver holds pointers to the first two, release runs the other way round. The passive flag
 * decides whether trunk links run, and either Initialise or Enable starts them, whichever comes
 * second. The shutting-down flag stops restarts, which run on the thread pool, while receiverMutex
 * keeps restart, clean-up and destruction from handling the receiver at once. CleanUp can stop
 * early when the receive thread does not end in time; the destructor then finishes the work.
 */
#include "VkSIP/VkSIPEndpoint.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>

#include "VkSIP/VkSIPConstants.h"
#include "VkSIP/VkSIPReceiver.h"
#include "VkSIP/VkSIPStunUdpChannel.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIP/VkSIPUdpChannel.h"
#include "VkTCL/Gatekeeper.h"
#include "sipstack/Log.h"
#include "sipstack/SelectInterruptor.h"
#include "sipstack/SipStack.h"
#include "velklib/Config.h"
#include "velklib/Exception.h"
#include "velklib/Socket.h"
#include "velklib/Stun.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Uses this, so it works only in member functions and in lambdas that capture this, not in the
// free helpers below.
#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

namespace {

// The host's preferred address. The base library refuses a loopback address as preferred; one that
// is configured as "LocalIpAddress" on purpose (a server reached only on this host) is taken.
bool PreferredLocalAddress(Tools::SInAddr& address) {
  if (Tools::SIPSocket::GetPreferredLocalAddress(address)) return true;
  // The user's setting is tried before the machine's, and the first loopback address found wins.
  for (int source : {Tools::SConfig::SourceUser, Tools::SConfig::SourceMachine}) {
    Tools::SConfig general("General", source);
    const std::string text = general.GetStringWithDefault("LocalIpAddress", "");
    Tools::SInAddr configured(0, 0, 0, 0);
    configured.FromString(text, true);
    // Only loopback is taken here. Another configured address, or none in this source, moves the
    // loop on and in the end gives false.
    if (!text.empty() && configured.IsLocalHost()) {
      address = configured;
      return true;
    }
  }
  return false;
}

// Values above 100 (read as unsigned) mean no limit.
int UsageLimit(int value) { return static_cast<unsigned>(value) > 100u ? -1 : value; }

// A leg whose timer fired or whose event runs as the endpoint goes gives its last reference back
// in a moment; its end still reads the endpoint (and the STUN socket).
void AwaitCallsGone(const std::atomic<int>& live) {
  // Gives up after 500 waits of 10 ms, about 5 s, so callers must expect that legs may still be
  // alive afterwards.
  for (int i = 0; i < 500 && live.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

// Returns null when there is no memory for the object itself; an exception thrown inside the
// constructor still reaches the caller.
VkSIPEndpoint* CreateSIPEndpoint() { return new (std::nothrow) VkSIPEndpoint(); }

unsigned VkSIPEndpoint::TraceModule() const { return VkSIPTraceModule(); }

VkSIPEndpoint::VkSIPEndpoint() {
  VkSIPTraceModule();
  VkSIPRegTraceModule();
  VkSIPSubTraceModule();
  SIPTraceModule();
  allowEvents = std::string(EventPackageMessageSummary) + ", " + EventPackagePresence + ", " + EventPackageTarvo;
  userAgent = BuildUserAgent();
  // The start value comes from the clock, cut to 31 bits because SIP requires a CSeq below 2^31
  // and the int must not turn negative. Low 32 bits of 0x90000000, for example, give 0x10000000.
  localCSeq = static_cast<int>(static_cast<uint32_t>(Tools::STimeInterval::Now().GetMilliseconds()) & 0x7FFFFFFFu);
  threadPool = std::make_unique<Tools::SThreadPool>();
  EP_TRACE(Tools::TraceInfo3, "VkSIPEndpoint::VkSIPEndpoint", "() User-Agent: " << userAgent);
}

VkSIPEndpoint::~VkSIPEndpoint() {
  // Set before the wait, so that ScheduleReceiverRestart takes no new items while the queued ones
  // drain. The wait ends after 1000 steps of 10 ms, about 10 s, even if some are left.
  shuttingDown.store(true);
  // A restart item still queued refers to this object; with the flag set it returns at once.
  for (int i = 0; i < 1000 && pendingRestarts.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  AwaitCallsGone(liveCalls);
  if (liveCalls.load() > 0)
    EP_TRACE(Tools::TraceError, "VkSIPEndpoint::~VkSIPEndpoint", "() " << liveCalls.load() << " call legs still alive");
  // The pool goes before the receiver and the stack, because its restart items work on both.
  threadPool.reset();
  // The receive thread must have ended before the SIP objects and the stack it works with are
  // released.
  WaitForReceiverEnd();
  ReleaseSipObjects();
  ReleaseStack();
  // Comes after the stack, whose UDP channel was built on this socket. After a complete CleanUp
  // the pointer is already null and the delete does nothing.
  delete stunSocket;
  stunSocket = nullptr;
  EP_TRACE(Tools::TraceInfo3, "VkSIPEndpoint::~VkSIPEndpoint", "()");
}

void VkSIPEndpoint::WaitForReceiverEnd() {
  // A receive thread left running by a clean-up that could not wait for it still uses the stack:
  // it has seen the shutting-down flag by now and ends after its current message.
  std::lock_guard<std::mutex> guard(receiverMutex);
  // Nothing is left to wait for when CleanUp has already joined and deleted the receiver.
  if (!receiver) return;
  shuttingDown.store(true);
  // Wakes the receive thread from its wait for network events, so that it sees the flag now and
  // not at the next message.
  if (interruptor) interruptor->interrupt();
  // Waits without a time limit, unlike CleanUp: the delete below must not meet a running thread.
  receiver->WaitForTermination();
  delete receiver;
  receiver = nullptr;
}

// Call only when no receiver is left, since it holds both pointers. The stack was built with the
// interruptor and so goes first. Nulling both makes a second call harmless, which the destructor
// relies on after CleanUp.
void VkSIPEndpoint::ReleaseStack() {
  delete stack;
  stack = nullptr;
  delete interruptor;
  interruptor = nullptr;
}

// Exceptions thrown during the set-up are traced and turned into false, so callers need to test
// only the result. For a bad listen address or a port that cannot be opened, listenerProblem also
// holds a readable reason.
bool VkSIPEndpoint::Initialise(SInitialiseParam* param) {
  static constexpr const char* kName = "VkSIPEndpoint::Initialise";
  if (!param) return false;
  try {
    serviceType = param->serviceType;
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    // The service type decides which settings apply: 1 is the server with its registrar, 2 the
    // gateway, 3 the link manager. Another value ends the start before any socket or stack is
    // touched.
    switch (serviceType) {
      case 1:
        EP_TRACE(Tools::TraceInfo, kName, "() Initializing SIP endpoint on server...");
        registrarFlag = true;
        CreateRegistrar();
        // rfind with position 0 looks only at the start of the string, so running Initialise again
        // does not add REGISTER twice. "INVITE, ACK" would become "REGISTER, INVITE, ACK".
        if (allow.rfind("REGISTER, ", 0) != 0) allow = "REGISTER, " + allow;
        // Both 0 and 0xFFFFFFFF stand for "not given" and keep the present value.
        if (param->registerExpiry != 0 && param->registerExpiry != 0xFFFFFFFFu) registerExpiry = param->registerExpiry;
        EP_TRACE(Tools::TraceInfo, kName, "() Using Register expires value: " << registerExpiry);
        if (param->subscribeExpiry != 0 && param->subscribeExpiry != 0xFFFFFFFFu)
          subscribeExpiry = param->subscribeExpiry;
        EP_TRACE(Tools::TraceInfo, kName, "() Using Subscribe expires value: " << subscribeExpiry);
        // With UsageLimit a setting of 100 stays 100, while 150 and -1 (4294967295 as unsigned)
        // both become -1, no limit.
        maxPercentReg = UsageLimit(options.GetNumValue("SIPMaxPercentThreadPoolUsageRegister", 50));
        maxPercentSub = UsageLimit(options.GetNumValue("SIPMaxPercentThreadPoolUsageSubscribe", 75));
        maxPercentInv = UsageLimit(options.GetNumValue("SIPMaxPercentThreadPoolUsageInvite", 90));
        minRetryReg = options.GetNumValue("SIPMinRetryTimeoutSecondsRegister", 30);
        maxRetryReg = options.GetNumValue("SIPMaxRetryTimeoutSecondsRegister", 40);
        minRetrySub = options.GetNumValue("SIPMinRetryTimeoutSecondsSubscribe", 30);
        maxRetrySub = options.GetNumValue("SIPMaxRetryTimeoutSecondsSubscribe", 40);
        minRetryInv = options.GetNumValue("SIPMinRetryTimeoutSecondsInvite", 30);
        maxRetryInv = options.GetNumValue("SIPMaxRetryTimeoutSecondsInvite", 40);
        // Each bound carries the name of its own setting, and its present limit serves as the
        // default. Negative values are raised to 0.
        for (SBound* bound : {&registrationBound, &callBound, &subscriptionBound, &deviceSubscriptionBound,
                              &userSubscriptionBound}) {
          bound->limit = std::max(0, options.GetNumValue(bound->setting, bound->limit));
          EP_TRACE(Tools::TraceInfo, kName, "() " << bound->setting << "=" << bound->limit);
        }
        break;
      case 3:
        EP_TRACE(Tools::TraceInfo, kName, "() Initializing SIP endpoint on link manager...");
        if (param->registerExpiry != 0 && param->registerExpiry != 0xFFFFFFFFu) registerExpiry = param->registerExpiry;
        break;
      case 2:
        EP_TRACE(Tools::TraceInfo, kName, "() Initializing SIP endpoint on gateway...");
        break;
      default:
        EP_TRACE(Tools::TraceError, kName, "() Unknown service type!");
        return false;
    }
    codecConversion = param->codecConversion;
    {
      // A configured address the host does not have is a mistake to report, not one to serve around
      // on another address.
      Tools::SInAddr listen;
      std::string configured;
      if (!Tools::SIPSocket::GetListenAddress(listen, configured)) {
        EP_TRACE(Tools::TraceError, kName,
                 "() \"LocalIpAddress\" " << configured << " is not an address of this host: SIP does not start");
        listenerProblem = "on \"LocalIpAddress\" " + configured + ": not an address of this host";
        return false;
      }
    }
    if (!PreferredLocalAddress(localAddress)) {
      EP_TRACE(Tools::TraceError, kName, "() Could not get the preferred IP address for the local host!");
      return false;
    }
    // A port outside 1 to 65535 leaves the default in listenerPort; param->listenerPort is looked
    // at again below to decide whether to listen at all.
    if (param->listenerPort >= 1 && param->listenerPort <= 65535) listenerPort = param->listenerPort;
    EP_TRACE(Tools::TraceInfo, kName, "() Using SIP listener port " << listenerPort);
    // The endpoint takes the socket over and clears the caller's pointer, so that the two do not
    // both hold it.
    stunSocket = param->socket;
    param->socket = nullptr;

    sipstack::Log::initialize(sipstack::Log::File, sipstack::Log::Stack, "DummyAppName", nullptr, &logger);

    // Made before the stack, whose constructor takes it; the receiver later gets the same one to
    // be woken by.
    interruptor = new (std::nothrow) sipstack::SelectInterruptor();
    if (!interruptor) {
      stunSocket = nullptr;
      return false;
    }
    sipstack::SipStack::Options stackOptions;
    {
      // What peers may make the stack hold (messages for this thread to take, open server
      // transactions) and the wait it asks for when that is full.
      Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
      // The option's built-in value is passed as the default, and a configured 0 or negative
      // number is ignored, so no limit can be switched off this way. The cast fits the number to
      // the type of the option it is given. The traced value is the one in force.
      auto setting = [&](const char* name, auto& value) {
        const int read = options.GetNumValue(name, static_cast<int>(value));
        if (read > 0) value = static_cast<std::remove_reference_t<decltype(value)>>(read);
        EP_TRACE(Tools::TraceInfo, kName, "() " << name << "=" << value);
      };
      setting("SIPMaxQueuedMessages", stackOptions.maxQueuedToApplication);
      setting("SIPOverloadRetryAfter", stackOptions.overloadRetryAfterS);
      setting("SIPMaxServerTransactions", stackOptions.maxServerTransactions);
      setting("SIPMaxServerTransactionsPerSource", stackOptions.maxServerTransactionsPerSource);
      setting("SIPMaxCompletedTransactions", stackOptions.maxCompletedTransactions);
      setting("SIPMaxQueuedMessagesPerConnection", stackOptions.maxQueuedPerConnection);
    }
    // A call this server would turn away for its thread pool's load or its bound of calls is turned
    // away where its INVITE is read, beside the door, not after it waited for the SIP thread.
    if (serviceType == 1) stackOptions.refusesNewCall = [this] { return RefusesNewCall(); };
    // If the limit cannot be read or is infinite, the stack's own connection maximum stays.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      // TCP connections get what the descriptors allow after a reserve for files, the store and media.
      const long usable = static_cast<long>(files.rlim_cur) - 256 - static_cast<long>(files.rlim_cur / 4);
      // A limit of 1024 gives 1024 - 256 - 256 = 512 connections, while 300 gives 300 - 256 - 75 =
      // -31 and is raised to 16. The stack's own maximum is the upper end, so a high descriptor
      // limit never increases it.
      stackOptions.tcp.maxConnections =
          static_cast<int>(std::clamp<long>(usable, 16, stackOptions.tcp.maxConnections));
      EP_TRACE(Tools::TraceInfo, kName,
               "() Open files limit " << files.rlim_cur << ": at most " << stackOptions.tcp.maxConnections
                                      << " TCP connections");
    }
    stack = new (std::nothrow) sipstack::SipStack(stackOptions, interruptor);
    if (!stack) {
      stunSocket = nullptr;
      ReleaseStack();
      return false;
    }
    auto fail = [&] {
      ReleaseStack();
      stunSocket = nullptr;
      return false;
    };
    // Without a socket and with port 0 the endpoint runs with no listener. A port such as 70000 is
    // not 0, so it does open transports, on the default port kept above.
    if (stunSocket || param->listenerPort != 0) {
      if (stunSocket && !stunSocket->IsOpen()) {
        EP_TRACE(Tools::TraceError, kName, "() SIP socket handle invalid!");
        return fail();
      }
      // UDP takes the handed-over socket if there is one; the qos flag matters only for a UDP
      // channel opened here.
      if (!AddTransport(1, listenerPort, stunSocket, param->qos != 0)) {
        EP_TRACE(Tools::TraceError, kName, "() Could not add UDP transport for remote SIP endpoint!");
        return fail();
      }
      // AddTransport replaces the null socket with stunSocket, but type 2 still goes to its TCP
      // branch, which ignores it.
      if (!AddTransport(2, listenerPort, nullptr, false)) {
        EP_TRACE(Tools::TraceError, kName, "() Could not add TCP transport for remote SIP endpoint!");
        return fail();
      }
    }

    // Settings and the cleared flag come before the receiver, which must not start work with old
    // values or see itself shutting down.
    ReadSettings();
    shuttingDown.store(false);

    std::wstring publicAddress;
    GetPublServerIPAddr(publicAddress);
    if (!publicAddress.empty()) {
      Tools::SIpAddress parsed(0u, 0);
      parsed.FromString(Tools::ToNarrowString(publicAddress));
      // A text that parses to the null address with port 0 counts as not configured, and the
      // decorators stay without addresses.
      if (!(parsed.GetRawAddress() == NullIpAddress().GetRawAddress() && parsed.GetPort() == 0)) {
        EP_TRACE(Tools::TraceInfo, kName,
                 "() Public server IP address configured: '"
                     << Tools::ToNarrowString(publicAddress)
                     << "' -> use message decorator to change SIP IP address parameters");
        // Both directions get the same pair of addresses, the local one and the public one, so
        // that each decorator can map between them.
        for (VkSIPMessageDecorator* d : {&outboundDecorator, &inboundDecorator}) {
          d->SetLocalServerIPAddr(localAddress.AsWString());
          d->SetPublServerIPAddr(publicAddress);
        }
      }
    }

    receiver = new (std::nothrow) VkSIPReceiver(this, stack, interruptor);
    if (!receiver) {
      stunSocket = nullptr;
      return false;
    }
    EP_TRACE(Tools::TraceInfo, kName, "() SIP endpoint initialization finished.");
    // Links come last because they need the running endpoint. If Enable was called earlier, it
    // found no receiver and only cleared the flag, so the start happens here.
    if (!passive.load()) StartTrunkLinks();
    return true;
  } catch (const Tools::SStructuredException& e) {
    EP_TRACE(Tools::TraceFatal, kName, "() ###### " << e.GetDescription());
  } catch (const sipstack::BaseException& e) {
    EP_TRACE(Tools::TraceError, kName, "() ###### " << e.what());
  } catch (const std::exception& e) {
    EP_TRACE(Tools::TraceError, kName, "() ###### " << e.what());
  } catch (...) {
    EP_TRACE(Tools::TraceError, kName, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return false;
}

void VkSIPEndpoint::ReadSettings() {
  static constexpr const char* kName = "VkSIPEndpoint::ReadSettings";
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  const std::string proxy = options.GetStringWithDefault("SipOutboundProxy", "");
  if (!proxy.empty()) {
    // Set on trust and taken back below if the text turns out to have no host.
    outboundProxyFlag = true;
    // Splits at the first colon: "proxyhost:5070" gives host and port, "proxyhost" gives a host
    // alone, and ":5070" gives no host, so the proxy is not used.
    const size_t colon = proxy.find(':');
    const std::string host = proxy.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : proxy.substr(colon + 1);
    outboundProxy = sipstack::Uri();
    outboundProxy.scheme() = "sip";
    if (!host.empty()) outboundProxy.host() = host;
    if (!port.empty()) {
      // Only a whole decimal port in range; anything else leaves the port unset, traced.
      char* end = nullptr;
      const long value = std::strtol(port.c_str(), &end, 10);
      // "5070" passes, "50x" stops at the x, and "0" and "70000" are out of range; in the failing
      // cases the host is still used, without a port.
      if (end && *end == '\0' && value > 0 && value <= 65535) outboundProxy.port() = static_cast<int>(value);
      else EP_TRACE(Tools::TraceError, kName, "() Invalid outbound proxy port '" << port << "' ignored");
    }
    if (host.empty()) {
      // Nowhere to send to: messages go to their own targets.
      EP_TRACE(Tools::TraceError, kName, "() Outbound proxy without host ignored: '" << proxy << "'");
      outboundProxyFlag = false;
    }
  }
  // Only "off", in upper or lower case, gives 0; any other text, a misspelled mode included, gives
  // 1.
  dtmfMode = Tools::ToUpper(options.GetStringWithDefault("SIPDtmfTxMode", "InfoDtmfRelay")) == "OFF" ? 0 : 1;
  t38ParameterMapping = options.GetNumValue("UseT38ParameterMapping", 0) != 0;
  t38StreamSwitch = options.GetNumValue("SIPUseT38StreamSwitch", 1) != 0;
  const int dummy = options.GetNumValue("SIPDummyPort", 1234);
  // The unsigned cast tests both ends at once: -1 becomes 4294967295 and is refused like 70000,
  // and dummyPort keeps its value.
  if (static_cast<unsigned>(dummy) <= 65535u) dummyPort = static_cast<unsigned short>(dummy);
  dtmfInfoToTa = options.GetNumValue("SIPSentDTMFInfoMessagesToTA", 0) != 0;
  nonInvite100Trying = options.GetNumValue("SIPUseNonInvite100Trying", 1) != 0;
  pAssertedIdentityForGw = options.GetBool("SIPUsePAssertedIdentityHeaderForGW", false);
  ReadNokiaDeviceUARegEx();
  const int interval = options.GetNumValue("SIPSessionTimerIntervalSeconds", 0);
  sessionInterval = interval > 0 ? interval : 0;
  // Cleared first, so that "timer" is offered only while a session interval is in force and does
  // not survive from an earlier read.
  supported.clear();
  if (sessionInterval > 0) supported = "timer";
  const int minInterval = options.GetNumValue("SIPMinSessionTimerIntervalSeconds", 90);
  // Only values below 1 fall back to 90; a configured 60 is kept.
  minSessionInterval = minInterval < 1 ? 90 : minInterval;
  preferLocalRefresh = options.GetNumValue("SIPSessionTimerPreferLocalRefreshes", 1) != 0;
  refreshWithUpdate = options.GetNumValue("SIPSessionTimerUsingMethodUpdate", 1) != 0;
  const int nonStd = options.GetNumValue("SIPNonStandardSessionTimerIntervalSeconds", 90);
  nonStdSessionInterval = nonStd > 0 ? nonStd : 0;
  ReadNonStdSessTimerUA();
}

// Type 1 means UDP and any other type TCP. Stack errors are caught here and reported through
// listenerProblem and the result.
bool VkSIPEndpoint::AddTransport(int type, int port, Tools::SUDPSocket* socket, bool qos) {
  static constexpr const char* kName = "VkSIPEndpoint::AddTransport";
  if (!stack) {
    EP_TRACE(Tools::TraceError, kName, "() SipStack not yet initialized - cannot add transport");
    return false;
  }
  if (port == 0) port = listenerPort;
  // An endpoint that owns a STUN socket therefore uses it for UDP even when the caller passes
  // none.
  if (!socket) socket = stunSocket;
  const char* kind = type == 1 ? "UDP " : "TCP ";
  try {
    if (socket && type == 1) {
      // The STUN channel needs the derived class, so a plain UDP socket is refused and not
      // wrapped.
      auto* stun = dynamic_cast<Tools::SSTUNSocket*>(socket);
      if (!stun) {
        EP_TRACE(Tools::TraceError, kName, "() Could not open SIP transport port " << kind << listenerPort
                                                                                   << " socket without STUN");
        return false;
      }
      stack->addTransport(sipstack::UDP, port, sipstack::V4, new VkSIPStunUdpChannel(stun));
    } else if (type == 1) {
      auto channel = std::make_unique<VkSIPUdpChannel>(qos, static_cast<unsigned short>(port), localAddress);
      // The channel binds when it is made and the transport cannot see a failed bind: a port that
      // is taken must fail here rather than leave a server that never receives.
      if (channel->GetSocket() < 0) {
        // With no recorded error number the text falls back to EIO, so that a failed bind is not
        // reported as "Success".
        listenerProblem = "UDP " + localAddress.AsString() + ":" + std::to_string(port) + ": " +
                          std::strerror(channel->GetOpenError() ? channel->GetOpenError() : EIO);
        EP_TRACE(Tools::TraceError, kName, "() Could not open SIP transport port " << kind << listenerPort
                                                                                   << " socket could not be bound");
        return false;
      }
      // release() ends the unique_ptr's ownership: from here on this function no longer frees the
      // channel.
      stack->addTransport(sipstack::UDP, port, sipstack::V4, channel.release(), sipstack::StunDisabled,
                          localAddress.AsString());
    } else {
      // No channel is passed for TCP, so there is no socket to test here; a port that cannot be
      // opened shows up as an exception from the stack.
      stack->addTransport(sipstack::TCP, port, sipstack::V4, nullptr, sipstack::StunDisabled,
                          localAddress.AsString());
    }
    return true;
  } catch (const sipstack::BaseException& e) {
    listenerProblem = std::string(kind) + localAddress.AsString() + ":" + std::to_string(port) + ": " + e.what();
    EP_TRACE(Tools::TraceError, kName, "() Could not open SIP transport port " << kind << listenerPort << " " << e.what());
  } catch (...) {
    listenerProblem = std::string(kind) + localAddress.AsString() + ":" + std::to_string(port);
    EP_TRACE(Tools::TraceError, kName, "() Could not open SIP transport port " << kind << listenerPort);
  }
  return false;
}

bool VkSIPEndpoint::Enable() {
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::Enable", "()");
  passive.store(false);
  // Before Initialise there is no receiver and only the flag changes; Initialise then starts the
  // links itself.
  if (receiver) StartTrunkLinks();
  return true;
}

bool VkSIPEndpoint::Disable() {
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::Disable", "()");
  // The receiver and the stack stay in place, so Enable can take up work again without another
  // Initialise.
  passive.store(true);
  StopTrunkLinks();
  ClearSipObjects(false);
  return true;
}

// The list is built once, on first use, and the returned reference stays valid until the program
// ends.
const std::vector<int>& VkSIPEndpoint::LinkDeviceTypes() {
  static const std::vector<int> types = {VkTCL::DeviceTypes::SIPLink, VkTCL::DeviceTypes::SIPLinkNoReg,
                                         VkTCL::DeviceTypes::SIPLinkPub, VkTCL::DeviceTypes::SIPLineMgr};
  return types;
}

void VkSIPEndpoint::StartTrunkLinks() {
  std::lock_guard<std::mutex> guard(trunkLinksMutex);
  VkTCL::SGatekeeper* gatekeeper = GetGatekeeper();
  // Makes repeated calls harmless: links that already run are not started a second time.
  if (trunkLinks || !gatekeeper) return;
  // Only a result of 0 counts as started. After any other result the flag stays false, so a later
  // Enable tries again.
  trunkLinks = gatekeeper->StartLinkDevices(this, LinkDeviceTypes()) == 0;
}

void VkSIPEndpoint::StopTrunkLinks() {
  // How long the trunks' peers are given to confirm that the links unregistered.
  constexpr int kWaitMs = 3000;
  std::lock_guard<std::mutex> guard(trunkLinksMutex);
  VkTCL::SGatekeeper* gatekeeper = GetGatekeeper();
  // Returns at once when the links are already stopped, as when CleanUp follows Disable.
  if (!trunkLinks || !gatekeeper) return;
  // The mutex stays held during this wait, so a StartTrunkLinks on another thread waits until the
  // links are down.
  gatekeeper->StopLinkDevices(this, kWaitMs);
  trunkLinks = false;
}

void VkSIPEndpoint::CleanUp() {
  static constexpr const char* kName = "VkSIPEndpoint::CleanUp";
  try {
    EP_TRACE(Tools::TraceInfo, kName, "() Starting SIP endpoint clean up.");
    // Calls still in progress end first, while their peers can still hear of it and answer.
    EndCalls(3000);
    // The trunks' links unregister at their peers while the stack still runs.
    StopTrunkLinks();
    ClearSipObjects(true);
    // Set before receiverMutex is taken: a restart that is waiting for the mutex then sees the
    // flag and creates no new receiver.
    shuttingDown.store(true);
    ClearCallsList();
    std::lock_guard<std::mutex> guard(receiverMutex);
    if (receiver) {
      EP_TRACE(Tools::TraceInfo, kName, "() Waiting for SIP receiver thread termination...");
      // Without this the thread could stay in its network wait and use up the time allowed below.
      if (interruptor) interruptor->interrupt();
      if (!receiver->WaitForTermination(Tools::STimeInterval(receiverJoinTimeoutMs))) {
        // Deleting a running thread would free what it uses: it stays with the stack until the
        // destructor, by which time it has seen the flag.
        EP_TRACE(Tools::TraceError, kName, "() SIP receiver thread did not terminate within 10 seconds!");
        return;
      }
      delete receiver;
      receiver = nullptr;
    }
    // Reached only when no receive thread is left to use the stack.
    ReleaseStack();
    if (stunSocket) {
      // A leg that is going takes its refresh destination off the STUN socket: the socket goes after
      // the legs the calls list let go.
      AwaitCallsGone(liveCalls);
      delete stunSocket;
      // Nulled so that the destructor's own delete does nothing.
      stunSocket = nullptr;
    }
    EP_TRACE(Tools::TraceInfo, kName, "() SIP endpoint clean up finished.");
  } catch (const Tools::SStructuredException& e) {
    EP_TRACE(Tools::TraceFatal, kName, "() ###### " << e.GetDescription());
  } catch (...) {
    EP_TRACE(Tools::TraceError, kName, "() ##### Unknown exception thrown #####");
  }
}

namespace {
// Carries a receiver restart onto a pool thread. It holds a bare pointer, so the endpoint must
// outlive the queued item; the destructor waits on pendingRestarts for that reason.
class OnThreadShutdownNotifier : public Tools::SNotifierFunction {
public:
  explicit OnThreadShutdownNotifier(VkSIPEndpoint* endpoint) : Tools::SNotifierFunction(endpoint) {}
  void Notify(int, int) override {
    auto* endpoint = static_cast<VkSIPEndpoint*>(target);
    endpoint->OnThreadShutdown();
    // Has to be the last use of the endpoint: once the count drops, the destructor may go on and
    // free it.
    endpoint->RestartDone();
  }
};
}  // namespace

// The restart goes to the pool because OnThreadShutdown waits for the receive thread to end, which
// that thread could not do for itself.
void VkSIPEndpoint::ScheduleReceiverRestart() {
  if (!threadPool || shuttingDown.load()) return;
  // Counted before queueing, since the item may run and finish before QueueWorkItem returns. If
  // queueing fails, RestartDone takes the count back.
  ++pendingRestarts;
  if (!threadPool->QueueWorkItem(Tools::SNotifier(new OnThreadShutdownNotifier(this)), nullptr, 1)) RestartDone();
}

void VkSIPEndpoint::OnThreadShutdown() {
  std::lock_guard<std::mutex> guard(receiverMutex);
  if (shuttingDown.load()) return;
  if (receiver) {
    // The old thread has to be gone before its object is deleted and before a second one reads
    // from the same stack.
    receiver->WaitForTermination();
    delete receiver;
    receiver = nullptr;
  }
  // Tested again because the flag is set without this mutex and may have changed during the wait.
  if (shuttingDown.load() || !stack) return;
  // The new receiver takes over the same stack and interruptor, so the open transports carry on.
  // If memory runs out, receiver stays null and nothing is received.
  receiver = new (std::nothrow) VkSIPReceiver(this, stack, interruptor);
}

}  // namespace VkSIP
