// Standby handling's place in the start-up: with "StandbyType" MASTER or STANDBY the keep-alive
// handler of that role is made with the pair's key, the fallback handler switches the gatekeeper and
// the endpoints whenever the server turns active or passive, and the gatekeeper and the CDR manager
// read the role through the server role; the teardown tells the threads to stop early and ends them
// late.
#include <unistd.h>

#include <cerrno>

#include <memory>

#include "Gatekeeper/GkServices.h"
#include "seam/StandbySeam.h"
#include "seam/StartupSeam.h"
#include "standby/FallbackHandler.h"
#include "standby/KeepAliveKey.h"
#include "standby/KeepAliveThread.h"
#include "velklib/Trace.h"

namespace Standby {

namespace {

class SRole : public VkGk::SServerRole {
public:
  bool IsStandbyRole() const override { return handler && !handler->IsMaster(); }
  bool IsActive() const override { return handler && handler->IsServing(); }
  SKeepAliveHandlerServer* handler = nullptr;
};

// The handler as the server object reads and steers it.
class SStatus : public Srv::IStandbyStatus {
public:
  HRESULT GetStates(SClStandbyStates** out) override { return handler->GetStates(out); }
  HRESULT GetServerStateAndType(int32_t* active, int32_t* type, int32_t* connected) override {
    return handler->GetServerStateAndType(active, type, connected);
  }
  bool DemandServerState(uint32_t demand) override {
    auto* master = dynamic_cast<SKeepAliveHandlerServerPrimary*>(handler);
    if (!master) return false;
    master->demand.store(demand);
    return true;
  }
  SKeepAliveHandlerServer* handler = nullptr;
};

std::unique_ptr<SKeepAliveHandlerServer> g_handler;
std::unique_ptr<SKeepAliveThread> g_thread;
std::unique_ptr<SFallbackHandler> g_fallback;
SRole g_role;
SStatus g_status;

std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out += static_cast<char>(c < 0x80 ? c : '?');
  return out;
}

// Turns a group active or passive through its hooks; empty when the group is not in this build.
std::function<void(bool)> Switch(Srv::SComponentGroup group, Srv::SStartupContext* context) {
  if (!Srv::IsComponentPresent(group)) return {};
  return [group, context](bool active) {
    Srv::SComponentHooks hooks = Srv::GetComponentHooks(group);
    if (active && hooks.enable) hooks.enable(*context);
    if (!active && hooks.disable) hooks.disable(*context);
  };
}

HRESULT Create(Srv::SStartupContext& context) {
  const bool master = context.standbyRole == L"MASTER";
  const char* tag = master ? "[MSS]" : "[SSS]";
  const unsigned module = KeepAliveTraceModule();
  std::string why;
  auto key = LoadPairKey(DefaultPairKeyPath(), why);
  if (!key) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, "SKAHdlSrv::AllocSingleton",
             "() " << tag << " Keep alive handling cannot start: " << why);
    return E_FAIL;
  }
  char host[100] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !*host) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, "SKAHdlSrv::AllocSingleton",
             "() " << tag << " gethostname() failed with 0x" << std::hex << errno << ".");
    return E_FAIL;
  }
  SKeepAliveSettings settings = SKeepAliveSettings::Read(0, master ? Narrow(context.standbyServer) : std::string(), 0);
  if (master)
    g_handler = std::make_unique<SKeepAliveHandlerServerPrimary>(context.fileVersion, settings, host);
  else
    g_handler = std::make_unique<SKeepAliveHandlerServerBackup>(context.fileVersion, settings, host);
  VK_TRACE(Tools::TraceInfo2, module, nullptr, 0, "SKAHdlSrv::AllocSingleton",
           "() " << tag << (master ? " Allocated SKeepAliveHandlerServerPrimary." : " Allocated SKeepAliveHandlerServerBackup."));
  g_role.handler = g_handler.get();
  VkGk::SetServerRole(&g_role);
  g_status.handler = g_handler.get();
  Srv::RegisterStandbyStatus(&g_status);

  SFallbackActions actions;
  actions.reloadConfiguration = context.reloadConfiguration;
  actions.gatekeeper = Switch(Srv::SComponentGroup::Gatekeeper, &context);
  actions.h323 = Switch(Srv::SComponentGroup::H323, &context);
  actions.sip = Switch(Srv::SComponentGroup::Sip, &context);
  if (!actions.h323)
    VK_TRACE(Tools::TraceInfo, module, nullptr, 0, "SKAHdlSrv::AllocSingleton",
             "() " << tag << " No H.323 endpoint in this build: the gatekeeper and SIP are switched.");
  g_fallback = std::make_unique<SFallbackHandler>(*g_handler, std::move(actions),
                                                  context.host ? context.host->TraceModule() : module);
  g_fallback->Start();
  if (master)
    g_thread = std::make_unique<SKeepAliveThreadPrimary>(*g_handler, *key);
  else
    g_thread = std::make_unique<SKeepAliveThreadBackup>(*g_handler, *key);
  g_thread->Start();
  return S_OK;
}

void Shutdown() {
  if (g_thread) g_thread->RequestStop();
  if (g_fallback) g_fallback->RequestStop();
}

void Release() {
  Srv::RegisterStandbyStatus(nullptr);
  g_status.handler = nullptr;
  g_thread.reset();
  g_fallback.reset();
  VkGk::SetServerRole(nullptr);
  g_role.handler = nullptr;
  g_handler.reset();
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.shutdown = Shutdown;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::Standby, Hooks());

}  // namespace

SKeepAliveHandlerServer* GetKeepAliveHandler() { return g_handler.get(); }

}  // namespace Standby
