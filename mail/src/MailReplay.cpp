// Replaying a mail queue file over the SMTP session, reading one back, overwriting a stored password,
// and sending a mail directly.
#include <atomic>
#include <cstring>

#include "mail/MailSmtp.h"
#include "mail/SmtpClient.h"
#include "service_base/MailTexts.h"
#include "velklib/File.h"
#include "velklib/Trace.h"

namespace Mail {

namespace M = Srv::Mail;
namespace S = Srv::Smtp;

namespace {

std::atomic<unsigned> g_module{0};

constexpr char kErrIncomplete[] = "mail file is incomplete.";
// Message data goes out in writes of about this size.
constexpr size_t kDataChunk = 16384;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The value after `key` up to the next blank or the end of the line; empty when the key is absent.
std::string ControlValue(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + std::strlen(key);
  const size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The boundary of a "Content-Type: multipart/...; boundary="..."" header line; empty otherwise.
std::string MultipartBoundary(const std::string& line) {
  if (!StartsWith(line, "Content-Type: multipart/")) return std::string();
  const size_t at = line.find("boundary=\"");
  if (at == std::string::npos) return std::string();
  const size_t start = at + 10;
  const size_t end = line.find('"', start);
  return end == std::string::npos ? std::string() : line.substr(start, end - start);
}

// No reply at all means the conversation broke off (time-out, closed connection, TLS failure): the
// mail is worth another try. A 4xx reply says so itself.
bool IsRetryable(const std::string& reply) { return reply.empty() || CSmtpClient::IsTransientNegativeReply(reply); }

}  // namespace

#define MAIL_TRACE(level, name, message) VK_TRACE(level, TraceModule(), traceContext, 0, name, message)

std::string CMailSmtp::StuffDots(const std::string& value) {
  if (value.empty()) return value;
  std::string out;
  out.reserve(value.size() + 16);
  size_t start = 0;
  for (;;) {
    const size_t end = value.find('\n', start);
    if (value.compare(start, 1, ".") == 0) out += '.';
    if (end == std::string::npos) {
      out.append(value, start, std::string::npos);
      return out;
    }
    out.append(value, start, end - start + 1);
    start = end + 1;
    if (start == value.size()) return out;
  }
}

bool CMailSmtp::SendFromFile(const std::string& path, bool& transient) {
  constexpr const char* kName = "CMailSmtp::SendFromFile";
  MAIL_TRACE(Tools::TraceInfo2, kName, "(" << path << ")");
  transient = false;
  if (!client) return false;
  client->SetLastError(std::string(), true);
  Clear();
  CTextFile file;
  if (!file.Open(path, Tools::FileModeRead)) {
    MAIL_TRACE(Tools::TraceError, kName, "Could not open mail file \"" << path << "\".");
    client->SetLastError(M::ErrOpenMailFile, false);
    return false;
  }
  std::string line;
  file.ReadLine(line);
  // The account is the configured one: a queue file keeps no password (one of an older file is not
  // used), only whether the mail was written with account data.
  const bool accountData = !ControlValue(line, M::UserNameKey).empty() || !ControlValue(line, M::PasswordKey).empty();
  WipeString(line);
  if (!client->ConnectWithAccountData()) {
    // Nothing of this mail was offered yet: whatever refused the session (a login, a missing
    // STARTTLS or mechanism, an unreachable server) is the session's fault, not the mail's.
    MAIL_TRACE(Tools::TraceWarning, kName, "Could not send mail (Connect failed).");
    transient = true;
    return false;
  }

  std::string error, reply;
  auto fail = [&] {
    file.Close();
    client->Disconnect();
    if (!error.empty()) client->SetLastError(error, false);
    return false;
  };
  bool dataSent = false;
  while (!dataSent && file.ReadLine(line)) {
    if (StartsWith(line, S::MailFrom)) {
      SetSender(line.substr(std::strlen(S::MailFrom)));
      if (sender.empty() && !accountData) line = std::string(S::MailFrom) + " <" + client->GetSenderAddress() + ">";
    } else if (StartsWith(line, S::RcptTo)) {
      AddRecipient(nullptr, line.substr(std::strlen(S::RcptTo)));
    }
    const std::string command = WireCommand(line) + S::LineEnd;
    if (!client->SendCmdAndGetResponse(command, command, reply)) {
      MAIL_TRACE(Tools::TraceWarning, kName, "Could not send mail (SMTP command failed).");
      error = M::ErrCommandRefused;
      transient = IsRetryable(reply);
      return fail();
    }
    dataSent = StartsWith(line, S::Data);
  }
  if (dataSent) client->SetInData(true);
  if (!dataSent || !file.ReadLine(line)) {
    MAIL_TRACE(Tools::TraceError, kName, "Mail file did not contain DATA section.");
    error = M::ErrNoDataSection;
    client->SetLastError(std::string(), true);
    return fail();
  }

  // The data phase: dot-stuffed lines in larger writes. A multipart message must end with its
  // closing boundary; a file cut short is not sent as if it were whole.
  std::string pending, closing, lastLine;
  bool inHeader = true, messageIdSeen = false;
  auto flush = [&] {
    const bool written = pending.empty() || client->WriteString(pending);
    pending.clear();
    return written;
  };
  do {
    // A file written before mails carried a Message-ID gets one at the header's end.
    if (inHeader && line.empty() && !messageIdSeen) pending += MessageIdLine();
    if (!line.empty() && line[0] == '.') pending += '.';
    pending += line;
    pending += S::LineEnd;
    if (!line.empty()) lastLine = line;
    if (inHeader) {
      if (line.empty()) inHeader = false;
      else if (StartsWith(line, M::HeaderSubject)) subject = line.substr(std::strlen(M::HeaderSubject));
      else if (StartsWith(line, M::HeaderFrom)) from = line.substr(std::strlen(M::HeaderFrom));
      else if (StartsWith(line, M::HeaderReplyTo)) replyTo = line.substr(std::strlen(M::HeaderReplyTo));
      else if (StartsWith(line, M::HeaderDate)) date = line.substr(std::strlen(M::HeaderDate));
      else if (StartsWith(line, M::HeaderMessageId)) messageIdSeen = true;
      else if (closing.empty()) closing = MultipartBoundary(line);
    }
    if (pending.size() >= kDataChunk && !flush()) {
      MAIL_TRACE(Tools::TraceError, kName, "Could not send mail (failure while transmitting data part).");
      transient = true;
      return fail();
    }
  } while (file.ReadLine(line));
  if (file.GetErrorCode(Tools::ChannelSlotRead) != 0 || (!closing.empty() && lastLine != "--" + closing + "--")) {
    MAIL_TRACE(Tools::TraceError, kName, "Mail file \"" << path << "\" is incomplete, not sent.");
    error = kErrIncomplete;
    return fail();
  }
  if (!flush()) {
    MAIL_TRACE(Tools::TraceError, kName, "Could not send mail (failure while transmitting data part).");
    transient = true;
    return fail();
  }
  client->SetInData(false);
  const std::string end = std::string(".") + S::LineEnd;
  if (client->SendCmdAndGetResponse(end, end, reply)) {
    file.Close();
    return true;
  }
  if (reply.empty()) {
    MAIL_TRACE(Tools::TraceError, kName, "Could not send mail (failure after transmitting data part).");
  } else {
    MAIL_TRACE(Tools::TraceError, kName, "SMTP server refused mail data with \"" << reply << "\".");
    error = M::ErrDataRefused;
  }
  transient = IsRetryable(reply);
  return fail();
}

std::string CMailSmtp::ReadFirstLinesFromFile(const std::string& path, int maxLines) {
  constexpr const char* kName = "CMailSmtp::ReadFirstLinesFromFile";
  MAIL_TRACE(Tools::TraceInfo2, kName, "(" << path << ", " << maxLines << ")");
  Clear();
  CTextFile file;
  if (!file.Open(path, Tools::FileModeRead)) {
    MAIL_TRACE(Tools::TraceError, kName, "Could not open mail file \"" << path << "\".");
    if (client) client->SetLastError(M::ErrOpenMailFile, false);
    return std::string();
  }
  std::string line, result;
  bool controlLines = true;
  while (file.ReadLine(line)) {
    if (StartsWith(line, S::Data)) break;
    if (controlLines && !line.empty() && line[0] == '#') {
      SetAccountData(ControlValue(line, M::UserNameKey), ControlValue(line, M::PasswordKey));
      if (line.find(M::SystemGenerated) != std::string::npos) systemGenerated = true;
      continue;
    }
    if (!line.empty()) controlLines = false;
    if (StartsWith(line, S::MailFrom)) sender = line.substr(std::strlen(S::MailFrom));
    else if (StartsWith(line, S::RcptTo)) envelopeRecipients.push_back(line.substr(std::strlen(S::RcptTo)));
  }
  WipeString(line);
  for (int i = 0; i < maxLines && file.ReadLine(line); ++i) {
    if (StartsWith(line, M::HeaderSubject)) subject = line.substr(std::strlen(M::HeaderSubject));
    result += line;
    result += '\n';
  }
  file.Close();
  return result;
}

bool CMailSmtp::RemovePasswordFromFile(const std::string& path) {
  constexpr const char* kName = "CMailSmtp::RemovePasswordFromFile";
  const unsigned module = Tools::TraceModuleOnce(g_module, "SMTP", Tools::TraceWarning);
  Tools::SFile file(path, Tools::FileModeReadWrite);
  if (!file.IsOpen()) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "Could not open file " << path << ".");
    return false;
  }
  char head[1024];
  int count = 0;
  if (file.Read(head, sizeof head)) count = file.GetLastReadCount();
  const std::string first(head, static_cast<size_t>(count));
  const size_t lineEnd = first.find_first_of("\r\n");
  const std::string control = first.substr(0, lineEnd);
  const size_t key = control.find(M::PasswordKey);
  if (key == std::string::npos) {
    file.Close();
    return true;
  }
  const size_t start = key + std::strlen(M::PasswordKey);
  size_t end = control.find(' ', start);
  if (end == std::string::npos) end = control.size();
  while (end < control.size() && control[end] == ' ') ++end;
  if (!file.Seek(static_cast<int>(start))) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "Could not set file position in file " << path << ".");
    file.Close();
    return false;
  }
  const std::string stars(end - start, '*');
  const bool written = stars.empty() || file.Write(stars.data(), static_cast<int>(stars.size()));
  file.Close();
  if (!written) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "Could not overwrite password in file " << path << ".");
    return false;
  }
  VK_TRACE(Tools::TraceInfo, module, nullptr, 0, kName, "Overwrote password in file " << path << ".");
  return true;
}

bool CMailSmtp::Send(bool& transient) {
  constexpr const char* kName = "CMailSmtp::Send";
  transient = false;
  if (!client) return false;
  for (const auto& part : parts) {
    if (part->binary || part->source || !part->fileName.empty()) {
      MAIL_TRACE(Tools::TraceError, kName,
                 "Immediate sending of mails with binary attachments or attachments stored in files or streams is not "
                 "implemented.");
      return false;
    }
  }
  client->SetLastError(std::string(), true);
  if (envelopeRecipients.empty()) {
    MAIL_TRACE(Tools::TraceError, kName, "Could not send mail (mail has no recipient).");
    return false;
  }
  bool connected;
  if (systemGenerated && userName.empty())
    connected = password.Empty() ? client->ConnectWithAccountData() : client->Connect(std::string(), password.Get());
  else
    connected = client->Connect(userName, password.Get());
  if (!connected) {
    MAIL_TRACE(Tools::TraceWarning, kName, "Could not send mail (Connect failed).");
    return false;
  }
  if (sender.empty() && systemGenerated && userName.empty() && password.Empty()) sender = client->GetSenderAddress();

  std::string error, reply;
  auto fail = [&](const char* trace, const char* text) {
    if (trace) MAIL_TRACE(Tools::TraceError, kName, trace);
    if (text) error = text;
    transient = CSmtpClient::IsTransientNegativeReply(reply);
    client->Disconnect();
    if (!error.empty()) client->SetLastError(error, false);
    return false;
  };
  std::vector<std::string> commands{std::string(S::MailFrom) + "<" + sender + ">"};
  for (const std::string& r : envelopeRecipients) commands.push_back(std::string(S::RcptTo) + "<" + r + ">");
  commands.push_back(S::Data);
  for (const std::string& c : commands) {
    const std::string command = c + S::LineEnd;
    if (!client->SendCmdAndGetResponse(command, command, reply))
      return fail("Could not send mail (SMTP command failed).", M::ErrCommandRefused);
  }
  client->SetInData(true);
  reply.clear();
  std::string header = HeaderLines();
  if (!parts.empty()) {
    header += std::string("MIME-Version: 1.0") + S::LineEnd;
    header += "Content-Type: multipart/mixed; boundary=\"" + GetBoundary() + "\"" + S::LineEnd;
  }
  if (!client->WriteString(StuffDots(header))) return fail("Could not send mail (SMTP header).", M::ErrDataTransmission);
  if (!client->WriteString(S::LineEnd)) return fail("Could not send mail (end of SMTP header).", M::ErrDataTransmission);
  if (!client->WriteString(StuffDots(WrapLongLines(text) + S::LineEnd)))
    return fail("Could not send mail (SMTP plain text mail body).", M::ErrDataTransmission);
  const bool multipart = !parts.empty();
  while (!parts.empty()) {
    std::unique_ptr<Part> part = std::move(parts.front());
    parts.erase(parts.begin());
    if (!client->WriteString("--" + GetBoundary() + S::LineEnd))
      return fail("Could not send mail (SMTP mail body).", M::ErrDataTransmission);
    std::string charset;
    const std::string bytes = ToMailCharset(part->text, charset);
    if (!client->WriteString(StuffDots(PartHeader(*part) + S::LineEnd + EncodeTextAs(bytes, BodyMode, charset) + S::LineEnd)))
      return fail("Could not send mail (attachments).", M::ErrDataTransmission);
  }
  if (multipart && !client->WriteString(std::string(S::LineEnd) + "--" + GetBoundary() + "--" + S::LineEnd))
    return fail("Could not send mail (SMTP mail body).", M::ErrDataTransmission);
  client->SetInData(false);
  const std::string end = std::string(".") + S::LineEnd;
  if (client->SendCmdAndGetResponse(end, end, reply)) return true;
  if (reply.empty()) return fail("Could not send mail (failure after transmitting data part).", nullptr);
  MAIL_TRACE(Tools::TraceError, kName, "SMTP server refused mail data with \"" << reply << "\".");
  return fail(nullptr, M::ErrDataRefused);
}

}  // namespace Mail
