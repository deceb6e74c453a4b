// The client endpoint's place in the start-up: created with the COM side, registered at the PBX endpoint
// for PC clients, phones and conferences once that exists, told of closed client connections, and at
// the stop it sends ServerDown to every logged-on phone.
#include <chrono>
#include <thread>

#include "COM/ClEndpoint.h"
#include "COM/ClEventImpl.h"
#include "COM/ClPhone.h"
#include "COM/ClientTables.h"
#include "PBXControl/PBXEndpoint.h"
#include "com/remote/Session.h"
#include "seam/StartupSeam.h"

namespace ClientCom {

namespace {

constexpr int kDeviceTypes[] = {VkTCL::DeviceTypes::PCClient, VkTCL::DeviceTypes::Phone, VkTCL::DeviceTypes::Conference};
int g_closedObserver = 0;

HRESULT Create(Srv::SStartupContext&) {
  if (GetClientEndpoint()) return S_OK;
  SClEndpoint* endpoint = SClEndpoint::Create();
  if (!endpoint) return E_OUTOFMEMORY;
  SetClientEndpoint(endpoint);
  RegisterClientTables();
  // A client whose connection closed is gone: its phones are logged off as dead clients.
  g_closedObserver = Com::Remote::AddConnectionClosedObserver([](const void* connection) {
    if (SClEndpoint* ep = GetClientEndpoint()) ep->CleanupConnection(connection);
  });
  return S_OK;
}

HRESULT Initialise(Srv::SStartupContext&) {
  SClEndpoint* endpoint = GetClientEndpoint();
  if (!endpoint) return E_FAIL;
  if (VkTCL::STclEndpoint* pbx = PBXCtl::GetPBXEndpoint()) {
    for (int type : kDeviceTypes) pbx->RegisterBaseEndpoint(type, endpoint);
  } else {
    VK_TRACE(Tools::TraceError, AdminCom::TraceModule(), endpoint, 0, "SClEndpoint::Create",
             "() No PBX endpoint to register the client endpoint at");
  }
  return S_OK;
}

void Stop(bool) {
  if (SClEndpoint* endpoint = GetClientEndpoint()) {
    SClEventRecord down;
    down.type = SClETServerDown;
    endpoint->FireEventToAll(down);
    // The clients' connections close after this step: the event is handed to them first, for a
    // while at most (a client that does not answer is not waited for).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (SClEventImpl::UndeliveredEvents() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Release() {
  SClEndpoint* endpoint = GetClientEndpoint();
  if (!endpoint) return;
  if (g_closedObserver) Com::Remote::RemoveConnectionClosedObserver(g_closedObserver);
  g_closedObserver = 0;
  if (VkTCL::STclEndpoint* pbx = PBXCtl::GetPBXEndpoint())
    for (int type : kDeviceTypes) pbx->RegisterBaseEndpoint(type, nullptr);
  SetClientEndpoint(nullptr);
  delete endpoint;
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.initialise = Initialise;
  hooks.stop = Stop;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::ComClient, Hooks());

}  // namespace

}  // namespace ClientCom
