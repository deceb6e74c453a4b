// The server's COM listeners: opened by the start-up once the class objects are registered, closed
// first by a stop.
#include <algorithm>
#include <memory>
#include <mutex>

#include "com/remote/RemoteSettings.h"
#include "com/remote/Server.h"
#include "seam/StartupSeam.h"
#include "velklib/Config.h"
#include "velklib/Home.h"
#include "velklib/Socket.h"
#include "velklib/Trace.h"

namespace Com::Remote {

namespace {

// Guards g_server. Start holds it for the whole opening, so two starts at once cannot both build a
// server.
std::mutex g_lock;
// Null while there is nothing to close; Stop empties it again, after which Start may build a new
// server.
std::unique_ptr<SComServer> g_server;

#define ACCESS_TRACE(level, message) VK_TRACE(level, RemoteTraceModule(), nullptr, 0, "SRemoteAccess::Start", message)

// Numbers out of range are pulled to the nearest bound instead of being refused: a pool size of 0
// becomes 1 and one of 1000 becomes 256. The lower bounds also keep a negative setting from
// turning into a huge count in the casts to unsigned types.
SServerOptions ReadOptions() {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  SServerOptions o;
  o.socketPath = Tools::Plat::RunFolder() + "/com.sock";
  o.socketGroup = options.GetString(Setting::SocketGroup, "");
  o.poolSize = static_cast<unsigned>(std::clamp(options.GetNumValue(Setting::CallPoolSize, Setting::Default::CallPoolSize), 1, 256));
  o.limits.maxObjects =
      static_cast<unsigned>(std::clamp(options.GetNumValue(Setting::MaxObjects, Setting::Default::MaxObjects), 1, 1 << 20));
  o.limits.callDeadlineMs = static_cast<unsigned>(
      std::clamp(options.GetNumValue(Setting::ClientCallDeadline, Setting::Default::ClientCallDeadline), 100, 600000));
  o.maxConnections = static_cast<size_t>(
      std::clamp(options.GetNumValue(Setting::MaxConnections, Setting::Default::MaxConnections), 1, 1 << 20));
  o.maxConnectionsPerCaller = static_cast<unsigned>(
      std::clamp(options.GetNumValue(Setting::MaxConnectionsPerCaller, Setting::Default::MaxConnectionsPerCaller), 1, 1 << 20));
  o.tls = options.GetBool(Setting::TlsListener, Setting::Default::TlsListener);
  o.tlsAddress = options.GetString(Setting::TlsAddress, "");
  if (o.tlsAddress.empty()) {
    // Unless set on its own, where every other listener of the server is.
    Tools::SInAddr address;
    std::string configured;
    o.tlsAddress = Tools::SIPSocket::GetListenAddress(address, configured) ? address.AsString()
                                                                          : Setting::Default::TlsAddress;
  }
  // Clamped before the cast to 16 bits, which would otherwise wrap: 70000 becomes 65535, not 4464.
  o.tlsPort = static_cast<uint16_t>(std::clamp(options.GetNumValue(Setting::TlsPort, Setting::Default::TlsPort), 0, 65535));
  o.certFile = options.GetString(Setting::TlsCertFile, "");
  o.keyFile = options.GetString(Setting::TlsKeyFile, "");
  o.caFile = options.GetString(Setting::TlsCaFile, "");
  o.clientMapFile = Tools::Plat::SettingsFolder() + "/com-clients.map";
  return o;
}

HRESULT Start(Srv::SStartupContext&) {
  std::lock_guard<std::mutex> guard(g_lock);
  // A repeated start keeps the present server and does not read the settings again.
  if (g_server) return S_OK;
  SServerOptions options = ReadOptions();
  auto server = std::make_unique<SComServer>(options);
  std::string error;
  if (!server->Start(error) && options.tls) {
    // The TLS listener's fault does not keep local programs out.
    ACCESS_TRACE(Tools::TraceError, "() " << error << "; only the Unix socket is opened");
    options.tls = false;
    // The options are handed over at construction, so the second try needs a new object to see tls
    // switched off.
    server = std::make_unique<SComServer>(options);
    error.clear();
    if (server->Start(error)) error.clear();
  }
  if (!error.empty()) {
    ACCESS_TRACE(Tools::TraceError, "() " << error);
    return E_FAIL;
  }
  g_server = std::move(server);
  return S_OK;
}

// The server stays in g_server, so that a later Stop still finds it.
void CloseListeners() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_server) g_server->CloseListeners();
}

void Stop() {
  // The pointer is taken out under the lock but stopped after its release, so a long stop does not
  // block the other entry points, and a second Stop finds null and does nothing.
  std::unique_ptr<SComServer> server;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    server = std::move(g_server);
  }
  if (server) server->Stop();
}

Srv::SRemoteAccessRegistration g_registration({&Start, &Stop, &CloseListeners});

}  // namespace

}  // namespace Com::Remote
