// The SMTP client's TLS: one CSsl per client holds a TLS client context (TLS 1.2 or newer, the
// server's certificate chain verified against the system's trust store or a configured CA file), and
// a CSslSession runs one TLS connection over an already connected TCP socket, with SNI and a check of
// the configured server name against the certificate.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Tools {
class STCPSocket;
}

namespace Mail {

class CSslSession;

class CSsl {
public:
  // Method numbers as the SMTP client asks for them; every known one makes a TLS 1.2+ client.
  enum Method : int { MethodInvalid = 0, TLSv1 = 1, SSLv3 = 2, SSLv23 = 3, SSLv2 = 4 };

  CSsl();
  virtual ~CSsl();
  CSsl(const CSsl&) = delete;
  CSsl& operator=(const CSsl&) = delete;

  // The trust anchors: a PEM file of CA certificates, or the system's store when empty. A change
  // takes effect with the next Init.
  void SetCAFile(const std::string& path);
  // Makes the context for the method ready; true when it is (again).
  bool Init(int method);
  void Deinit();
  // A started session on the connected socket, verified for `serverName`; null on failure, with
  // what failed in `failure` when given. The caller owns it.
  CSslSession* StartSession(Tools::STCPSocket& socket, unsigned traceId, const std::string& serverName,
                            std::string* failure = nullptr);

  static const char* GetMethodName(int method);
  // The trace module "SSL".
  static unsigned TraceModule();

private:
  friend class CSslSession;
  SSL_CTX* context = nullptr;
  int method = MethodInvalid;
  std::string caFile;
  std::string contextCaFile;  // the trust anchors the context was made with
};

class CSslSession {
public:
  explicit CSslSession(CSsl& ssl);
  virtual ~CSslSession();
  CSslSession(const CSslSession&) = delete;
  CSslSession& operator=(const CSslSession&) = delete;

  // The TLS handshake as a client; false when it fails or the certificate does not verify.
  bool Start(Tools::STCPSocket& socket, unsigned traceId, const std::string& serverName);
  // One read of at most `length` bytes; `length` becomes the number read.
  bool Read(void* buffer, int& length);
  // Writes all bytes.
  bool Write(const void* bytes, int length);
  // The text of a failed library call's result.
  std::string GetErrorString(int result);
  // What made Start fail: the handshake's error and, when the certificate did not verify, why.
  const std::string& Failure() const { return failure; }

private:
  std::string failure;
  CSsl& ssl;
  SSL* handle = nullptr;
  unsigned traceId = 0;
};

}  // namespace Mail
