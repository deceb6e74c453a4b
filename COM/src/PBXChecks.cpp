// Settings tried out before an administration tool stores them: a test mail through a given SMTP
// server, a CDR file that must be writable, a CDR database connection; and the volume of the hold
// music the running server plays.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <new>

#include "COM/ClPBX.h"
#include "Gatekeeper/CdrManager.h"
#include "OnHoldFileManager/OnHoldFileManager.h"
#include "config/CDSManager.h"
#include "mail/MailManager.h"
#include "mail/MailSmtp.h"
#include "mail/SmtpClient.h"
#include "service/PathHelper.h"
#include "service_base/ResourceTexts.h"
#include "velklib/File.h"
#include "velklib/Time.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace {

constexpr char kTestMailPreamble[] =
    "This is a MIME encapsulated multipart message-\n"
    "please use a MIME-compliant e-mail program to open it.\n\n"
    "Dies ist eine mehrteilige Nachricht im MIME-Format -\n"
    "bitte verwenden Sie zum Lesen ein MIME-konformes Mailprogramm.\n\n";

constexpr HRESULT HR_BAD_PATHNAME = HRESULT_FROM_WIN32(161);
constexpr int kTestMailTimeoutSeconds = 15;
// Test mails under way at once; more are answered "busy" at once instead of holding call threads.
constexpr int kMostTestMails = 2;
std::atomic<int> g_testMails{0};
constexpr HRESULT HR_BUSY = HRESULT_FROM_WIN32(170);  // ERROR_BUSY

std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }

}  // namespace

HRESULT SClPBX::SendTestMail(const std::wstring& server, const std::wstring& recipient, const std::wstring& account,
                             const std::wstring& password, int32_t port, int32_t tls) {
  static const char* const kName = "SClPBX::SendTestMail";
  char host[128] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::unique_ptr<Mail::CSmtpClient> client(new (std::nothrow) Mail::CSmtpClient("TestSmtpClient", 0, 0));
  if (!client) {
    COMAPI_TRACE(Tools::TraceError, this, kName, "() Allocation of CSmtpClient failed.");
    return E_FAIL;
  }
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    // The server connects out to any host and port it is given: administrators only.
    AdminCom::RequireAdmin();
    struct SSlot {
      bool taken = ++g_testMails <= kMostTestMails;
      ~SSlot() { --g_testMails; }
    } slot;
    if (!slot.taken) {
      COMAPI_TRACE(Tools::TraceWarning, this, kName, "() " << kMostTestMails << " test mails under way, refused");
      return HR_BUSY;
    }
    Mail::CMailSmtp mail(client.get(), this);
    const Tools::STime now;
    const unsigned usedPort = port < 1 || port > 65535 ? 25u : static_cast<unsigned>(port);
    client->SetServer(Narrow(server), usedPort);
    // A test waits briefly for a server that does not answer: the mail settings' time-out, a short
    // one at most.
    const int configured = Mail::SMailQueueSettings::Read().smtpTimeout;
    client->SetTimeout(configured > 0 ? std::min(configured, kTestMailTimeoutSeconds) : kTestMailTimeoutSeconds);
    client->UseSecureConnection(tls == 1);
    client->SetLocalHost(host);
    mail.SetAccountData(Narrow(account), Narrow(password));
    // The test mail goes from the recipient's own address to it.
    mail.SetSender(Narrow(recipient));
    mail.AddTo(Narrow(recipient));
    mail.SetDate(now.AsString(0, Tools::STime::Local));
    mail.SetSubject(Narrow(Srv::Res::TestMailSubject));
    mail.SetText(kTestMailPreamble);
    mail.AddBodyPart(Narrow(Srv::Res::TestMailBody), std::string());
    bool transient = false;
    if (!mail.Send(transient)) {
      COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() E_FAIL");
      return E_FAIL;
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPBX::SendTestMail(const std::wstring& server, const std::wstring& recipient) {
  // The short form: no account, port 25, no TLS.
  return SendTestMail(server, recipient, std::wstring(), std::wstring(), 25, 0);
}

HRESULT SClPBX::CheckCDRFilePath(const std::wstring& path) {
  static const char* const kName = "SClPBX::CheckCDRFilePath";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    HRESULT hr = S_OK;
    std::wstring local;
    SPathHelper paths(true);
    if (!paths.GetLocalPath(local, path) || (path.find(L'\\') == std::wstring::npos && path.find(L':') == std::wstring::npos &&
                                             path.find(L'/') == std::wstring::npos)) {
      hr = HR_BAD_PATHNAME;
    } else {
      const bool existed = Tools::FileExists(local);
      Tools::SFile file;
      if (file.Open(local, Tools::FileModeReadWrite, Tools::FileCreate)) {
        file.Close();
        // A file made only for the check goes again; an existing one keeps its content.
        if (!existed) Tools::SFile::Remove(local);
      } else {
        hr = SClUtils::FileErrorToHResult(file.GetLastErrorCode());
      }
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() " << STraceCOMError::ErrorText(hr));
    return hr;
  });
}

HRESULT SClPBX::TestCDRDBConnection(const std::wstring& connection, std::wstring* error) {
  static const char* const kName = "SClPBX::TestCDRDBConnection";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    if (error) error->clear();
    VkGk::SCDRManagerImpl* cdr = VkGk::GetCDRManager();
    if (!cdr) Com::IssueError(E_FAIL);
    std::wstring text;
    const int answer = cdr->TestDBConnection(connection, text);
    const HRESULT hr = answer == 0 ? S_OK : S_FALSE;
    if (answer != 0 && error) *error = text;
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "()" << STraceCOMError::ErrorText(hr));
    return hr;
  });
}

namespace {
constexpr int32_t kHoldMusicLevelLowest = 0;
constexpr int32_t kHoldMusicLevelHighest = 400;
}  // namespace

HRESULT SClPBX::AdjHoldmusicVolume(int32_t volume, int32_t store) {
  static const char* const kName = "SClPBX::AdjHoldmusicVolume";
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << volume << "," << store << ")");
  // A level in percent: silence up to four times the file's own level; beyond that the music only
  // clips into noise.
  if (volume < kHoldMusicLevelLowest || volume > kHoldMusicLevelHighest) return E_INVALIDARG;
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    // The running level is what every held caller hears, the stored one the server's setting: both are
    // the administrators' (a refusal leaves its audit event).
    AdminCom::RequireAdmin();
    if (OnHoldFileMgr::SOnHoldFileManager* music = OnHoldFileMgr::GetOnHoldFileManager())
      music->SetPlaybackLevel(0, volume);
    if (store) {
      CDS::SCDSManager* cache = CDS::GetCDSManager();
      if (!cache) throw SConfigStore::CMException(L"no configuration store");
      // A concurrent change of the entry is met once with the entry read afresh.
      for (int attempt = 0;; ++attempt) {
        try {
          SConfigStore::CMGlobalConfigEntry g = cache->GetGlbCfg(attempt > 0);
          if (g.IsNull()) throw SConfigStore::CMException(L"no global configuration");
          g.set_HoldmusicVolume(static_cast<int16_t>(volume));
          g.Update(true);
          break;
        } catch (const SConfigStore::CMException&) {
          if (attempt > 0) throw;
        }
      }
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPBX::GetHoldMusicVolume(int32_t* volume) {
  static const char* const kName = "SClPBX::GetHoldMusicVolume";
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "()");
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!volume) Com::IssueError(E_POINTER);
    // The stored volume, which the music starts with; a volume never stored leaves the value alone.
    CDS::SCDSManager* cache = CDS::GetCDSManager();
    if (!cache) throw SConfigStore::CMException(L"no configuration store");
    const SConfigStore::CMGlobalConfigEntry g = cache->GetLibManager().GetGlobalConfigEnum().GetCurrentObject();
    if (!g.IsNull() && !g.get_IsHoldmusicVolumeNull()) *volume = static_cast<int16_t>(g.get_HoldmusicVolume());
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() volume= " << *volume);
    return S_OK;
  });
}
