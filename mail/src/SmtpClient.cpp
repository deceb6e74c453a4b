#include "mail/SmtpClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "mail/Sasl.h"
#include "mail/Ssl.h"
#include "service_base/MailTexts.h"
#include "velklib/HostName.h"
#include "velklib/Trace.h"

namespace Mail {

namespace M = Srv::Mail;
namespace S = Srv::Smtp;

namespace {

std::atomic<unsigned> g_module{0};

// A multi-line reply of more lines than this is no SMTP reply.
constexpr int kMaxReplyLines = 1000;

// The text without a line end at its end, for trace lines that quote it.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

#define SMTP_TRACE(level, name, message) VK_TRACE(level, traceModule, this, traceId, name, message)

void TrimBlanks(std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(" \t");
  text = text.substr(first, last - first + 1);
}

CSmtpClient::CSmtpClient(const char* traceModuleName, unsigned traceId, int maxBase64LineLength)
    : Tools::STCPSocket(25), maxBase64LineLength(maxBase64LineLength), traceId(traceId) {
  receiveBuffer[0] = '\0';
  traceModule = Tools::TraceModuleOnce(g_module, traceModuleName && *traceModuleName ? traceModuleName : "SMTPClient",
                                       Tools::TraceWarning);
  ssl.reset(new (std::nothrow) CSsl());
  if (!ssl) SMTP_TRACE(Tools::TraceError, "CSmtpClient::CSmtpClient", "Allocation of CSsl object failed.");
}

CSmtpClient::~CSmtpClient() {
  SMTP_TRACE(Tools::TraceInfo, "CSmtpClient::~CSmtpClient", "DTOR");
  Disconnect();
  Close();
}

// ---- configuration ----------------------------------------------------------------------------------

bool CSmtpClient::SetServer(const std::string& hostName, unsigned port) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  serverHost = hostName;
  serverPort = port;
  return true;
}

void CSmtpClient::SetLocalHost(const std::string& hostName) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  localHost = hostName;
}

void CSmtpClient::SetAccountData(const std::string& userName, const std::string& password,
                                 const std::string& sender) {
  SMTP_TRACE(Tools::TraceInfo, "CSmtpClient::SetAccountData",
             "(" << userName << ", " << (password.empty() ? "no password" : "password") << ")");
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  accountUser = userName;
  accountPassword.Set(password);
  senderAddress = sender;
}

void CSmtpClient::UseSecureConnection(bool secure) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  tlsRequired = secure;
}

void CSmtpClient::UseAuthentication(bool use) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  authenticationEnabled = use;
}

void CSmtpClient::AllowClearTextAuthentication(bool allow) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  clearTextAuthAllowed = allow;
}

void CSmtpClient::SetCAFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  caFile = path;
}

void CSmtpClient::SetTimeout(int seconds) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  timeoutSeconds = seconds > 0 ? seconds : 0;
}

std::string CSmtpClient::GetServerHost() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return serverHost;
}
unsigned CSmtpClient::GetServerPort() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return serverPort;
}
std::string CSmtpClient::GetAccountUserName() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return accountUser;
}
bool CSmtpClient::AccountPasswordIs(const std::string& candidate) const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return accountPassword.Get() == candidate;
}
std::string CSmtpClient::GetSenderAddress() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return senderAddress;
}
bool CSmtpClient::IsSecureConnectionRequired() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return tlsRequired;
}
bool CSmtpClient::IsAuthenticationEnabled() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return authenticationEnabled;
}

std::string CSmtpClient::GetLastError() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return lastError;
}
std::string CSmtpClient::GetLastFailure() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return lastFailure;
}
std::string CSmtpClient::GetLastResponse() const {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  return lastResponse;
}
void CSmtpClient::SetLastError(const std::string& text, bool clearResponse) {
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  lastError = text;
  lastFailure.clear();
  if (clearResponse) lastResponse.clear();
}

bool CSmtpClient::Fail(const std::string& text, bool clearResponse) {
  SetLastError(text, clearResponse);
  return false;
}

// ---- protocol trace ---------------------------------------------------------------------------------

namespace {

// What the server sent as the trace shows it: line ends named, other control and non-ASCII bytes as
// "_", so that no byte of the server's makes a trace line of its own or hides in one.
void AppendPrintable(std::string& out, unsigned char c) {
  if (c == '\n') out += "<LF>";
  else if (c == '\r') out += "<CR>";
  else if (c >= 32 && c <= 126) out += static_cast<char>(c);
  else out += '_';
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) AppendPrintable(out, c);
  return out;
}

}  // namespace

void CSmtpClient::Trace(const char* prefix, const std::string& text, const char* suffix) {
  if (!Tools::TraceTest(Tools::TraceInfo3, traceModule)) return;
  std::string line = prefix;
  const size_t prefixLength = line.size();
  auto emit = [&] { SMTP_TRACE(Tools::TraceInfo3, "CSmtpClient::Trace", line); };
  for (unsigned char c : text) {
    AppendPrintable(line, c);
    if (c == '\n') {
      line += suffix;
      emit();
      line = prefix;
    }
  }
  if (line.size() > prefixLength) {
    line += suffix;
    emit();
  }
}

// ---- reading and writing ----------------------------------------------------------------------------

bool CSmtpClient::ReadSocket(char* buffer, int& count) {
  if (tlsActive && session) return session->Read(buffer, count);
  const bool read = Tools::STCPSocket::Read(buffer, count);
  count = read ? GetLastReadCount() : 0;
  return read && count > 0;
}

bool CSmtpClient::ReadLine(std::string& line) {
  constexpr const char* kName = "CSmtpClient::ReadLine";
  line.clear();
  for (;;) {
    if (std::memchr(receiveBuffer, '\n', receiveCount)) break;
    if (receiveCount >= kReceiveBufferSize) {
      SMTP_TRACE(Tools::TraceError, kName,
                 "Received data seems not to be a SMTP response (no line end found within " << receiveCount << "bytes).");
      return Fail(M::ErrLineTooLong, true);
    }
    int count = static_cast<int>(kReceiveBufferSize - receiveCount);
    if (!ReadSocket(receiveBuffer + receiveCount, count)) {
      SMTP_TRACE(Tools::TraceError, kName,
                 (tlsActive ? "Reading from secure SMTP socket failed." : "Reading from SMTP socket failed."));
      broken = true;
      return Fail(M::ErrSocketRead, true);
    }
    SMTP_TRACE(Tools::TraceDebug, kName,
               "Read " << count << (tlsActive ? " bytes from secure SMTP socket." : " bytes from SMTP socket."));
    receiveCount += static_cast<unsigned>(count);
    receiveBuffer[receiveCount] = '\0';
  }
  const char* end = static_cast<const char*>(std::memchr(receiveBuffer, '\n', receiveCount));
  const unsigned at = static_cast<unsigned>(end - receiveBuffer);
  line.assign(receiveBuffer, at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Trace("SMTP server: ", std::string(receiveBuffer, at + 1));
  std::memmove(receiveBuffer, receiveBuffer + at + 1, receiveCount - at - 1);
  receiveCount -= at + 1;
  receiveBuffer[receiveCount] = '\0';
  return true;
}

bool CSmtpClient::ReadResponse(std::string& reply) {
  constexpr const char* kName = "CSmtpClient::ReadResponse";
  reply.clear();
  std::string line;
  if (!ReadLine(line)) return false;
  for (int lines = 1;; ++lines) {
    if (line.size() < 3) {
      reply.clear();
      return false;
    }
    if (!std::isdigit(static_cast<unsigned char>(line[0])) || !std::isdigit(static_cast<unsigned char>(line[1])) ||
        !std::isdigit(static_cast<unsigned char>(line[2]))) {
      if (!reply.empty()) reply += "\n";
      reply += line;
      SMTP_TRACE(Tools::TraceError, kName, "No valid response from SMTP server: \"" << reply << "\".");
      reply.clear();
      return Fail(M::ErrResponseCorrupt, true);
    }
    if (line.size() > 3 && line[3] == '-') {
      if (lines >= kMaxReplyLines) {
        SMTP_TRACE(Tools::TraceError, kName, "SMTP server reply has more than " << kMaxReplyLines << " lines.");
        reply.clear();
        return Fail(M::ErrResponseCorrupt, true);
      }
      reply += line;
      reply += "\n";
      if (!ReadLine(line)) {
        reply.clear();
        return false;
      }
      continue;
    }
    reply += line;
    return true;
  }
}

bool CSmtpClient::ReadAndKeepResponse(std::string& reply) {
  reply.clear();
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    lastResponse.clear();
  }
  if (!ReadResponse(reply)) return false;
  std::lock_guard<std::recursive_mutex> guard(stateLock);
  lastResponse = reply;
  return true;
}

bool CSmtpClient::WriteData(const void* bytes, int length) {
  constexpr const char* kName = "CSmtpClient::WriteData";
  const bool written = tlsActive && session ? session->Write(bytes, length) : Tools::STCPSocket::Write(bytes, length);
  if (!written) {
    SMTP_TRACE(Tools::TraceError, kName,
               "Writing " << length << (tlsActive ? " bytes to secure SMTP socket failed." : " bytes to SMTP socket failed."));
    broken = true;
    return Fail(M::ErrSocketWrite, true);
  }
  SMTP_TRACE(Tools::TraceDebug, kName,
             "Wrote " << length << (tlsActive ? " bytes to secure SMTP socket." : " bytes to SMTP socket."));
  return true;
}

bool CSmtpClient::SendCommand(const std::string& command, const std::string& traceText) {
  Trace("SMTP client: ", traceText);
  if (WriteString(command)) return true;
  SMTP_TRACE(Tools::TraceError, "CSmtpClient::SendCommand",
             "Could not sent to SMTP server: \"" << WithoutLineEnd(traceText) << "\"");
  return false;
}

bool CSmtpClient::SendCmdAndGetResponse(const std::string& command, const std::string& traceText, std::string& reply) {
  reply.clear();
  if (!SendCommand(command, traceText) || !ReadAndKeepResponse(reply)) return false;
  if (IsPositiveReply(reply)) return true;
  SMTP_TRACE(Tools::TraceError, "CSmtpClient::SendCmdAndGetResponse",
             "SMTP server refuses \"" << WithoutLineEnd(traceText) << "\" with: \"" << reply << "\".");
  return false;
}

// ---- replies ----------------------------------------------------------------------------------------

bool CSmtpClient::GetReplyCode(const std::string& reply, std::string& code) {
  code.clear();
  if (reply.size() < 3) return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(reply[i]))) return false;
  if (reply.size() > 3 && std::isalnum(static_cast<unsigned char>(reply[3]))) return false;
  code = reply.substr(0, 3);
  return true;
}

bool CSmtpClient::IsPositiveReply(const std::string& reply) {
  std::string code;
  return GetReplyCode(reply, code) && (code[0] == '2' || code[0] == '3');
}

bool CSmtpClient::IsTransientNegativeReply(const std::string& reply) {
  std::string code;
  return GetReplyCode(reply, code) && code[0] == '4';
}

bool CSmtpClient::GetServerAuthMethods(const std::string& ehloReply, std::string& mechanisms) {
  mechanisms.clear();
  size_t at = ehloReply.find(S::Auth);
  if (at == std::string::npos) return false;
  at += std::strlen(S::Auth) + 1;
  while (at < ehloReply.size() && (ehloReply[at] == ' ' || ehloReply[at] == '=')) ++at;
  if (at >= ehloReply.size() || ehloReply[at] == '\n') {
    SMTP_TRACE(Tools::TraceWarning, "CSmtpClient::GetServerAuthMethods",
               "Response from SMTP server contains empty AUTH list: " << ehloReply);
    return false;
  }
  const size_t end = ehloReply.find('\n', at);
  mechanisms = ehloReply.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

bool CSmtpClient::SelectAuthMechanism(const std::string& mechanisms, std::string& name) {
  name.clear();
  bool clearTextAllowed;
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    clearTextAllowed = clearTextAuthAllowed;
  }
  for (const char* candidate : {"CRAM-MD5", "PLAIN", "LOGIN"}) {
    if (mechanisms.find(candidate) == std::string::npos) continue;
    const bool clearText = std::strcmp(candidate, "CRAM-MD5") != 0;
    if (clearText && !tlsActive && !clearTextAllowed) {
      SMTP_TRACE(Tools::TraceWarning, "CSmtpClient::SelectAuthMechanism",
                 "AUTH " << candidate << " would send the password readable over a connection without TLS, not used.");
      continue;
    }
    name = candidate;
    return true;
  }
  return false;
}

// ---- the session ------------------------------------------------------------------------------------

bool CSmtpClient::ConnectWithAccountData() {
  std::string user, password;
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    user = accountUser;
    password = accountPassword.Get();
  }
  const bool connected = Connect(user, password);
  WipeString(password);
  return connected;
}

bool CSmtpClient::Ehlo(std::string& reply) {
  std::string host;
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    host = localHost;
  }
  if (host.empty()) host = Tools::GetLocalHostName();
  const std::string command = std::string(S::Ehlo) + " " + host + S::LineEnd;
  if (SendCmdAndGetResponse(command, command, reply)) return true;
  Disconnect();
  if (!reply.empty()) SetLastError(M::ErrNegativeGreeting, false);
  return false;
}

bool CSmtpClient::StartTls() {
  constexpr const char* kName = "CSmtpClient::StartTls";
  std::string reply;
  const std::string command = std::string(S::StartTls) + S::LineEnd;
  if (!SendCmdAndGetResponse(command, command, reply)) {
    SMTP_TRACE(Tools::TraceError, kName, M::ErrSecureRequestRefused);
    Disconnect();
    return Fail(M::ErrSecureRequestRefused, false);
  }
  // Nothing may follow the reply before the handshake: bytes that came in clear would otherwise be
  // read later as if they had come through TLS.
  if (receiveCount != 0) {
    SMTP_TRACE(Tools::TraceError, kName,
               "SMTP server sent " << receiveCount << " bytes after its STARTTLS reply, before the TLS handshake.");
    broken = true;
    Disconnect();
    return Fail(M::ErrTls, true);
  }
  std::string trustAnchors, server;
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    trustAnchors = caFile;
    server = serverHost;
  }
  const char* failure = nullptr;
  std::string handshake;
  if (!ssl) {
    failure = "No SSL object allocated.";
  } else {
    ssl->SetCAFile(trustAnchors);
    if (!ssl->Init(CSsl::TLSv1)) {
      failure = "Could not initialize SSL library.";
    } else {
      session.reset(ssl->StartSession(*this, traceId, server, &handshake));
      if (!session) failure = "Start of SSL session failed.";
    }
  }
  if (failure) {
    SMTP_TRACE(Tools::TraceError, kName, failure);
    broken = true;
    Disconnect();
    Fail(M::ErrTls, true);
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    lastFailure = handshake.empty() ? failure : handshake;
    return false;
  }
  tlsActive = true;
  SMTP_TRACE(Tools::TraceInfo, kName, "SSL session established.");
  return true;
}

bool CSmtpClient::Authenticate(const std::string& user, const std::string& password, const std::string& ehloReply) {
  constexpr const char* kName = "CSmtpClient::Connect";
  std::string mechanisms, name;
  if (!GetServerAuthMethods(ehloReply, mechanisms)) {
    Disconnect();
    SMTP_TRACE(Tools::TraceError, kName, M::ErrNoAuthentication);
    return Fail(M::ErrNoAuthentication, false);
  }
  if (!SelectAuthMechanism(mechanisms, name)) {
    SMTP_TRACE(Tools::TraceError, kName, "None of the SMTP servers authentication mechanisms is supported: " << mechanisms);
    Disconnect();
    return Fail(M::ErrNoAuthMechanism, false);
  }
  mechanism.reset(CreateSaslMechanismClient(name, traceId));
  if (!mechanism) {
    SMTP_TRACE(Tools::TraceError, kName, "Could not allocate authentication mechanism object (" << name << ").");
    Disconnect();
    return Fail(M::ErrOutOfMemory, true);
  }
  mechanism->SetUserName(user);
  mechanism->SetPassword(password);
  std::string traceText;
  std::string initial = mechanism->GetInitialResponse(traceText);
  std::string command = std::string(S::Auth) + " " + name;
  std::string commandTrace = command + S::LineEnd;
  if (!initial.empty()) {
    SMTP_TRACE(Tools::TraceInfo3, kName, "SMTP client: initial-challenge-response [" << traceText << "]");
    std::string encoded = Encode(initial);
    command += " " + encoded;
    WipeString(encoded);
    if (!traceText.empty()) commandTrace = std::string(S::Auth) + " " + name + " BASE64<" + traceText + ">" + S::LineEnd;
  }
  WipeString(initial);
  command += S::LineEnd;

  std::string reply;
  if (mechanism->IsComplete()) {
    const bool sent = SendCommand(command, commandTrace);
    WipeString(command);
    if (!sent) {
      Disconnect();
      return false;
    }
  } else {
    const bool accepted = SendCmdAndGetResponse(command, commandTrace, reply);
    WipeString(command);
    if (!accepted) {
      Disconnect();
      if (!reply.empty()) {
        SetLastError(M::ErrAuthRefused, false);
        SMTP_TRACE(Tools::TraceWarning, kName, "SMTP server refused AUTH with: \"" << Printable(reply) << "\".");
      }
      return false;
    }
    std::string code;
    GetReplyCode(reply, code);
    // Only a challenge (334) goes on with the exchange; whatever else the server says ends it.
    if (code != "334") {
      SMTP_TRACE(Tools::TraceWarning, kName, "SMTP server did not answer with '334': " << reply);
      Disconnect();
      SetLastError(M::ErrAuthRefused, false);
      return false;
    }
    authOpen = true;
    std::string challenge = reply.substr(3);
    TrimBlanks(challenge);
    bool pending = !challenge.empty();
    while (!mechanism->IsComplete()) {
      if (!pending) {
        std::string line;
        if (!ReadLine(line)) {
          SMTP_TRACE(Tools::TraceError, kName, "Reading challenge from SMTP server failed.");
          Disconnect();
          return false;
        }
        std::string lineCode;
        GetReplyCode(line, lineCode);
        if (lineCode != "334") {
          SMTP_TRACE(Tools::TraceWarning, kName, "SMTP server refused AUTH with: \"" << Printable(line) << "\".");
          {
            std::lock_guard<std::recursive_mutex> guard(stateLock);
            lastResponse = line;
          }
          authOpen = false;
          Disconnect();
          SetLastError(M::ErrAuthRefused, false);
          return false;
        }
        challenge = line.size() > 3 ? line.substr(3) : std::string();
        TrimBlanks(challenge);
      }
      pending = false;
      const std::string decoded = Decode(challenge);
      SMTP_TRACE(Tools::TraceInfo3, kName, "SMTP server: challenge [" << Printable(decoded) << "]");
      std::string responseTrace;
      std::string response = mechanism->GetResponse(decoded, responseTrace);
      SMTP_TRACE(Tools::TraceInfo3, kName, "SMTP client: challenge-response [" << responseTrace << "]");
      std::string line = Encode(response) + S::LineEnd;
      WipeString(response);
      const bool sent = SendCommand(line, "BASE64<" + responseTrace + ">" + S::LineEnd);
      WipeString(line);
      if (!sent) {
        SMTP_TRACE(Tools::TraceError, kName, "Writing response \"" << responseTrace << "\" to SMTP server failed.");
        Disconnect();
        return false;
      }
    }
    authOpen = false;
  }
  if (!ReadAndKeepResponse(reply)) {
    Disconnect();
    return false;
  }
  std::string finalCode;
  GetReplyCode(reply, finalCode);
  if (finalCode != "235") {
    SMTP_TRACE(Tools::TraceError, kName, "SMTP server refuses authentication with: \"" << reply << "\".");
    Disconnect();
    return Fail(M::ErrAuthParametersRefused, false);
  }
  sessionPassword.Set(password);
  sessionUser = user;
  return true;
}

bool CSmtpClient::Connect(const std::string& user, const std::string& password) {
  constexpr const char* kName = "CSmtpClient::Connect";
  SMTP_TRACE(Tools::TraceInfo, kName, "(" << user << ", " << (password.empty() ? "no password" : "password") << ")");
  std::string host;
  unsigned port;
  bool secure, authenticate;
  int timeout;
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    lastError.clear();
    lastFailure.clear();
    lastResponse.clear();
    host = serverHost;
    port = serverPort;
    secure = tlsRequired;
    authenticate = authenticationEnabled;
    timeout = timeoutSeconds;
  }
  if (IsOpen()) {
    if (sessionHost == host && sessionPort == port && sessionSecure == secure && (tlsActive || !secure) &&
        sessionPassword.Get() == password && sessionUser == user)
      return true;
    SMTP_TRACE(Tools::TraceInfo, kName, "Reestablishing connection because connection parameters changed.");
    Disconnect();
  }
  receiveCount = 0;
  tlsActive = false;
  broken = false;
  SetPort(static_cast<unsigned short>(port));
  Tools::SInAddr address;
  if (!Tools::ResolveHostName(host, address)) {
    SMTP_TRACE(Tools::TraceError, kName, "Could not get IP address of host \"" << host << "\".");
    return Fail(M::ErrHostAddress, true);
  }
  const int milliseconds = timeout > 0 ? timeout * 1000 : Tools::ChannelInfiniteTimeout;
  SetReadTimeout(milliseconds);
  SetWriteTimeout(milliseconds);
  if (!Tools::STCPSocket::Connect(host)) {
    SMTP_TRACE(Tools::TraceError, kName,
               "Could not connect to SMTP server \"" << host << "\": " << GetErrorText() << ".");
    return Fail(M::ErrConnect, true);
  }
  activeHandle.store(GetHandle());
  sessionHost = host;
  sessionPort = port;
  sessionSecure = secure;
  // Commands and the end of the data follow each other in small writes: none waits for an ACK.
  SetOption(TCP_NODELAY, 1, IPPROTO_TCP);
  if (timeout > 0) {
    // The TLS layer reads and writes the descriptor itself: the same time-outs bound its waits.
    timeval limit{timeout, 0};
    ::setsockopt(GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(GetHandle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  std::string reply;
  if (!ReadAndKeepResponse(reply)) {
    SMTP_TRACE(Tools::TraceError, kName, M::ErrNoServerReady);
    Disconnect();
    return Fail(M::ErrNoServerReady, true);
  }
  if (!IsPositiveReply(reply)) {
    SMTP_TRACE(Tools::TraceError, kName, "SMTP server refuses connection: \"" << reply << "\".");
    Disconnect();
    return Fail(M::ErrNegativeGreeting, false);
  }
  if (!Ehlo(reply)) return false;
  if (secure) {
    if (reply.find(S::StartTls) == std::string::npos) {
      Disconnect();
      SMTP_TRACE(Tools::TraceError, kName, M::ErrNoStartTls);
      return Fail(M::ErrNoStartTls, false);
    }
    if (!StartTls() || !Ehlo(reply)) return false;
  }
  if (!authenticate || user.empty() || password.empty()) return true;
  return Authenticate(user, password, reply);
}

bool CSmtpClient::Disconnect() {
  SMTP_TRACE(Tools::TraceInfo, "CSmtpClient::Disconnect", "()");
  if (IsOpen()) {
    const std::string savedResponse = GetLastResponse();
    const std::string savedError = GetLastError();
    // In the data phase nothing more is sent: an end-of-data line would make the server deliver the
    // part it has as a whole mail. A broken connection has nobody to say goodbye to.
    if (!inData && !broken) {
      const std::string closing = authOpen ? std::string("*") + S::LineEnd + S::Quit + S::LineEnd
                                           : std::string(S::Quit) + S::LineEnd;
      if (SendCommand(closing, closing)) {
        std::string ignored;
        ReadAndKeepResponse(ignored);
      }
    }
    session.reset();  // TLS ends before its descriptor is closed
    activeHandle.store(-1);
    Close();
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (!savedResponse.empty()) lastResponse = savedResponse;
    if (!savedError.empty()) lastError = savedError;
  }
  sessionUser.clear();
  sessionPassword.Clear();
  sessionHost.clear();
  sessionPort = 0;
  sessionSecure = false;
  inData = false;
  authOpen = false;
  session.reset();
  mechanism.reset();
  tlsActive = false;
  broken = false;
  receiveCount = 0;
  receiveBuffer[0] = '\0';
  return true;
}

void CSmtpClient::Abort() {
  const int fd = activeHandle.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace Mail
