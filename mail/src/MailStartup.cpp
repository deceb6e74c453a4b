// The mail queue's place in the start-up: the one mail manager is made with the queue folder below the
// server's home and the store's SMTP server, its client is given the account, sender, TLS and
// authentication settings of the global configuration, and only then its thread starts. A change of
// those settings stops the thread, sets the client anew and starts the thread again; the teardown
// deletes the manager. The manager is the PBX call hub's mail slot.
#include <algorithm>
#include <mutex>
#include <new>

#include "config/CDSManager.h"
#include "mail/MailManager.h"
#include "mail/PbxMail.h"
#include "mail/SmtpClient.h"
#include "seam/Services.h"
#include "seam/StartupSeam.h"
#include "service_base/MailTexts.h"
#include "service_base/ResourceTexts.h"
#include "velklib/File.h"
#include "velklib/Home.h"
#include "velklib/Process.h"
#include "velklib/Resource.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"
#include "velklib/Utf8.h"

namespace Mail {

namespace {

constexpr const char* kName = "CServiceModule::InitMailManager";

std::mutex g_lock;
MailManager* g_manager = nullptr;
SMailManagerAdapter* g_adapter = nullptr;

// The SMTP values of the global configuration.
struct SSmtpConfig {
  std::string server;
  int port = -1;
  std::string user;
  std::string password;
  std::string sender;
  bool authentication = true;
  bool tls = true;

  ~SSmtpConfig() { WipeString(password); }
  unsigned ClientPort() const { return port < 0 || port > 65535 ? 25u : static_cast<unsigned>(port); }
};

SSmtpConfig ReadConfig(const SConfigStore::CMGlobalConfigEntry& e) {
  SSmtpConfig c;
  if (!e.get_IsMailServerNull()) c.server = Tools::WideToUtf8(e.get_MailServer());
  if (!e.get_IsSmtpPortNull()) c.port = e.get_SmtpPort();
  if (!e.get_IsSMTPUserNull()) c.user = Tools::WideToUtf8(e.get_SMTPUser());
  if (!e.get_IsSMTPPasswordNull()) {
    std::wstring clear = e.get_SMTPPasswordDecrypted();
    c.password = Tools::WideToUtf8(clear);
    std::fill(clear.begin(), clear.end(), L'\0');
  }
  if (!e.get_IsVoiceMailSenderAddressNull()) c.sender = Tools::WideToUtf8(e.get_VoiceMailSenderAddress());
  if (!e.get_IsUseSMTPAuthenticationNull()) c.authentication = e.get_UseSMTPAuthentication();
  if (!e.get_IsSmtpWithTlsNull()) c.tls = e.get_SmtpWithTls();
  return c;
}

void Configure(CSmtpClient& client, const SSmtpConfig& c) {
  client.SetAccountData(c.user, c.password, c.sender);
  client.SetServer(c.server, c.ClientPort());
  client.UseSecureConnection(c.tls);
  client.UseAuthentication(c.authentication);
}

const char* YesNo(bool value) { return value ? "yes" : "NO"; }

// <home>/<company>/<mail queue folder>/
std::string QueueFolder(unsigned module) {
  std::string base = Tools::GetSpecialFolder(Tools::CSIDL_LOCAL_APPDATA);
  if (base.empty()) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() querying local app data path failed. Cannot continue");
    return std::string();
  }
  auto separate = [](std::string& path) {
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '/';
  };
  std::string company = Tools::GetResourceString(Srv::Res::IdCompanyName);
  if (company.empty() && Tools::SProcess::Instance()) company = Tools::SProcess::Instance()->GetCompanyName();
  std::string queue = Tools::GetResourceString(Srv::Res::IdMailQueueFolder);
  if (queue.empty()) queue = "MailQueue";
  separate(base);
  base += company;
  separate(base);
  base += queue;
  separate(base);
  return base;
}

HRESULT InitMailManager(Srv::SStartupContext& context) {
  const unsigned module = context.host ? context.host->TraceModule() : 0;
  std::lock_guard<std::mutex> guard(g_lock);
  const std::string folder = QueueFolder(module);
  if (folder.empty()) return E_FAIL;
  Tools::Plat::MakePrivateFolders(folder + Srv::Mail::UndeliverableFolder);

  CDS::SCDSManager* store = CDS::GetCDSManager();
  if (!store) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() no configuration store");
    return S_OK;
  }
  SSmtpConfig config;
  try {
    config = ReadConfig(store->GetGlbCfg(false));
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() " << Tools::WideToUtf8(e.get_Message()));
    return S_OK;
  }
  VK_TRACE(Tools::TraceInfo3, module, nullptr, 0, kName,
           "() " << Tools::TraceNewLine << folder << Tools::TraceNewLine << config.server << ":" << config.ClientPort());
  if (context.host && context.host->IsStopPending()) return E_ABORT;

  if (!g_manager) {
    auto* manager = new (std::nothrow) MailManager(folder, config.server, config.port, false);
    if (!manager) return S_OK;
    CSmtpClient* client = manager->GetSmtpClient();
    if (!client) {
      VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() No SMTP client allocated.");
      delete manager;
      return S_OK;
    }
    // The client is set up before the thread may send anything (a queued mail must not leave
    // without the TLS and account it is configured for).
    Configure(*client, config);
    if (!manager->StartMailManagerThread())
      VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() start of mail manager thread failed !");
    g_manager = manager;
    g_adapter = new (std::nothrow) SMailManagerAdapter(*manager);
    PBXCtl::PBXServices().mail = g_adapter;
    return S_OK;
  }

  CSmtpClient* client = g_manager->GetSmtpClient();
  if (!client) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() No SMTP client allocated.");
    return S_OK;
  }
  bool differs = false;
  auto note = [&](bool changed, auto&& text) {
    if (!changed) return;
    differs = true;
    VK_TRACE(Tools::TraceInfo3, module, nullptr, 0, kName, text());
  };
  note(client->GetAccountUserName() != config.user, [&] { return "() SMTP user: '" + config.user + "'."; });
  note(!client->AccountPasswordIs(config.password),
       [&] { return std::string("() SMTP password: ") + (config.password.empty() ? "''" : "'XXXX'") + "."; });
  note(client->GetSenderAddress() != config.sender, [&] {
    return "() SMTP voice mail sender address: '" + client->GetSenderAddress() + "' -> '" + config.sender + "'.";
  });
  note(client->GetServerHost() != config.server,
       [&] { return "() SMTP server: '" + client->GetServerHost() + "' -> '" + config.server + "'."; });
  note(client->GetServerPort() != config.ClientPort(), [&] {
    return "() SMTP server port: " + std::to_string(client->GetServerPort()) + " -> " + std::to_string(config.ClientPort()) + ".";
  });
  note(client->IsAuthenticationEnabled() != config.authentication, [&] {
    return std::string("() SMTP authentication: ") + YesNo(client->IsAuthenticationEnabled()) + " -> " +
           YesNo(config.authentication) + ".";
  });
  note(client->IsSecureConnectionRequired() != config.tls, [&] {
    return std::string("() SMTP with TLS/SSL: ") + YesNo(client->IsSecureConnectionRequired()) + " -> " +
           YesNo(config.tls) + ".";
  });
  if (!differs) return S_OK;
  g_manager->StopMailManagerThread();
  VK_TRACE(Tools::TraceInfo3, module, nullptr, 0, kName, "() mail manager stopped.");
  Configure(*client, config);
  if (g_manager->StartMailManagerThread())
    VK_TRACE(Tools::TraceInfo3, module, nullptr, 0, kName, "() mail manager re-started.");
  else
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() start of mail manager thread failed !");
  return S_OK;
}

HRESULT Reinit(Srv::SStartupContext& context) {
  VK_TRACE(Tools::TraceInfo3, context.host ? context.host->TraceModule() : 0, nullptr, 0, kName,
           "() ### initialize mail manager");
  return InitMailManager(context);
}

void Release() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (PBXCtl::PBXServices().mail == g_adapter) PBXCtl::PBXServices().mail = nullptr;
  delete g_adapter;
  g_adapter = nullptr;
  delete g_manager;
  g_manager = nullptr;
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = InitMailManager;
  hooks.reinit = Reinit;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::MailManager, Hooks());

}  // namespace

MailManager* GetMailManager() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_manager;
}

}  // namespace Mail
