// The client's transport on Boost.Beast: connecting and handshakes run in the caller's thread, then
// one I/O thread reads and writes.
#include "com/remote/Client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "velklib/SocketPath.h"

namespace Com::Remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// Lives on the stack of the thread waiting in CallText; the waiting map only points to it. Its
// fields are touched under the client's lock. Done with a null answer means that the connection
// closed first.
struct SWaiter {
  bool done = false;
  Json answer;
};

}  // namespace

struct SComClient::SImpl {
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<websocket::stream<unix_socket::socket>> unixWs;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> tlsWs;
  beast::flat_buffer buffer;
  std::thread thread;
  std::deque<std::string> queue;  // the I/O thread's
  bool writing = false;

  // Guards the members below it. The queue and the writing flag above have no lock, because only
  // the I/O thread touches them.
  std::mutex lock;
  std::condition_variable answered;
  std::map<int64_t, SWaiter*> waiting;
  int64_t nextId = 1;
  bool open = false;
  RequestHandler handler;

  // Connect creates one of the two streams, and their types differ, so the work is passed as a
  // generic callable. Without a stream nothing happens.
  template <class F>
  void WithStream(F f) {
    if (unixWs) f(*unixWs);
    else if (tlsWs) f(*tlsWs);
  }

  // Keeps one read pending at a time: the next starts only after OnText has returned. After an
  // error no new read is started, which lets the I/O thread run out of work and end.
  void Read() {
    WithStream([this](auto& ws) {
      ws.async_read(buffer, [this](beast::error_code ec, size_t) {
        if (ec) {
          Closed();
          return;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        OnText(text);
        Read();
      });
    });
  }

  // Runs in the I/O thread, and so do the handlers it calls. A handler that waits in Call cannot
  // get its answer, since no further message is read until the handler returns.
  void OnText(const std::string& text) {
    SMessage message;
    int code;
    std::string error;
    Json id;
    if (!ParseMessage(text, message, code, error, id)) {
      // The server's notifications have no id; anything else unreadable is dropped.
      Json parsed = Json::parse(text, nullptr, false);
      if (parsed.is_object() && parsed.contains("method") && parsed["method"].is_string() && !parsed.contains("id")) {
        message.method = parsed["method"];
        message.params = parsed.value("params", Json::object());
        RequestHandler h;
        {
          std::lock_guard<std::mutex> guard(lock);
          // The handler is copied under the lock and called outside it, so it may itself use
          // methods that take the lock, such as IsOpen or SetRequestHandler.
          h = handler;
        }
        if (h) h(message);
      }
      return;
    }
    if (message.type == SMessage::Response) {
      std::lock_guard<std::mutex> guard(lock);
      if (message.id.is_number_integer()) {
        // An answer that arrives after its call timed out finds no entry here and is dropped.
        auto it = waiting.find(message.id.get<int64_t>());
        if (it != waiting.end()) {
          // The waiter gets the whole response message, not just a part of it.
          it->second->answer = Json::parse(text);
          it->second->done = true;
          waiting.erase(it);
          answered.notify_all();
        }
      }
      return;
    }
    RequestHandler h;
    {
      std::lock_guard<std::mutex> guard(lock);
      h = handler;
    }
    // A request always gets a reply, even with no handler set; otherwise the server would wait for
    // it in vain.
    Json result = h ? h(message) : Json{{"hr", E_NOTIMPL}};
    Queue(MakeResult(message.id, std::move(result)));
  }

  // For the I/O thread only; other threads go through SendText. While a write is under way the
  // text just waits, and the completion of that write sends it.
  void Queue(std::string text) {
    queue.push_back(std::move(text));
    if (!writing) Write();
  }

  void Write() {
    writing = true;
    WithStream([this](auto& ws) {
      ws.text(true);
      // The buffer only refers to the text, so the entry stays at the front of the queue until the
      // write completes. A WebSocket stream takes one such write at a time.
      ws.async_write(asio::buffer(queue.front()), [this](beast::error_code ec, size_t) {
        queue.pop_front();
        if (ec) {
          queue.clear();
          writing = false;
          Closed();
          return;
        }
        if (queue.empty())
          writing = false;
        else
          Write();
      });
    });
  }

  // Releases every waiting call without an answer. It may run more than once, after a failed read,
  // a failed write and from Close; later runs find the map empty.
  void Closed() {
    std::lock_guard<std::mutex> guard(lock);
    open = false;
    for (auto& [id, waiter] : waiting) waiter->done = true;
    waiting.clear();
    answered.notify_all();
  }
};

SComClient::SComClient() : impl(std::make_unique<SImpl>()) {}

SComClient::~SComClient() { Close(); }

bool SComClient::Connect(const SClientOptions& options, std::string& error) {
  try {
    if (!options.socketPath.empty()) {
      impl->unixWs = std::make_unique<websocket::stream<unix_socket::socket>>(impl->io);
      const Tools::SSocketPath reachable(options.socketPath);
      if (!reachable.Valid()) {
        error = options.socketPath + ": " + std::strerror(errno);
        return false;
      }
      impl->unixWs->next_layer().connect(unix_socket::endpoint(reachable.Get()));
      impl->unixWs->handshake("localhost", "/");
    } else {
      // An SSL object takes over the protocol, certificate and verify settings of its context when
      // it is created, so the context is fully set up before the stream is made from it.
      impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
      if (!options.caFile.empty())
        impl->tls->load_verify_file(options.caFile);
      else
        impl->tls->set_default_verify_paths();
      if (!options.certFile.empty()) impl->tls->use_certificate_chain_file(options.certFile);
      if (!options.keyFile.empty()) impl->tls->use_private_key_file(options.keyFile, ssl::context::pem);
      impl->tls->set_verify_mode(ssl::verify_peer);
      impl->tlsWs = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(impl->io, *impl->tls);
      SSL* ssl = impl->tlsWs->next_layer().native_handle();
      boost::system::error_code ec;
      // Parsing serves only to tell an address from a name. A name is sent as SNI and checked
      // against the certificate's host names; an address is checked against the certificate's IP
      // entries, and SNI does not carry addresses.
      asio::ip::make_address(options.host, ec);
      if (ec) {
        SSL_set_tlsext_host_name(ssl, options.host.c_str());
        SSL_set1_host(ssl, options.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str());
      }
      tcp::resolver resolver(impl->io);
      asio::connect(impl->tlsWs->next_layer().next_layer(), resolver.resolve(options.host, std::to_string(options.port)));
      timeval tv{static_cast<time_t>(options.timeoutMs / 1000), static_cast<suseconds_t>(options.timeoutMs % 1000 * 1000)};
      const int fd = impl->tlsWs->next_layer().next_layer().native_handle();
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      impl->tlsWs->next_layer().handshake(ssl::stream_base::client);
      impl->tlsWs->handshake(options.host, "/");
      tv = timeval{};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  } catch (const boost::system::system_error& e) {
    error = e.what();
    impl->unixWs.reset();
    impl->tlsWs.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(impl->lock);
    // Set before the first read starts, so that a Closed from the I/O thread cannot be overwritten
    // by a late true.
    impl->open = true;
  }
  // 64u << 20 is 67108864 bytes, or 64 MiB; a longer message fails the read and thereby closes the
  // connection.
  impl->WithStream([](auto& ws) { ws.read_message_max(64u << 20); });
  // The read must be pending before the thread starts, because run() returns at once when the
  // context has no work.
  impl->Read();
  impl->thread = std::thread([this] { impl->io.run(); });
  return true;
}

void SComClient::SetRequestHandler(RequestHandler handler) {
  std::lock_guard<std::mutex> guard(impl->lock);
  impl->handler = std::move(handler);
}

bool SComClient::Call(const std::string& method, Json params, Json& answer, unsigned timeoutMs) {
  // Moving params is fine because CallText invokes the callable at most once.
  return CallText([&](int64_t id) { return MakeRequest(id, method, std::move(params)); }, answer, timeoutMs);
}

// Returns false when the connection is closed, closes during the wait, or gives no answer in time.
// True means only that a response came; the caller has to look into it for the outcome.
bool SComClient::CallText(const std::function<std::string(int64_t id)>& request, Json& answer, unsigned timeoutMs) {
  SWaiter waiter;
  int64_t id;
  {
    std::lock_guard<std::mutex> guard(impl->lock);
    if (!impl->open) return false;
    id = impl->nextId++;
    // Registered before the request is sent, since the answer may arrive before this thread begins
    // to wait.
    impl->waiting[id] = &waiter;
  }
  SendText(request(id));
  std::unique_lock<std::mutex> guard(impl->lock);
  impl->answered.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return waiter.done; });
  // After a timeout the entry is still there and must go before the waiter leaves the stack.
  impl->waiting.erase(id);
  if (!waiter.done || waiter.answer.is_null()) return false;
  answer = std::move(waiter.answer);
  return true;
}

void SComClient::SendText(std::string text) {
  // Hands the text to the I/O thread, which owns the queue. The lambda is mutable so that the text
  // can be moved on.
  asio::post(impl->io, [this, text = std::move(text)]() mutable { impl->Queue(std::move(text)); });
}

bool SComClient::IsOpen() const {
  std::lock_guard<std::mutex> guard(impl->lock);
  return impl->open;
}

// Not for use inside a request handler, since it joins the thread that handlers run in.
void SComClient::Close() {
  if (impl->thread.joinable()) {
    asio::post(impl->io, [this] {
      boost::system::error_code ignored;
      // Closing the socket from its own thread makes the pending read fail, which ends run() and
      // lets the join below return.
      impl->WithStream([&](auto& ws) { beast::get_lowest_layer(ws).close(ignored); });
    });
    impl->thread.join();
  }
  impl->Closed();
}

}  // namespace Com::Remote
