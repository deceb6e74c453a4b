#include "mail/Ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>

#include "velklib/Exception.h"
#include "velklib/Socket.h"
#include "velklib/Trace.h"

namespace Mail {

namespace {

std::atomic<unsigned> g_module{0};

#define SSL_TRACE(level, object, id, name, message) VK_TRACE(level, CSsl::TraceModule(), object, id, name, message)

// Runs a library call; a fault or exception inside it is traced under the call's name and reported
// as false, so that the caller takes its failure path.
template <class Call>
bool Guarded(const void* object, unsigned id, const char* callName, Call call) {
  try {
    call();
    return true;
  } catch (const Tools::SAccessViolation& e) {
    SSL_TRACE(Tools::TraceFatal, object, id, "CSsl::Guard",
              callName << " ### " << e.GetDescription() << "(" << (e.GetAccessKind() == Tools::SAccessViolation::Read ? "R" : "R/W")
                       << ") access to 0x" << e.GetAccessAddress() << " thrown from " << e.GetAddress() << " ###");
  } catch (const Tools::SStackOverflow& e) {
    SSL_TRACE(Tools::TraceFatal, object, id, "CSsl::Guard", callName << " ### " << e.GetDescription() << " ###");
  } catch (const Tools::SStructuredException& e) {
    SSL_TRACE(Tools::TraceFatal, object, id, "CSsl::Guard",
              callName << " ### " << e.GetDescription() << " at 0x" << e.GetAddress() << " ###");
  } catch (...) {
    SSL_TRACE(Tools::TraceFatal, object, id, "CSsl::Guard", callName << "### unknown exception thrown ### ");
  }
  return false;
}

// The reason of the oldest queued library error, or empty.
std::string QueuedError() {
  const unsigned long error = ERR_get_error();
  if (error == 0) return std::string();
  const char* reason = ERR_reason_error_string(error);
  ERR_clear_error();
  return reason ? reason : "error " + std::to_string(error);
}

bool IsAddressLiteral(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

unsigned CSsl::TraceModule() { return Tools::TraceModuleOnce(g_module, "SSL", Tools::TraceWarning); }

const char* CSsl::GetMethodName(int method) {
  switch (method) {
    case MethodInvalid: return "SSLv_invalid";
    case TLSv1: return "TLSv1";
    case SSLv3: return "SSLv3";
    case SSLv23: return "SSLv23";
    case SSLv2: return "SSLv2";
    default: return "invalid";
  }
}

CSsl::CSsl() { SSL_TRACE(Tools::TraceInfo2, this, 0, "CSsl::CSsl", "CTOR"); }

CSsl::~CSsl() {
  SSL_TRACE(Tools::TraceInfo2, this, 0, "CSsl::~CSsl", "DTOR");
  Deinit();
}

void CSsl::SetCAFile(const std::string& path) { caFile = path; }

void CSsl::Deinit() {
  SSL_TRACE(Tools::TraceInfo2, this, 0, "CSsl::Deinit", "()");
  if (context) {
    SSL_CTX* old = context;
    Guarded(this, 0, "SSL_CTX_free", [&] { SSL_CTX_free(old); });
  }
  context = nullptr;
  method = MethodInvalid;
  contextCaFile.clear();
}

bool CSsl::Init(int wanted) {
  constexpr const char* kName = "CSsl::Init";
  SSL_TRACE(Tools::TraceInfo2, this, 0, kName, "(" << GetMethodName(wanted) << "(" << wanted << "))");
  if (method != MethodInvalid) {
    if (wanted != method) {
      SSL_TRACE(Tools::TraceError, this, 0, kName, "Reinitialisation of SSL");
      return false;
    }
    if (caFile == contextCaFile) return true;
    Deinit();  // new trust anchors: a new context
  }
  if (wanted < TLSv1 || wanted > SSLv2) {
    SSL_TRACE(Tools::TraceError, this, 0, kName, "Unknown TLS/SSL version [" << wanted << "]");
    return false;
  }
  // Every method number gives the version-flexible client method with TLS 1.2 as the lowest version.
  const SSL_METHOD* clientMethod = nullptr;
  if (!Guarded(this, 0, "set SSL client method", [&] { clientMethod = TLS_client_method(); }) || !clientMethod) {
    SSL_TRACE(Tools::TraceError, this, 0, kName, "Getting SSL client method failed.");
    return false;
  }
  SSL_CTX* made = nullptr;
  if (!Guarded(this, 0, "SSL_CTX_new", [&] { made = SSL_CTX_new(clientMethod); }) || !made) {
    SSL_TRACE(Tools::TraceError, this, 0, kName, "Getting SSL context failed.");
    return false;
  }
  auto fail = [&](const std::string& text) {
    SSL_TRACE(Tools::TraceError, this, 0, kName, text);
    SSL_CTX_free(made);
    return false;
  };
  if (SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION) != 1) return fail("Setting TLS 1.2 as the lowest version failed.");
  if (SSL_CTX_set_cipher_list(made, "DEFAULT") == 0) return fail("Listed ciphers not available.");
  SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
  if (!caFile.empty()) {
    if (SSL_CTX_load_verify_locations(made, caFile.c_str(), nullptr) != 1)
      return fail("Could not load the CA certificates of '" + caFile + "': " + QueuedError());
  } else if (SSL_CTX_set_default_verify_paths(made) != 1) {
    return fail("Could not load the system's trusted certificates: " + QueuedError());
  }
  context = made;
  method = wanted;
  contextCaFile = caFile;
  SSL_TRACE(Tools::TraceInfo, this, 0, kName, "SSL library initialized");
  return true;
}

CSslSession* CSsl::StartSession(Tools::STCPSocket& socket, unsigned traceId, const std::string& serverName,
                                std::string* failure) {
  SSL_TRACE(Tools::TraceInfo2, this, traceId, "CSsl::StartSession", "(" << socket.GetName() << ", " << traceId << ")");
  auto* session = new (std::nothrow) CSslSession(*this);
  if (!session) {
    SSL_TRACE(Tools::TraceError, this, traceId, "CSsl::StartSession", "Allocation of an CSslSession failed.");
    return nullptr;
  }
  if (!session->Start(socket, traceId, serverName)) {
    if (failure) *failure = session->Failure();
    delete session;
    return nullptr;
  }
  return session;
}

CSslSession::CSslSession(CSsl& ssl) : ssl(ssl) { SSL_TRACE(Tools::TraceInfo2, this, 0, "CSslSession::CSslSession", "CTOR"); }

CSslSession::~CSslSession() {
  SSL_TRACE(Tools::TraceInfo2, this, traceId, "CSslSession::~CSslSession", "DTOR");
  if (handle) {
    SSL* h = handle;
    if (!Guarded(this, traceId, "SSL_shutdown", [&] { SSL_shutdown(h); }))
      SSL_TRACE(Tools::TraceError, this, traceId, "CSslSession::~CSslSession", "Shutting down SSL session failed.");
    SSL_free(h);
    handle = nullptr;
  }
}

bool CSslSession::Start(Tools::STCPSocket& socket, unsigned id, const std::string& serverName) {
  constexpr const char* kName = "CSslSession::Start";
  SSL_TRACE(Tools::TraceInfo2, this, id, kName, "(" << socket.GetName() << ", " << id << ")");
  if (!socket.IsOpen()) {
    SSL_TRACE(Tools::TraceWarning, this, id, kName, "TCP connection not established. Cannot start TLS/SSL.");
    return false;
  }
  traceId = id;
  auto failed = [&] {
    if (handle) SSL_free(handle);
    handle = nullptr;
    traceId = 0;
    return false;
  };
  if (!ssl.context) {
    SSL_TRACE(Tools::TraceError, this, id, kName, "Creating SSL session failed.");
    return failed();
  }
  SSL_CTX* context = ssl.context;
  if (!Guarded(this, id, "SSL_new", [&] { handle = SSL_new(context); }) || !handle) {
    SSL_TRACE(Tools::TraceError, this, id, kName, "Creating SSL session failed.");
    return failed();
  }
  // The certificate must name the configured server: a host name is also sent as SNI; an address
  // literal must be one of the certificate's IP addresses.
  bool named = false;
  if (IsAddressLiteral(serverName)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), serverName.c_str()) == 1;
  } else {
    named = !serverName.empty() && SSL_set_tlsext_host_name(handle, serverName.c_str()) == 1 &&
            SSL_set1_host(handle, serverName.c_str()) == 1;
  }
  if (!named) {
    SSL_TRACE(Tools::TraceError, this, id, kName, "Setting the server name '" << serverName << "' to verify failed.");
    return failed();
  }
  int assigned = 0;
  const int fd = socket.GetHandle();
  if (!Guarded(this, id, "SSL_set_fd", [&] { assigned = SSL_set_fd(handle, fd); }) || assigned != 1) {
    SSL_TRACE(Tools::TraceError, this, id, kName, "Assigning a socket to the SSL session failed.");
    return failed();
  }
  int connected = 0;
  if (!Guarded(this, id, "SSL_connect", [&] { connected = SSL_connect(handle); })) {
    SSL_TRACE(Tools::TraceError, this, id, kName, "SSL_connect() failed.");
    return failed();
  }
  if (connected != 1) {
    const long verify = SSL_get_verify_result(handle);
    const std::string text = GetErrorString(connected);
    failure = "TLS handshake with " + serverName + " failed: " + text;
    if (verify != X509_V_OK)
      failure += std::string(" (certificate verification: ") + X509_verify_cert_error_string(verify) + ")";
    SSL_TRACE(Tools::TraceError, this, id, kName, "SSL_connect() failed: " << failure);
    return failed();
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(handle);
  SSL_TRACE(Tools::TraceInfo, this, id, kName,
            "Secure SSL connection established using " << SSL_get_version(handle) << ", cipher "
                                                       << (cipher ? SSL_CIPHER_get_name(cipher) : "(none)"));
  return true;
}

bool CSslSession::Read(void* buffer, int& length) {
  SSL_TRACE(Tools::TraceInfo2, this, traceId, "CSslSession::Read", "(0x" << buffer << ", " << length << ")");
  if (!handle) return false;
  const int result = SSL_read(handle, buffer, length);
  if (result > 0) {
    length = result;
    return true;
  }
  SSL_TRACE(Tools::TraceError, this, traceId, "CSslSession::Read", "SSL_read() failed: " << GetErrorString(result));
  return false;
}

bool CSslSession::Write(const void* bytes, int length) {
  SSL_TRACE(Tools::TraceInfo2, this, traceId, "CSslSession::Write", "(0x" << bytes << ", " << length << ")");
  const auto* data = static_cast<const char*>(bytes);
  while (length > 0) {
    const int result = handle ? SSL_write(handle, data, length) : 0;
    if (result <= 0) {
      SSL_TRACE(Tools::TraceError, this, traceId, "CSslSession::Write", "SSL_write() failed: " << GetErrorString(result));
      return false;
    }
    data += result;
    length -= result;
  }
  return true;
}

std::string CSslSession::GetErrorString(int result) {
  const int category = handle ? SSL_get_error(handle, result) : SSL_ERROR_SSL;
  if (category == SSL_ERROR_SYSCALL) {
    std::string queued = QueuedError();
    if (!queued.empty()) return queued;
    if (result < 0) {
      char text[100];
      const int error = errno;
      return error == EAGAIN || error == EWOULDBLOCK ? "timed out" : std::string(strerror_r(error, text, sizeof text));
    }
    if (result == 0) return "EOF";
    SSL_TRACE(Tools::TraceWarning, this, traceId, "CSslSession::GetErrorString", "invalid SSL error " << 5);
    return "(invalid)";
  }
  if (category == SSL_ERROR_ZERO_RETURN) return "EOF";
  // A blocking socket whose receive or send time-out ran out.
  if (category == SSL_ERROR_WANT_READ || category == SSL_ERROR_WANT_WRITE) return "timed out";
  std::string queued = QueuedError();
  return queued.empty() ? "SSL error " + std::to_string(category) : queued;
}

}  // namespace Mail
