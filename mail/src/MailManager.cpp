#include "mail/MailManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <new>
#include <thread>

#include "mail/SmtpClient.h"
#include "mail/VoxMail.h"
#include "service_base/MailTexts.h"
#include "velklib/Config.h"
#include "velklib/Directory.h"
#include "velklib/EventLog.h"
#include "velklib/File.h"
#include "velklib/Home.h"
#include "velklib/LockGuard.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Mail {

namespace M = Srv::Mail;

namespace {

constexpr unsigned kEventMailDelivered = 0x01022203;
constexpr unsigned kEventMailMoved = 0xC102020A;
constexpr unsigned kEventMailNotMoved = 0xC102020B;
constexpr unsigned short kQueueEventCategory = 3;

std::atomic<unsigned> g_managerModule{0};
std::atomic<unsigned> g_queueModule{0};
std::atomic<int64_t> g_minuteMs{60000};

int Setting(Tools::SConfig& options, const char* name, int fallback) {
  const int value = options.GetNumValue(name, -1);
  return value == -1 ? fallback : value;
}

void ReportEvent(unsigned id, unsigned short type, const std::vector<std::string>& strings) {
  try {
    Tools::SEventLog log;
    log.NewEvent(id, type, kQueueEventCategory);
    for (const std::string& s : strings) log.AddString(Tools::Utf8ToWide(s));
    log.Report();
  } catch (const Tools::SEventLogException&) {
    // No event source: the trace line stands alone.
  }
}

std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }

// `folder` and `name` joined by one separator.
std::string Join(const std::string& folder, const std::string& name) {
  std::string out = folder;
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out + "/" + name;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------------

SMailQueueSettings SMailQueueSettings::Read() {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  SMailQueueSettings s;
  s.minutesBeforeWarning = Setting(options, "MinutesBeforeMailWarning", s.minutesBeforeWarning);
  s.hoursBeforeGiveUp = Setting(options, "HoursBeforeMailGiveup", s.hoursBeforeGiveUp);
  s.minutesBetweenRetries = Setting(options, "MinutesBetweenMailRetrys", s.minutesBetweenRetries);
  s.maxLinesToCite = Setting(options, "MailMaxLinesToCite", s.maxLinesToCite);
  s.logAllSuccesses = Setting(options, "LogSuccessForAllEMails", 0) > 0;
  s.secondsBetweenMails = Setting(options, "TimeBetweenMailTransactions", s.secondsBetweenMails);
  s.newSessionPerMail = Setting(options, "CreateNewSessionForEachMail", 0) > 0;
  s.smtpTimeout = Setting(options, "SMTPTimeout", s.smtpTimeout);
  s.caFile = options.GetString("SMTPCAFile");
  s.clearTextAuth = Setting(options, "SMTPAllowClearTextAuth", 0) > 0;
  return s;
}

// ---- the manager ------------------------------------------------------------------------------------

#define MGR_TRACE(level, name, message) VK_TRACE(level, traceModule, this, 0, name, message)

void MailManager::SetMinuteLength(int64_t milliseconds) { g_minuteMs.store(milliseconds > 0 ? milliseconds : 60000); }
int64_t MailManager::MinuteLength() { return g_minuteMs.load(); }

MailManager::MailManager(const std::string& folder, const std::string& serverName, int port, bool startThread)
    : traceModule(Tools::TraceModuleOnce(g_managerModule, "SrvMailMgr", Tools::TraceError)), queueFolder(folder) {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  base64LineLength = Setting(options, "MaxBase64LineLength", 898);
  smtpClient.reset(new (std::nothrow) CSmtpClient("SMTP", 0, base64LineLength));
  if (smtpClient) smtpClient->SetServer(serverName, port < 0 || port > 65535 ? 25u : static_cast<unsigned>(port));
  else MGR_TRACE(Tools::TraceError, "MailManager::MailManager", "Could not allocate SMTP client object.");
  if (startThread) StartMailManagerThread();
}

MailManager::~MailManager() {
  if (thread) {
    thread->Stop();
    wakeUp.Signal();
    if (!thread->WaitForTermination(Tools::STimeInterval(0, 10))) {
      if (smtpClient) smtpClient->Abort();
      thread->WaitForTermination();
    }
    thread.reset();
  }
  smtpClient.reset();
}

bool MailManager::StartMailManagerThread() {
  if (thread) return false;
  const SMailQueueSettings settings = SMailQueueSettings::Read();
  if (smtpClient) {
    smtpClient->SetTimeout(settings.smtpTimeout);
    smtpClient->SetCAFile(settings.caFile);
    smtpClient->AllowClearTextAuthentication(settings.clearTextAuth);
  }
  thread.reset(new (std::nothrow) MailManagerThread(*this));
  if (!thread) return false;
  // The queue is in place before the thread looks at it; the scan's wake-up starts the first pass.
  ReadMailDirectory();
  thread->Resume();
  MGR_TRACE(Tools::TraceInfo, "MailManager::StartMailManagerThread", "() started new mail delivery thread");
  return true;
}

void MailManager::StopMailManagerThread() {
  if (!thread) return;
  thread->Stop();
  wakeUp.Signal();
  if (!thread->WaitForTermination(Tools::STimeInterval(0, 10))) {
    // The thread waits inside an SMTP exchange: its connection is broken off so that it ends; the
    // object is freed only after its thread has ended.
    MGR_TRACE(Tools::TraceWarning, "MailManager::StopMailManagerThread", "() mail delivery thread still busy, aborting its session");
    if (smtpClient) smtpClient->Abort();
    thread->WaitForTermination();
  }
  MGR_TRACE(Tools::TraceInfo, "MailManager::StopMailManagerThread", "() stopped current mail delivery thread");
  thread.reset();
  if (smtpClient) smtpClient->Disconnect();
}

void MailManager::Notify(const std::wstring& path) {
  // A scan may have found the file before its writer announced it: it is queued once.
  for (const auto& queued : queue)
    if (queued && queued->path == path) return;
  auto entry = std::make_unique<QueueEntry>();
  entry->path = path;
  entry->queuedAt = entry->lastTryAt = Tools::GetWallClockMs();
  queue.push_back(std::move(entry));
}

void MailManager::NotifyNewMail(const std::wstring& path) {
  {
    Tools::SWaitAndSignal guard(queueLock);
    Notify(path);
    MGR_TRACE(Tools::TraceInfo, "MailManager::NotifyNewMail", "() " << M::TraceAddedMailFile << Narrow(path));
  }
  wakeUp.Signal();
}

void MailManager::ReadMailDirectory() {
  constexpr const char* kName = "MailManager::ReadMailDirectory";
  std::vector<std::wstring> names;
  Tools::SDirectory folder(queueFolder);
  if (!folder.First(Tools::FileTypeRegular)) return;
  do {
    names.push_back(folder.GetEntryName());
  } while (folder.Next());
  folder.Close();
  {
    Tools::SWaitAndSignal guard(queueLock);
    // Mail already queued keeps its age, its last try and whether its sender was warned; what left
    // the folder leaves the queue.
    std::vector<std::wstring> found;
    for (const std::wstring& name : names) {
      const std::wstring lower = Tools::ToLowerW(name);
      if (!name.empty() && name[0] == L'q' && lower.size() >= 4 && lower.compare(lower.size() - 4, 4, L".tmp") == 0)
        found.push_back(Tools::Utf8ToWide(Join(queueFolder, Narrow(name))));
    }
    for (auto it = queue.begin(); it != queue.end();) {
      if (*it && std::find(found.begin(), found.end(), (*it)->path) != found.end()) {
        ++it;
        continue;
      }
      if (*it) MGR_TRACE(Tools::TraceInfo, kName, "() " << M::TraceRemovedMailFile << Narrow((*it)->path));
      it = queue.erase(it);
    }
    for (const std::wstring& name : names) {
      const std::wstring lower = Tools::ToLowerW(name);
      if (!name.empty() && name[0] == L'q' && lower.size() >= 4 && lower.compare(lower.size() - 4, 4, L".tmp") == 0) {
        const std::wstring path = Tools::Utf8ToWide(Join(queueFolder, Narrow(name)));
        const size_t before = queue.size();
        Notify(path);
        if (queue.size() == before) continue;  // queued before
        // Its age counts from when it was written, not from this scan.
        struct stat st {};
        if (::stat(Narrow(path).c_str(), &st) == 0) {
          const int64_t written = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
          queue.back()->queuedAt = queue.back()->lastTryAt = std::min(written, queue.back()->queuedAt);
        }
        MGR_TRACE(Tools::TraceInfo, kName, "() " << M::TraceAddedMailFile << Narrow(name));
      } else {
        MGR_TRACE(Tools::TraceWarning, kName, "() invalid file in mail queue folder, ignored. (" << Narrow(name) << ")");
      }
    }
  }
  wakeUp.Signal();
}

CVoxMail* MailManager::CreateVoxMail(const void* traceContext) {
  if (!smtpClient) return nullptr;
  return new (std::nothrow) CVoxMail(this, traceContext);
}

std::vector<std::wstring> MailManager::QueuedFiles() {
  Tools::SWaitAndSignal guard(queueLock);
  std::vector<std::wstring> out;
  for (const auto& entry : queue) out.push_back(entry->path);
  return out;
}

namespace {

// The client's error, with what failed when it says more (a refused TLS handshake's reason): the
// notices carry it where the server gave no reply.
std::string WhatFailed(const CSmtpClient& client) {
  const std::string failure = client.GetLastFailure();
  return client.GetLastError() + (failure.empty() ? "" : " " + failure);
}

void SendNotice(MailManager& manager, CMail& failed, const char* subject, const std::string& body,
                const std::string& reply, const std::string& cited) {
  CVoxMail notice(&manager, nullptr);
  notice.systemGenerated = true;
  // The envelope's sender stays empty (no notice about a notice); the header names the queue's own
  // sender and the date, as every mail must.
  if (CSmtpClient* client = manager.GetSmtpClient(); client && !client->GetSenderAddress().empty())
    notice.SetFrom(client->GetSenderAddress());
  notice.SetDate(Tools::STime().AsString(0));
  notice.AddTo(failed.GetSender());
  notice.SetSubject(subject);
  std::string text = body + M::ServerSaidSeparator + reply;
  if (!cited.empty()) text += "\n---------------------------------\nYour mail (just the first lines):\n" + cited + "\n[...]\n";
  notice.SetText(text);
  bool transient = false;
  notice.Send(transient);
}

}  // namespace

void MailManager::SendWarningMail(CMail& failed, const std::string& reply, const std::string& cited) {
  SendNotice(*this, failed, M::WarningSubject, M::WarningBody, reply, cited);
}

void MailManager::SendGiveUpMail(CMail& failed, const std::string& reply, const std::string& cited, const char* text) {
  SendNotice(*this, failed, M::FailureSubject, text, reply, cited);
}

// ---- the sender thread ------------------------------------------------------------------------------

#undef MGR_TRACE
#define QUEUE_TRACE(level, message) \
  VK_TRACE(level, traceModule, this, 0, "MailMgr::MailMgrThread::Main", message)

MailManager::MailManagerThread::MailManagerThread(MailManager& manager)
    : Tools::SThread(1000, OwnerDeletes, PriorityBelowNormal),
      wakeUp(&manager.wakeUp),
      manager(manager),
      traceModule(Tools::TraceModuleOnce(g_queueModule, "SrvMQueue", Tools::TraceError)),
      settings(SMailQueueSettings::Read()) {}

void MailManager::MailManagerThread::GiveUp(QueueEntry& entry, CVoxMail& mail, std::string report,
                                            const std::string& reply, const std::string& cited, const char* text) {
  const std::string path = Narrow(entry.path);
  const std::string lastError = manager.smtpClient->GetLastError();
  if (!mail.systemGenerated) manager.SendGiveUpMail(mail, reply, cited, text);
  const std::string folder = Join(manager.queueFolder, M::UndeliverableFolder);
  if (!Tools::FileExists(folder)) Tools::Plat::MakePrivateFolders(folder);
  const std::string target = Join(folder, FileNameOf(path));
  if (!CMailSmtp::RemovePasswordFromFile(path)) {
    ReportEvent(kEventMailNotMoved, Tools::EventLogErrorType, {mail.GetRecipients(), target});
  } else {
    Tools::SFile::Move(path, target, false);
    report += std::string(M::TraceMailFileMoved) + "'" + target + "'.";
    ReportEvent(kEventMailMoved, Tools::EventLogErrorType, {target, lastError, mail.GetRecipients()});
  }
  QUEUE_TRACE(Tools::TraceError, "() " << M::TraceError << report << M::TraceGaveUp);
}

void MailManager::MailManagerThread::Handle(QueueEntry& entry, bool& remove) {
  CSmtpClient& client = *manager.smtpClient;
  CVoxMail mail(&manager, nullptr);
  const std::string path = Narrow(entry.path);
  QUEUE_TRACE(Tools::TraceInfo2, "() trying to send mail from file: " << path);
  if (!settings.newSessionPerMail) {
    if (!sessionRefused && !client.IsOpen() && !client.ConnectWithAccountData()) {
      QUEUE_TRACE(Tools::TraceError, "Could not connect to SMTP server \"" << client.GetServerHost() << "\".");
      sessionRefused = true;
      refusedError = WhatFailed(client);
      refusedReply = client.GetLastResponse();
    }
    // The session was refused before any mail was offered (a login, a certificate, no STARTTLS, no
    // server): every mail of this pass counts as tried, so that its sender is warned and it is given
    // up in the end, as for a refusal of the mail itself.
    if (sessionRefused) {
      Failed(entry, mail, path, refusedError, refusedReply, true, remove);
      return;
    }
  }
  bool transient = false;
  if (mail.SendFromFile(path, transient)) {
    if (settings.logAllSuccesses)
      ReportEvent(kEventMailDelivered, Tools::EventLogInformationType,
                  {mail.GetSender(), mail.GetRecipients(), mail.GetSubject(), client.GetServerHost()});
    QUEUE_TRACE(Tools::TraceInfo2, "() successful send mail from file: " << path);
    if (!Tools::SFile::Remove(path, true)) QUEUE_TRACE(Tools::TraceWarning, "Could not delete file \"" << path << "\".");
    remove = true;
    return;
  }
  Failed(entry, mail, path, WhatFailed(client), client.GetLastResponse(), transient, remove);
}

void MailManager::MailManagerThread::Failed(QueueEntry& entry, CVoxMail& mail, const std::string& path,
                                            const std::string& error, const std::string& reply, bool transient,
                                            bool& remove) {
  std::string report = error + " (" + path + ")";
  const std::string cited = mail.ReadFirstLinesFromFile(path, settings.maxLinesToCite);
  entry.lastTryAt = Tools::GetWallClockMs();
  entry.tried = true;
  if (!reply.empty()) report += " Server said: \"" + reply + "\".";
  if (transient) {
    QUEUE_TRACE(Tools::TraceWarning, "() warning: " << report << " I will try again later.");
    const int64_t minute = MinuteLength();
    const int64_t elapsed = entry.lastTryAt - entry.queuedAt;
    if (elapsed / (60 * minute) >= settings.hoursBeforeGiveUp) {
      GiveUp(entry, mail, report, reply.empty() ? error : reply, cited, M::FailureBodyTimeLimit);
      remove = true;
    } else if (!entry.warned && elapsed / minute >= settings.minutesBeforeWarning && !mail.systemGenerated) {
      manager.SendWarningMail(mail, reply.empty() ? error : reply, cited);
      entry.warned = true;
    }
    return;
  }
  GiveUp(entry, mail, report, reply.empty() ? error : reply, cited, M::FailureBody);
  remove = true;
}

void MailManager::MailManagerThread::Main() {
  QUEUE_TRACE(Tools::TraceInfo, "() " << M::TraceQueueThreadStarted);
  if (!manager.smtpClient) {
    running.store(false);
    QUEUE_TRACE(Tools::TraceError, "No SMTP client created. Terminating mail thread.");
  }
  while (running.load()) {
    // At least a minute between passes: a queue that fails at once is not retried in a tight loop.
    wakeUp->Wait(Tools::STimeInterval(static_cast<int64_t>(std::max(settings.minutesBetweenRetries, 1)) * MinuteLength()));
    if (!running.load()) break;
    WorkQueue();
  }
  // A stopped thread leaves no session open: the next thread connects with the settings it is given.
  if (manager.smtpClient) manager.smtpClient->Disconnect();
  QUEUE_TRACE(Tools::TraceInfo, "() queue thread stopped");
}

void MailManager::MailManagerThread::WorkQueue() {
  Tools::SLockGuard guard(manager.queueLock);
  QUEUE_TRACE(Tools::TraceInfo, "() queue thread works");
  sessionRefused = false;
  auto it = manager.queue.begin();
  const int64_t retryGap = static_cast<int64_t>(std::max(settings.minutesBetweenRetries, 1)) * MinuteLength();
  while (it != manager.queue.end()) {
    QueueEntry* entry = it->get();
    // A pass woken by new mail leaves a deferred mail alone until its own retry time has come.
    if (entry && entry->tried && Tools::GetWallClockMs() - entry->lastTryAt < retryGap) {
      ++it;
      continue;
    }
    bool remove = false;
    guard.Unlock();
    if (!entry) {
      QUEUE_TRACE(Tools::TraceError, M::ErrQueueElementInvalid);
      remove = true;
    } else {
      Handle(*entry, remove);
    }
    guard.Lock();
    auto next = std::next(it);
    if (remove) manager.queue.erase(it);
    it = next;
    if (!settings.newSessionPerMail && it == manager.queue.end()) manager.smtpClient->Disconnect();
    if (!running.load()) return;
    if (settings.secondsBetweenMails > 0 && it != manager.queue.end() && !sessionRefused) {
      guard.Unlock();
      PauseBetweenMails();
      guard.Lock();
      if (!running.load()) return;
    }
  }
}

void MailManager::MailManagerThread::PauseBetweenMails() {
  // Called without the queue lock: new mail is queued meanwhile. A stop ends the pause early.
  for (int i = 0; i < settings.secondsBetweenMails * 10 && running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace Mail
