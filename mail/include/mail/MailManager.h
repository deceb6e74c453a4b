// The mail queue: a folder of queue files, the list of files to send, the one SMTP client through
// which queued mail leaves, and the sender thread that delivers the queue, retries transient
// failures, warns a mail's originator after a while and finally gives up (a give-up mail, the file
// moved into "Undeliverable").
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "velklib/Lock.h"
#include "velklib/Thread.h"
#include "velklib/Time.h"

namespace Mail {

class CMail;
class CSmtpClient;
class CVoxMail;

// The queue's settings (local settings, section "Options"); each -1 or missing value takes the default.
struct SMailQueueSettings {
  int minutesBeforeWarning = 2880;   // "MinutesBeforeMailWarning"
  int hoursBeforeGiveUp = 168;       // "HoursBeforeMailGiveup"
  int minutesBetweenRetries = 30;    // "MinutesBetweenMailRetrys"
  int maxLinesToCite = 15;           // "MailMaxLinesToCite"
  bool logAllSuccesses = false;      // "LogSuccessForAllEMails" > 0
  int secondsBetweenMails = 1;       // "TimeBetweenMailTransactions"
  bool newSessionPerMail = false;    // "CreateNewSessionForEachMail" > 0
  int smtpTimeout = 300;             // "SMTPTimeout", seconds; 0 waits without limit
  std::string caFile;                // "SMTPCAFile": trusted CA certificates (PEM); empty: the system's
  bool clearTextAuth = false;        // "SMTPAllowClearTextAuth" > 0: AUTH PLAIN/LOGIN also without TLS

  static SMailQueueSettings Read();
};

class MailManager {
public:
  struct QueueEntry {
    std::wstring path;
    int64_t queuedAt = 0;   // wall clock, milliseconds since 1970
    int64_t lastTryAt = 0;  // when the last send failed; the creation time at first
    bool warned = false;
    bool tried = false;     // a send failed and the mail waits for its next try
  };

  class MailManagerThread : public Tools::SThread {
  public:
    explicit MailManagerThread(MailManager& manager);
    void Main() override;
    void Stop() { running.store(false); }

  private:
    // One pass over the queue, under its lock except while an entry is handled or the pause between
    // two mails runs.
    void WorkQueue();
    // The pause between two mails of a pass.
    void PauseBetweenMails();
    // Handles one entry with the queue lock released.
    void Handle(QueueEntry& entry, bool& remove);
    // A send that failed: retried later (warning its sender once it waited long enough, given up at
    // the time limit) when `transient`, else given up at once.
    void Failed(QueueEntry& entry, CVoxMail& mail, const std::string& path, const std::string& error,
                const std::string& reply, bool transient, bool& remove);
    void GiveUp(QueueEntry& entry, CVoxMail& mail, std::string report, const std::string& reply,
                const std::string& cited, const char* text);

    Tools::SSyncPoint* wakeUp;
    MailManager& manager;
    unsigned traceModule;
    std::atomic<bool> running{true};
    SMailQueueSettings settings;
    // This pass's session was refused at connect time, with the client's error and the server's reply.
    bool sessionRefused = false;
    std::string refusedError;
    std::string refusedReply;
  };

  // `startThread` false leaves the thread to StartMailManagerThread, after the client is configured.
  MailManager(const std::string& queueFolder, const std::string& serverName, int port, bool startThread = true);
  ~MailManager();
  MailManager(const MailManager&) = delete;
  MailManager& operator=(const MailManager&) = delete;

  bool StartMailManagerThread();
  void StopMailManagerThread();
  void NotifyNewMail(const std::wstring& path);
  // Rebuilds the queue from the folder's "q*.tmp" files.
  void ReadMailDirectory();
  // A new voicemail mail bound to this queue, owned by the caller; null without SMTP client.
  CVoxMail* CreateVoxMail(const void* traceContext);
  std::string GetQueueFolder() const { return queueFolder; }
  CSmtpClient* GetSmtpClient() const { return smtpClient.get(); }
  void SendWarningMail(CMail& failed, const std::string& reply, const std::string& cited);
  void SendGiveUpMail(CMail& failed, const std::string& reply, const std::string& cited, const char* text);

  bool IsThreadRunning() const { return thread != nullptr; }
  // The files queued now, in order.
  std::vector<std::wstring> QueuedFiles();

  // The length of the queue's minute (retry wait, warning and give-up times); tests shorten it.
  static void SetMinuteLength(int64_t milliseconds);
  static int64_t MinuteLength();

private:
  friend class MailManagerThread;
  void Notify(const std::wstring& path);  // appends without trace

  std::list<std::unique_ptr<QueueEntry>> queue;
  Tools::SMutex queueLock;
  unsigned traceModule;
  int base64LineLength;
  std::unique_ptr<MailManagerThread> thread;
  std::string queueFolder;
  Tools::SSyncPoint wakeUp;
  std::unique_ptr<CSmtpClient> smtpClient;
};

// The server's mail manager, made by the start-up; null before that and after the teardown.
MailManager* GetMailManager();

}  // namespace Mail
