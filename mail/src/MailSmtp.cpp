// The mail queue file writer.
#include "mail/MailSmtp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

#include <openssl/rand.h>

#include "mail/Base64.h"
#include "mail/SmtpClient.h"
#include "service_base/MailTexts.h"
#include "velklib/EventLog.h"
#include "velklib/Process.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Mail {

namespace M = Srv::Mail;
namespace S = Srv::Smtp;

namespace {

constexpr unsigned kEventMailFileNotCreated = 0xC102020B;
constexpr unsigned kCopyBlock = 32768;

// Distinct for every mail object of the process (until 2^32 of them were made).
std::atomic<uint32_t> g_boundaryCounter{static_cast<uint32_t>(std::random_device{}())};

// File names that need no encoding.
bool IsPlainFileName(const std::string& name) {
  for (unsigned char c : name)
    if (!(std::isalnum(c) || std::strchr(" ._-+()!#$&'=@,~", c))) return false;
  return !name.empty();
}

// A parameter `name="value"`, or RFC 2231's `name*=utf-8''%XX...` for any other file name.
std::string FileNameParameter(const char* parameter, const std::string& fileName) {
  if (IsPlainFileName(fileName)) return std::string("; ") + parameter + "=\"" + fileName + "\"";
  bool clean = true;
  Tools::Utf8ToWide(fileName, &clean);
  std::string out = std::string("; ") + parameter + "*=" + (clean ? "utf-8" : "iso-8859-1") + "''";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : fileName) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string JoinAddresses(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& a : list) {
    if (!out.empty()) out += ", ";
    out += CMail::FormatAddress(a);
  }
  return out;
}

}  // namespace

#define MAIL_TRACE(level, name, message) VK_TRACE(level, TraceModule(), traceContext, 0, name, message)

CMailSmtp::CMailSmtp(CSmtpClient* client, const void* traceContext) : CMail(traceContext), client(client) {}

CMailSmtp::~CMailSmtp() = default;

unsigned CMailSmtp::TraceModule() const { return client ? client->TraceModule() : CMail::TraceModule(); }

std::string CMailSmtp::GetLastError() const {
  if (!fileError.empty()) return fileError;
  return client ? client->GetLastError() : std::string();
}

const std::string& CMailSmtp::GetBoundary() {
  if (boundary.empty()) boundary = "xyz" + std::to_string(g_boundaryCounter.fetch_add(1));
  return boundary;
}

bool CMailSmtp::WriteDataToFile(Tools::SFile& file, const std::string& data) {
  if (data.empty() || file.Write(data.data(), static_cast<int>(data.size()))) return true;
  file.CloseAndRemove(true);
  MAIL_TRACE(Tools::TraceError, "CMailSmtp::WriteDataToFile", "Can not write to mail file.");
  fileError = M::ErrWriteMailFile;
  return false;
}

std::string CMailSmtp::MessageIdLine() const {
  if (messageId.empty()) {
    // Random digits at the sender's domain (the host's name for a mail without sender).
    const std::string& address = sender.empty() ? from : sender;
    std::string domain;
    const size_t at = address.rfind('@');
    if (at != std::string::npos) domain = address.substr(at + 1, address.find('>', at) - at - 1);
    if (domain.empty()) {
      char host[256] = {};
      domain = ::gethostname(host, sizeof host - 1) == 0 && *host ? host : "localhost";
    }
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
      std::random_device device;
      for (unsigned char& b : random) b = static_cast<unsigned char>(device());
    }
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : random) {
      id += digits[b >> 4];
      id += digits[b & 15];
    }
    messageId = "<" + id + "." + std::to_string(::time(nullptr)) + "@" + domain + ">";
  }
  return std::string(M::HeaderMessageId) + messageId + S::LineEnd;
}

std::string CMailSmtp::WireCommand(const std::string& line) {
  for (const char* verb : {S::MailFrom, S::RcptTo}) {
    if (line.rfind(verb, 0) != 0) continue;
    const size_t path = line.find_first_not_of(' ', std::strlen(verb));
    return verb + (path == std::string::npos ? std::string() : line.substr(path));
  }
  return line;
}

std::string CMailSmtp::HeaderLines() const {
  std::string lines;
  if (!date.empty()) lines += M::HeaderDate + date + S::LineEnd;
  lines += MessageIdLine();
  lines += M::HeaderFrom + FormatAddress(from.empty() ? sender : from) + S::LineEnd;
  if (!subject.empty()) lines += M::HeaderSubject + EncodeText(subject, HeaderMode) + S::LineEnd;
  if (!replyTo.empty()) lines += M::HeaderReplyTo + FormatAddress(replyTo) + S::LineEnd;
  if (!toList.empty()) lines += M::HeaderTo + JoinAddresses(toList) + S::LineEnd;
  if (!ccList.empty()) lines += M::HeaderCc + JoinAddresses(ccList) + S::LineEnd;
  std::string mailer = "tarvosrv", version;
  if (Tools::SProcess* process = Tools::SProcess::Instance()) {
    mailer = process->GetName();
    version = process->GetVersionString(true);
  }
  lines += "X-Mailer: " + mailer + " " + version + S::LineEnd;
  return lines;
}

std::string CMailSmtp::PartHeader(const Part& part) const {
  std::string lines;
  if (part.binary) {
    if (!part.contentType.empty())
      lines += "Content-Type: " + part.contentType + (part.fileName.empty() ? "" : FileNameParameter("name", part.fileName)) +
               S::LineEnd;
    lines += std::string("Content-Transfer-Encoding: base64") + S::LineEnd;
    lines += "Content-Disposition: attachment" +
             (part.fileName.empty() ? std::string() : FileNameParameter("filename", part.fileName)) + S::LineEnd;
    return lines;
  }
  if (part.fileName.empty()) {
    if (!part.contentType.empty()) {
      std::string charset = "iso-8859-1";
      if (!part.source) ToMailCharset(part.text, charset);
      lines += "Content-Type: " + part.contentType +
               (part.contentType == Srv::Mime::TextPlain ? "; charset=\"" + charset + "\"" : std::string()) + S::LineEnd;
    }
  } else {
    lines += "Content-Disposition: attachment" + FileNameParameter("filename", part.fileName) + S::LineEnd;
  }
  if (!part.source) lines += std::string("Content-Transfer-Encoding: quoted-printable") + S::LineEnd;
  return lines;
}

bool CMailSmtp::WritePartContent(Tools::SFile& file, Part& part) {
  constexpr const char* kName = "CMailSmtp::WriteToFile";
  if (!part.source) {
    std::string charset;
    const std::string bytes = ToMailCharset(part.text, charset);
    return WriteDataToFile(file, EncodeTextAs(bytes, BodyMode, charset) + S::LineEnd);
  }
  if (!part.source->IsOpen()) {
    MAIL_TRACE(Tools::TraceWarning, kName, "() attachment '" << part.fileName << "' is not open, its content stays empty");
    return true;
  }
  // The content must be whole in the file: a failed read or write fails the mail, so that no queue
  // file carries a cut attachment as if it were complete.
  bool copied = true;
  if (part.binary) {
    CBase64Stream encoder(client ? client->GetMaxBase64LineLength() : 0);
    copied = encoder.Encode(*part.source, file);
  } else {
    std::string block(kCopyBlock, '\0');
    for (;;) {
      const bool read = part.source->Read(block.data(), static_cast<int>(kCopyBlock));
      if (!read) {
        copied = part.source->GetErrorCode(Tools::ChannelSlotRead) == 0;
        break;
      }
      if (!file.Write(block.data(), part.source->GetLastReadCount())) {
        copied = false;
        break;
      }
    }
  }
  if (copied) return true;
  file.CloseAndRemove(true);
  MAIL_TRACE(Tools::TraceError, kName, "Can not write to mail file.");
  fileError = M::ErrWriteMailFile;
  return false;
}

bool CMailSmtp::WriteToFile(const std::string& path) {
  constexpr const char* kName = "CMailSmtp::WriteToFile";
  MAIL_TRACE(Tools::TraceInfo2, kName, "(" << path << ")");
  if (!client) return false;
  fileError.clear();
  if (envelopeRecipients.empty()) {
    MAIL_TRACE(Tools::TraceError, kName, "No recipient specified.");
    fileError = M::ErrNoRecipient;
    return false;
  }
  // The queue's name maker made the file empty; whatever else stands there does not stay behind the mail.
  Tools::SFile file(path, Tools::FileModeWrite, Tools::FileCreate | Tools::FileTruncate);
  if (!file.IsOpen()) {
    try {
      Tools::SEventLog log;
      log.NewEvent(kEventMailFileNotCreated, Tools::EventLogErrorType, 1);
      std::string joined;
      for (const std::string& r : envelopeRecipients) joined += (joined.empty() ? "" : "; ") + r;
      log.AddString(Tools::Utf8ToWide(joined));
      log.AddString(Tools::Utf8ToWide(path));
      log.Report();
    } catch (const Tools::SEventLogException&) {
      // No event source: the trace line stands alone.
    }
    MAIL_TRACE(Tools::TraceError, kName, "Can't create mail file \"" << FolderOf(path) << "\".");
    fileError = M::ErrCreateMailFile;
    return false;
  }
  ::fchmod(file.GetHandle(), 0600);

  // A mail of the configured sender without an account of its own is sent with the configured one;
  // the queue file names the account's user, never its password.
  if (!systemGenerated && userName.empty() && password.Empty() && sender == client->GetSenderAddress())
    userName = client->GetAccountUserName();
  std::string control = "# ";
  if (systemGenerated) control += M::SystemGenerated;
  if (!userName.empty() && IsHeaderSafe(userName) && userName.find(' ') == std::string::npos)
    control += std::string(" ") + M::UserNameKey + userName;
  std::string envelope = control + S::LineEnd;
  envelope += std::string(S::MailFrom) + " <" + sender + ">" + S::LineEnd;
  for (const std::string& r : envelopeRecipients) envelope += std::string(S::RcptTo) + " <" + r + ">" + S::LineEnd;
  envelope += std::string(S::Data) + S::LineEnd;
  if (!WriteDataToFile(file, envelope + HeaderLines())) return false;
  if (!WriteAdditionalHeaderToFile(file)) return false;
  std::string rest;
  const bool multipart = !parts.empty();
  if (multipart) {
    rest += std::string("MIME-Version: 1.0") + S::LineEnd;
    rest += "Content-Type: multipart/mixed; boundary=\"" + GetBoundary() + "\"" + S::LineEnd;
  }
  rest += S::LineEnd;
  rest += WrapLongLines(text) + S::LineEnd;
  if (!WriteDataToFile(file, rest)) return false;
  while (!parts.empty()) {
    std::unique_ptr<Part> part = std::move(parts.front());
    parts.erase(parts.begin());
    if (!WriteDataToFile(file, std::string(S::LineEnd) + "--" + GetBoundary() + S::LineEnd + PartHeader(*part) + S::LineEnd))
      return false;
    if (!WritePartContent(file, *part)) return false;
  }
  if (multipart && !WriteDataToFile(file, std::string(S::LineEnd) + "--" + boundary + "--" + S::LineEnd))
    return false;
  if (::fsync(file.GetHandle()) != 0) {
    file.CloseAndRemove(true);
    MAIL_TRACE(Tools::TraceError, kName, "Can not write to mail file.");
    fileError = M::ErrWriteMailFile;
    return false;
  }
  file.Close();
  return true;
}

}  // namespace Mail
