// The server's SMTP client: a TCP connection to the configured mail server with greeting, EHLO,
// STARTTLS (verified TLS, when required), SASL authentication, and the primitives with which the mail
// sender runs a transaction (send a command, read single- and multi-line replies, judge reply codes,
// write message data). An open session is reused while its security state and account still match.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "mail/Base64.h"
#include "mail/Secret.h"
#include "velklib/Socket.h"

namespace Mail {

class CSsl;
class CSslSession;
class CSaslMechanismClient;

class CSmtpClient : public Tools::STCPSocket, public CBase64String {
public:
  static constexpr unsigned kReceiveBufferSize = 4096;

  CSmtpClient(const char* traceModuleName, unsigned traceId, int maxBase64LineLength);
  ~CSmtpClient() override;

  // Configuration; none of it touches an open session.
  bool SetServer(const std::string& hostName, unsigned port);
  void SetLocalHost(const std::string& hostName);
  void SetAccountData(const std::string& userName, const std::string& password, const std::string& senderAddress);
  void UseSecureConnection(bool secure);
  void UseAuthentication(bool use);
  // AUTH PLAIN and LOGIN send the password in a form anyone on the path can read: without TLS they
  // are used only when this is set.
  void AllowClearTextAuthentication(bool allow);
  // Trust anchors of the TLS layer (empty: the system's store).
  void SetCAFile(const std::string& path);
  // Time-out of the connect, of every read and of every write; 0 waits without limit.
  void SetTimeout(int seconds);

  std::string GetServerHost() const;
  unsigned GetServerPort() const;
  std::string GetAccountUserName() const;
  // Compared in place: the password is never copied out of the client.
  bool AccountPasswordIs(const std::string& candidate) const;
  std::string GetSenderAddress() const;
  bool IsSecureConnectionRequired() const;
  bool IsAuthenticationEnabled() const;
  int GetMaxBase64LineLength() const { return maxBase64LineLength; }
  unsigned GetTraceId() const { return traceId; }

  // Makes sure that an authenticated session is open, for this user name and password.
  bool Connect(const std::string& userName, const std::string& password);
  bool ConnectWithAccountData();
  // Ends the session; harmless when none is open. During the data phase the connection is closed
  // without an end-of-data line, so the server never takes a cut message for a whole one.
  bool Disconnect();
  // Breaks a blocking read or write of another thread (the session then fails).
  void Abort();

  bool SendCommand(const std::string& command, const std::string& traceText);
  bool SendCmdAndGetResponse(const std::string& command, const std::string& traceText, std::string& reply);
  bool WriteData(const void* bytes, int length);
  bool WriteString(const std::string& text) { return WriteData(text.data(), static_cast<int>(text.size())); }
  bool ReadLine(std::string& line);
  bool ReadResponse(std::string& reply);
  bool ReadAndKeepResponse(std::string& reply);

  static bool GetReplyCode(const std::string& reply, std::string& code);
  static bool IsPositiveReply(const std::string& reply);
  static bool IsTransientNegativeReply(const std::string& reply);
  bool GetServerAuthMethods(const std::string& ehloReply, std::string& mechanisms);
  bool SelectAuthMechanism(const std::string& mechanisms, std::string& name);

  std::string GetLastError() const;
  // What failed, in more words than the error (a TLS failure names the handshake's error); empty
  // when there is nothing to add.
  std::string GetLastFailure() const;
  std::string GetLastResponse() const;
  void SetLastError(const std::string& text, bool clearResponse);

  // The mail sender marks the data phase (set after DATA was accepted, cleared before the end line).
  void SetInData(bool inData) { this->inData = inData; }
  bool IsInData() const { return inData; }
  bool IsTlsActive() const { return tlsActive; }
  unsigned GetReceiveCount() const { return receiveCount; }

  // Traces protocol text: one line per line feed, "<CR>" and "<LF>" shown, other controls as "_".
  void Trace(const char* prefix, const std::string& text, const char* suffix = "");
  unsigned TraceModule() const { return traceModule; }

private:
  bool Fail(const std::string& text, bool clearResponse);
  bool Ehlo(std::string& reply);
  bool StartTls();
  bool Authenticate(const std::string& userName, const std::string& password, const std::string& ehloReply);
  bool ReadSocket(char* buffer, int& count);

  std::string serverHost;
  unsigned serverPort = 25;
  std::string localHost;
  int maxBase64LineLength;
  std::string accountUser;
  CSecret accountPassword;
  std::string senderAddress;
  std::string sessionUser;
  CSecret sessionPassword;
  // The server and security the open session was made with: a session is reused only for the same.
  std::string sessionHost;
  unsigned sessionPort = 0;
  bool sessionSecure = false;
  unsigned traceId;
  unsigned traceModule = 0;
  std::string lastResponse;
  std::string lastError;
  std::string lastFailure;  // what failed beyond lastError (the TLS handshake's error)
  std::unique_ptr<CSsl> ssl;
  std::unique_ptr<CSslSession> session;
  std::unique_ptr<CSaslMechanismClient> mechanism;
  bool tlsActive = false;
  bool tlsRequired = false;
  bool authenticationEnabled = true;
  bool clearTextAuthAllowed = false;
  bool inData = false;
  bool authOpen = false;
  bool broken = false;  // a read or write failed: the connection is of no further use
  std::atomic<int> activeHandle{-1};  // the connected descriptor, for Abort from another thread
  int timeoutSeconds = 0;
  std::string caFile;
  char receiveBuffer[kReceiveBufferSize + 1];
  unsigned receiveCount = 0;
  // The configuration and the last error and response are read and written by other threads (a mail
  // written on a call's thread) while the mail thread sends.
  mutable std::recursive_mutex stateLock;
};

// Removes blanks and tabs at both ends.
void TrimBlanks(std::string& text);

}  // namespace Mail
