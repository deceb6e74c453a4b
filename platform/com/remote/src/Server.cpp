// The server's transport on Boost.Beast: one I/O thread accepts, reads and writes; calls run on the
// call pool.
#include "com/remote/Server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "com/remote/ClientMap.h"
#include "velklib/Home.h"
#include "velklib/SocketPath.h"
#include "velklib/Trace.h"

namespace Com::Remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

#define WIRE_TRACE(level, name, message) VK_TRACE(level, RemoteTraceModule(), nullptr, 0, name, message)

namespace {

// How far past the message limit a message is still read, to be answered with an error.
constexpr size_t kAnsweredOverLimit = 64 * 1024;

class IConnection {
public:
  virtual ~IConnection() = default;
  virtual void Close() = 0;
  // Closes once what is queued for the client is written (the write deadline still holds).
  virtual void CloseWhenWritten() = 0;
};

}  // namespace

struct SComServer::SImpl {
  explicit SImpl(SServerOptions o) : options(std::move(o)), pool(options.poolSize) {}

  // In this order so that the connections the I/O context still holds when it goes find the TLS
  // context and the count they use.
  SServerOptions options;
  SCallPool pool;
  std::unique_ptr<ssl::context> tlsContext;
  std::atomic<size_t> open{0};
  std::atomic<size_t> draining{0};  // connections asked to close once their answers are written
  // Connections admitted, in total and per caller (by the transport's name of the caller).
  std::mutex capLock;
  size_t admitted = 0;
  std::map<std::string, unsigned> perCaller;
  // Refusals and accept failures are traced at most once a minute, with what was left out.
  using Clock = std::chrono::steady_clock;
  struct SQuietTrace {
    Clock::time_point last{};
    bool traced = false;
    unsigned skipped = 0;
    // True when a line may go out now; `skipped` then says how many were left out before it.
    bool Due(unsigned& before) {
      const Clock::time_point now = Clock::now();
      if (traced && now - last < std::chrono::minutes(1)) {
        ++skipped;
        return false;
      }
      traced = true;
      last = now;
      before = skipped;
      skipped = 0;
      return true;
    }
  };
  SQuietTrace refusalTrace, acceptErrorTrace;
  // What happens to connections in their TLS handshake, summed and traced once per interval (the
  // I/O thread's, as are the handshake counts).
  struct SSummed {
    unsigned count = 0;
    std::string last;  // the last one's source address
    std::string why;   // and what became of it
    void Add(const std::string& from, std::string reason = {}) {
      ++count;
      last = from;
      why = std::move(reason);
    }
  };
  SSummed refusedHandshakes, timedOutHandshakes, failedHandshakes;
  size_t handshakes = 0;
  std::map<std::string, unsigned> handshakesFrom;
  // A handshake place for a connection from `from`; false when the address or all hold their share.
  bool BeginHandshake(const std::string& from);
  void EndHandshake(const std::string& from);
  void TraceSums();
  void ArmTraceTimer();
  std::list<std::weak_ptr<IConnection>> connections;  // the I/O thread's
  bool started = false;
  uint16_t tlsPort = 0;
  asio::io_context io;
  std::unique_ptr<unix_socket::acceptor> unixAcceptor;
  std::unique_ptr<tcp::acceptor> tlsAcceptor;
  asio::steady_timer unixRetry{io}, tlsRetry{io}, traceTimer{io};
  // Keeps the I/O thread running while the listeners are closed and the connections still drain.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> running;
  std::thread thread;

  bool OpenUnix(std::string& error);
  bool OpenTls(std::string& error);
  void AcceptUnix();
  void AcceptTls();
  // Counts a connection of `caller` in; false when its own cap or the total cap is reached.
  bool Admit(const Com::SCallerIdentity& caller);
  void Leave(const std::string& principal);
  void TraceRefusal(const std::string& principal, const char* why);
  // An accept that failed (descriptors used up, most often): the listener waits before it tries
  // again instead of spinning.
  void AcceptFailed(const boost::system::error_code& ec, asio::steady_timer& retry, std::function<void()> again);
  void Track(const std::shared_ptr<IConnection>& c) {
    connections.remove_if([](const std::weak_ptr<IConnection>& w) { return w.expired(); });
    connections.push_back(c);
  }
};

namespace {

template <class Stream>
class SConnection : public IConnection, public std::enable_shared_from_this<SConnection<Stream>> {
public:
  template <class... Args>
  SConnection(SComServer::SImpl& server, Args&&... args)
      : server(server), ws(std::forward<Args>(args)...), timer(server.io), writeTimer(server.io) {
    ++server.open;
  }
  ~SConnection() override {
    HandshakeOver();
    if (admitted) server.Leave(principal);
    --server.open;
  }

  // Gives the connection's TLS handshake place back.
  void HandshakeOver() {
    if (!inHandshake) return;
    inHandshake = false;
    server.EndHandshake(handshakeFrom);
  }

  Stream& NextLayer() { return ws.next_layer(); }

  // The WebSocket handshake, then the session under `caller`; a caller over its connection cap is
  // closed at once.
  void Accept(Com::SCallerIdentity caller) {
    if (!server.Admit(caller)) {
      Close();
      return;
    }
    admitted = true;
    principal = caller.principal;
    // A message a little over the limit (a text of the limit's length, say) is read and answered with
    // an error; a longer one closes the connection.
    ws.read_message_max(server.options.maxMessageBytes + kAnsweredOverLimit);
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::milliseconds(server.options.handshakeTimeoutMs);
    ws.set_option(timeouts);
    auto self = this->shared_from_this();
    std::weak_ptr<SConnection> weak = self;
    asio::io_context& io = server.io;
    session = std::make_shared<SSession>(
        std::move(caller), server.options.limits, server.pool,
        [weak, &io](std::string text) {
          asio::post(io, [weak, text = std::move(text)]() mutable {
            if (auto c = weak.lock()) c->Send(std::move(text));
          });
        },
        [weak, &io] {
          asio::post(io, [weak] {
            if (auto c = weak.lock()) c->Close();
          });
        });
    ws.async_accept([self](beast::error_code ec) {
      if (ec) {
        WIRE_TRACE(Tools::TraceWarning, "SComServer::Accept", "() WebSocket handshake failed: " << ec.message());
        self->Close();
        return;
      }
      WIRE_TRACE(Tools::TraceInfo, "SComServer::Accept",
                 "() connection " << self->session->Id() << " from " << self->session->Caller().principal);
      self->established = true;
      if (self->closeWhenWritten) {
        self->SayGoodbye();
        return;
      }
      self->Read();
    });
  }

  void Read() {
    auto self = this->shared_from_this();
    ws.async_read(buffer, [self](beast::error_code ec, size_t) {
      if (self->closed) return;
      if (ec) {
        if (ec == websocket::error::message_too_big)
          WIRE_TRACE(Tools::TraceWarning, "SComServer::Read",
                     "() connection " << self->session->Id() << ": message over "
                                      << self->server.options.maxMessageBytes + kAnsweredOverLimit << " bytes, closed");
        self->Close();
        return;
      }
      if (!self->ws.got_text()) {
        WIRE_TRACE(Tools::TraceWarning, "SComServer::Read", "() connection " << self->session->Id() << ": binary frame, closed");
        self->Close();
        return;
      }
      if (self->buffer.size() > self->server.options.maxMessageBytes) {
        WIRE_TRACE(Tools::TraceWarning, "SComServer::Read",
                   "() connection " << self->session->Id() << ": message of " << self->buffer.size() << " bytes refused");
        self->buffer.consume(self->buffer.size());
        self->Send(MakeError(nullptr, RpcInvalidRequest,
                             "a message may hold " + std::to_string(self->server.options.maxMessageBytes) + " bytes"));
        self->Read();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      self->session->OnMessage(text);
      self->Read();
    });
  }

  void Send(std::string text) {
    if (closed) return;
    if (queued + text.size() > server.options.maxQueuedBytes) {
      WIRE_TRACE(Tools::TraceWarning, "SComServer::Send",
                 "() connection " << session->Id() << " leaves " << queued << " bytes of answers unread, closed");
      Close();
      return;
    }
    queued += text.size();
    queue.push_back(std::move(text));
    if (!writing) Write();
  }

  void Write() {
    writing = true;
    auto self = this->shared_from_this();
    writeTimer.expires_after(std::chrono::milliseconds(server.options.writeTimeoutMs));
    writeTimer.async_wait([self](beast::error_code ec) {
      if (ec || self->closed) return;
      WIRE_TRACE(Tools::TraceWarning, "SComServer::Write", "() connection " << self->session->Id() << ": write stalled, closed");
      self->Close();
    });
    ws.text(true);
    ws.async_write(asio::buffer(queue.front()), [self](beast::error_code ec, size_t) {
      self->writeTimer.cancel();
      if (self->closed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->queued -= self->queue.front().size();
      self->queue.pop_front();
      if (!self->queue.empty()) {
        self->Write();
        return;
      }
      self->writing = false;
      if (self->closeWhenWritten) self->SayGoodbye();
    });
  }

  void CloseWhenWritten() override {
    if (closed) return;
    if (!closeWhenWritten) ++server.draining;
    closeWhenWritten = true;
    // A connection still in a handshake has nothing to say goodbye on.
    if (!established) {
      if (!session || inHandshake) Close();
      return;
    }
    if (!writing) SayGoodbye();
  }

  // The WebSocket close frame ("going away") once all answers are written; the connection closes when
  // the client answers it (or at the stop's deadline).
  void SayGoodbye() {
    if (closed || goodbye) return;
    goodbye = true;
    auto self = this->shared_from_this();
    ws.async_close(websocket::close_reason(websocket::close_code::going_away), [self](beast::error_code) { self->Close(); });
  }

  void Close() override {
    if (closed) return;
    closed = true;
    HandshakeOver();
    if (closeWhenWritten) --server.draining;
    timer.cancel();
    writeTimer.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
    if (session) {
      WIRE_TRACE(Tools::TraceInfo, "SComServer::Close", "() connection " << session->Id() << " closed");
      session->OnClosed();
    }
    queue.clear();
  }

  SComServer::SImpl& server;
  websocket::stream<Stream> ws;
  asio::steady_timer timer;
  asio::steady_timer writeTimer;
  beast::flat_buffer buffer;
  std::shared_ptr<SSession> session;
  std::deque<std::string> queue;
  size_t queued = 0;
  bool writing = false;
  bool closed = false;
  bool admitted = false;
  bool closeWhenWritten = false;
  bool established = false;  // the WebSocket handshake is done
  bool goodbye = false;      // the close frame is on its way
  bool inHandshake = false;  // holds a TLS handshake place of its source address
  std::string handshakeFrom;
  std::string principal;
};

using SUnixConnection = SConnection<unix_socket::socket>;
using STlsConnection = SConnection<ssl::stream<tcp::socket>>;

Com::SCallerIdentity PeerOfUnixSocket(int fd) {
  Com::SCallerIdentity caller;
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return caller;  // not authenticated
  if (!Com::IdentityOfUser(cred.uid, true, caller)) {
    caller.uid = cred.uid;
    caller.gid = cred.gid;
    caller.authenticated = true;
  }
  caller.principal = "unix:uid=" + std::to_string(cred.uid);
  return caller;
}

std::string CertificateSubject(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string subject(data, size > 0 ? static_cast<size_t>(size) : 0);
  BIO_free(bio);
  return subject;
}

std::string CertificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), md, &size) != 1) return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += hex[md[i] >> 4];
    text += hex[md[i] & 15];
  }
  return text;
}

}  // namespace

bool SComServer::SImpl::OpenUnix(std::string& error) {
  namespace fs = std::filesystem;
  const std::string& path = options.socketPath;
  const std::string folder = fs::path(path).parent_path().string();
  if (!folder.empty() && !Tools::Plat::MakePrivateFolders(folder)) {
    error = folder + ": " + std::strerror(errno);
    return false;
  }
  gid_t group = static_cast<gid_t>(-1);
  if (!options.socketGroup.empty()) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(options.socketGroup.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      error = "group '" + options.socketGroup + "' does not exist";
      return false;
    }
    group = found->gr_gid;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is no socket";
      return false;
    }
    // A socket left by an earlier run goes; one that answers belongs to a running server.
    boost::system::error_code ec;
    unix_socket::socket probe(io);
    const Tools::SSocketPath reachable(path);
    probe.connect(unix_socket::endpoint(reachable.Get()), ec);
    if (!ec) {
      error = path + " is in use by another server";
      return false;
    }
    ::unlink(path.c_str());
  }
  try {
    const Tools::SSocketPath reachable(path);
    if (!reachable.Valid()) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    unixAcceptor = std::make_unique<unix_socket::acceptor>(io, unix_socket::endpoint(reachable.Get()));
  } catch (const boost::system::system_error& e) {
    error = path + ": " + e.what();
    return false;
  }
  if (::chmod(path.c_str(), 0660) != 0 || (group != static_cast<gid_t>(-1) && ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Members of the group must reach the socket through its folder.
  if (group != static_cast<gid_t>(-1) && !folder.empty() && stat(folder.c_str(), &st) == 0)
    ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IXGRP);
  return true;
}

bool SComServer::SImpl::OpenTls(std::string& error) {
  try {
    tlsContext = std::make_unique<ssl::context>(ssl::context::tls_server);
    tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tlsContext->native_handle(), TLS1_2_VERSION);
    tlsContext->use_certificate_chain_file(options.certFile);
    tlsContext->use_private_key_file(options.keyFile, ssl::context::pem);
    tlsContext->load_verify_file(options.caFile);
    tlsContext->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    tcp::endpoint endpoint(asio::ip::make_address(options.tlsAddress), options.tlsPort);
    tlsAcceptor = std::make_unique<tcp::acceptor>(io);
    tlsAcceptor->open(endpoint.protocol());
    tlsAcceptor->set_option(asio::socket_base::reuse_address(true));
    tlsAcceptor->bind(endpoint);
    tlsAcceptor->listen();
    tlsPort = tlsAcceptor->local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    error = std::string("TLS listener: ") + e.what();
    return false;
  }
  return true;
}

bool SComServer::SImpl::Admit(const Com::SCallerIdentity& caller) {
  // Administrators keep a few connections beyond the total, so that a crowd cannot lock them out.
  constexpr size_t kAdministratorReserve = 16;
  std::lock_guard<std::mutex> guard(capLock);
  const bool administrator = Com::CallerHoldsSid(caller, Com::SidBuiltinAdministrators(), Com::GetIdentityPolicy());
  const size_t total = options.maxConnections + (administrator ? kAdministratorReserve : 0);
  auto it = perCaller.find(caller.principal);
  const unsigned mine = it == perCaller.end() ? 0 : it->second;
  const char* why = mine >= options.maxConnectionsPerCaller ? "its connection cap"
                    : admitted >= total                     ? "the server's connection cap"
                                                            : nullptr;
  if (why) {
    TraceRefusal(caller.principal, why);
    return false;
  }
  ++perCaller[caller.principal];
  ++admitted;
  return true;
}

void SComServer::SImpl::Leave(const std::string& principal) {
  std::lock_guard<std::mutex> guard(capLock);
  auto it = perCaller.find(principal);
  if (it != perCaller.end() && --it->second == 0) perCaller.erase(it);
  if (admitted) --admitted;
}

void SComServer::SImpl::TraceRefusal(const std::string& principal, const char* why) {
  unsigned before = 0;
  if (refusalTrace.Due(before))
    WIRE_TRACE(Tools::TraceWarning, "SComServer::Accept",
               "() connection of " << principal << " refused: " << why << " is reached ("
                                   << before << " more refused in the last minute)");
}

bool SComServer::SImpl::BeginHandshake(const std::string& from) {
  auto it = handshakesFrom.find(from);
  if (handshakes >= options.maxTlsHandshakes ||
      (it != handshakesFrom.end() && it->second >= options.maxTlsHandshakesPerAddress)) {
    refusedHandshakes.Add(from);
    return false;
  }
  ++handshakes;
  ++handshakesFrom[from];
  return true;
}

void SComServer::SImpl::EndHandshake(const std::string& from) {
  if (handshakes) --handshakes;
  auto it = handshakesFrom.find(from);
  if (it != handshakesFrom.end() && --it->second == 0) handshakesFrom.erase(it);
}

void SComServer::SImpl::TraceSums() {
  if (refusedHandshakes.count)
    WIRE_TRACE(Tools::TraceWarning, "SComServer::AcceptTls",
               "() " << refusedHandshakes.count << " TLS connection(s) refused, the last from " << refusedHandshakes.last
                     << ": at most " << options.maxTlsHandshakesPerAddress << " handshakes from one address and "
                     << options.maxTlsHandshakes << " in all");
  if (timedOutHandshakes.count)
    WIRE_TRACE(Tools::TraceWarning, "SComServer::AcceptTls",
               "() " << timedOutHandshakes.count << " TLS handshake(s) not done within " << options.tlsHandshakeTimeoutMs
                     << " ms, closed; the last from " << timedOutHandshakes.last);
  if (failedHandshakes.count)
    WIRE_TRACE(Tools::TraceWarning, "SComServer::AcceptTls",
               "() " << failedHandshakes.count << " TLS handshake(s) refused, the last from " << failedHandshakes.last
                     << ": " << failedHandshakes.why);
  refusedHandshakes = timedOutHandshakes = failedHandshakes = SSummed{};
}

void SComServer::SImpl::ArmTraceTimer() {
  traceTimer.expires_after(std::chrono::milliseconds(std::max(options.traceIntervalMs, 1u)));
  traceTimer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    TraceSums();
    ArmTraceTimer();
  });
}

void SComServer::SImpl::AcceptFailed(const boost::system::error_code& ec, asio::steady_timer& retry,
                                     std::function<void()> again) {
  unsigned before = 0;
  bool due = false;
  {
    std::lock_guard<std::mutex> guard(capLock);
    due = acceptErrorTrace.Due(before);
  }
  if (due)
    WIRE_TRACE(Tools::TraceError, "SComServer::Accept",
               "() accepting a connection failed: " << ec.message() << " (" << before << " more in the last minute); retrying");
  retry.expires_after(std::chrono::milliseconds(250));
  retry.async_wait([again = std::move(again)](boost::system::error_code waited) {
    if (!waited) again();
  });
}

void SComServer::SImpl::AcceptUnix() {
  unixAcceptor->async_accept([this](boost::system::error_code ec, unix_socket::socket socket) {
    if (!unixAcceptor || !unixAcceptor->is_open()) return;
    if (ec) {
      AcceptFailed(ec, unixRetry, [this] {
        if (unixAcceptor && unixAcceptor->is_open()) AcceptUnix();
      });
      return;
    }
    Com::SCallerIdentity caller = PeerOfUnixSocket(socket.native_handle());
    auto connection = std::make_shared<SUnixConnection>(*this, std::move(socket));
    Track(connection);
    connection->Accept(std::move(caller));
    AcceptUnix();
  });
}

void SComServer::SImpl::AcceptTls() {
  tlsAcceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (!tlsAcceptor || !tlsAcceptor->is_open()) return;
    if (ec) {
      AcceptFailed(ec, tlsRetry, [this] {
        if (tlsAcceptor && tlsAcceptor->is_open()) AcceptTls();
      });
      return;
    }
    boost::system::error_code noAddress;
    const std::string from = socket.remote_endpoint(noAddress).address().to_string();
    if (!BeginHandshake(from)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      AcceptTls();
      return;
    }
    {
      auto connection = std::make_shared<STlsConnection>(*this, std::move(socket), *tlsContext);
      connection->inHandshake = true;
      connection->handshakeFrom = from;
      Track(connection);
      connection->timer.expires_after(std::chrono::milliseconds(options.tlsHandshakeTimeoutMs));
      connection->timer.async_wait([this, connection](boost::system::error_code ec) {
        if (ec || connection->closed) return;
        timedOutHandshakes.Add(connection->handshakeFrom);
        connection->Close();
      });
      connection->NextLayer().async_handshake(ssl::stream_base::server, [this, connection](boost::system::error_code ec) {
        connection->timer.cancel();
        if (connection->closed) return;
        connection->HandshakeOver();
        if (ec) {
          failedHandshakes.Add(connection->handshakeFrom, ec.message());
          connection->Close();
          return;
        }
        Com::SCallerIdentity caller;
        X509* cert = SSL_get1_peer_certificate(connection->NextLayer().native_handle());
        if (!cert) {  // verify_fail_if_no_peer_cert makes this unreachable
          connection->Close();
          return;
        }
        const std::string subject = CertificateSubject(cert), fingerprint = CertificateFingerprint(cert);
        X509_free(cert);
        SClientMap map;
        std::string error;
        if (!options.clientMapFile.empty() && !map.Load(options.clientMapFile, error))
          WIRE_TRACE(Tools::TraceError, "SComServer::AcceptTls", "() client map refused: " << error);
        const std::string account = map.Lookup(fingerprint, subject);
        bool mapped = false;
        if (!account.empty()) {
          struct passwd entry {};
          struct passwd* found = nullptr;
          std::vector<char> buffer(16384);
          if (getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            mapped = Com::IdentityOfUser(found->pw_uid, true, caller);
          if (!mapped)
            WIRE_TRACE(Tools::TraceWarning, "SComServer::AcceptTls", "() account '" << account << "' of " << subject << " is unknown");
        }
        if (!mapped) {
          caller = Com::SCallerIdentity{};
          caller.authenticated = true;
          caller.hasAccount = false;
        }
        caller.principal = "tls:" + subject;
        connection->Accept(std::move(caller));
      });
    }
    AcceptTls();
  });
}

SComServer::SComServer(SServerOptions options) : impl(std::make_unique<SImpl>(std::move(options))) {}

SComServer::~SComServer() { Stop(); }

bool SComServer::Start(std::string& error) {
  if (impl->started) return true;
  if (!impl->options.socketPath.empty() && !impl->OpenUnix(error)) return false;
  if (impl->options.tls && !impl->OpenTls(error)) {
    impl->unixAcceptor.reset();
    return false;
  }
  if (impl->unixAcceptor) impl->AcceptUnix();
  if (impl->tlsAcceptor) {
    impl->AcceptTls();
    impl->ArmTraceTimer();
  }
  impl->started = true;
  impl->running.emplace(impl->io.get_executor());
  impl->thread = std::thread([this] { impl->io.run(); });
  WIRE_TRACE(Tools::TraceInfo, "SComServer::Start",
             "() listening" << (impl->options.socketPath.empty() ? "" : " on " + impl->options.socketPath)
                            << (impl->tlsAcceptor ? " and TLS port " + std::to_string(impl->tlsPort) : ""));
  return true;
}

void SComServer::CloseListeners() {
  if (!impl->started) return;
  std::promise<void> done;
  asio::post(impl->io, [this, &done] {
    boost::system::error_code ignored;
    if (impl->unixAcceptor) impl->unixAcceptor->close(ignored);
    if (impl->tlsAcceptor) impl->tlsAcceptor->close(ignored);
    impl->unixRetry.cancel();
    impl->tlsRetry.cancel();
    done.set_value();
  });
  done.get_future().wait();
}

void SComServer::Stop() {
  if (!impl->started) return;
  CloseListeners();
  impl->started = false;
  // What the server still sends (the last events of a stop, answers) goes out before the close, for
  // a short while at most.
  std::promise<void> asked;
  asio::post(impl->io, [this, &asked] {
    for (auto& weak : impl->connections)
      if (auto c = weak.lock()) c->CloseWhenWritten();
    asked.set_value();
  });
  asked.get_future().wait();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (impl->draining.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::post(impl->io, [this] {
    for (auto& weak : impl->connections)
      if (auto c = weak.lock()) c->Close();
    impl->connections.clear();
    impl->traceTimer.cancel();
    impl->TraceSums();
    impl->running.reset();
    impl->io.stop();
  });
  if (impl->thread.joinable()) impl->thread.join();
  impl->pool.Stop();
  if (!impl->options.socketPath.empty()) ::unlink(impl->options.socketPath.c_str());
  impl->unixAcceptor.reset();
  impl->tlsAcceptor.reset();
}

uint16_t SComServer::TlsPort() const { return impl->tlsPort; }

size_t SComServer::Connections() const { return impl->open.load(); }

}  // namespace Com::Remote
