#include "sipstack/Helper.h"

#include "sipstack/BaseException.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace sipstack {

namespace {

void randomBytes(unsigned char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom() only fails before the kernel's pool is ready, which a running server is past;
      // stop rather than hand out predictable identifiers.
      std::abort();
    }
    done += size_t(n);
  }
}

const unsigned char* nonceSecret() {
  static unsigned char secret[32];
  static std::once_flag once;
  std::call_once(once, [] { randomBytes(secret, sizeof(secret)); });
  return secret;
}

Data nonceMac(std::string_view stamp, const Data& realm) {
  std::string input(stamp);
  input += ':';
  input += realm;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), nonceSecret(), 32, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
       &length);
  return Data(reinterpret_cast<const char*>(mac), length).hex();
}

}  // namespace

Data Helper::getResponseCodeReason(int code) {
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 422: return "Session Interval Too Small";
    case 423: return "Interval Too Brief";
    case 428: return "Use Identity Header";
    case 429: return "Provide Referrer Identity";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 494: return "Security Agreement Required";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "UNKNOWN";
  }
}

void Helper::makeResponse(SipMessage& response, const SipMessage& request, int code, const Data& reason,
                          const Data& hostname, const Data& warning) {
  response = SipMessage();
  response.makeResponse(code, reason.empty() ? getResponseCodeReason(code) : reason);
  // A malformed request may lack any of these or hold unreadable values; what can be read is
  // copied, so that a 400 still reaches the sender.
  auto copy = [&](auto tag) {
    try {
      if (request.exists(tag)) response.header(tag) = request.header(tag);
    } catch (const BaseException&) {
      // A header given twice (refused for it) is answered with its first value as it stood.
      try {
        const std::string_view name = Headers::info(tag.type).name;
        const std::vector<Data> raw = request.rawValues(name);
        if (raw.size() > 1) response.addHeader(name, raw.front());
      } catch (const BaseException&) {
      }
    }
  };
  copy(h_Vias);
  copy(h_From);
  copy(h_To);
  copy(h_CallId);
  copy(h_CSeq);
  if (code > 100 && code < 300) copy(h_RecordRoutes);
  if (code == 100) copy(h_Timestamp);
  try {
    if (code > 100 && response.exists(h_To) && !response.header(h_To).exists(p_tag))
      response.header(h_To).param(p_tag) = computeTag();
  } catch (const BaseException&) {
  }
  if (!warning.empty()) {
    Data text = "399 ";
    text += hostname.empty() ? Data("-") : hostname;
    text += " \"";
    text += warning;
    text += '"';
    response.header(h_Warnings).push_back(StringCategory(text));
  }
  response.setSource(request.getSource());
}

std::unique_ptr<SipMessage> Helper::makeResponse(const SipMessage& request, int code, const Data& reason,
                                                 const Data& hostname, const Data& warning) {
  auto response = std::make_unique<SipMessage>();
  makeResponse(*response, request, code, reason, hostname, warning);
  return response;
}

std::unique_ptr<SipMessage> Helper::makeCancel(const SipMessage& request) {
  auto cancel = std::make_unique<SipMessage>();
  cancel->makeRequest(CANCEL, request.header(h_RequestLine).uri());
  if (request.exists(h_Vias) && !request.header(h_Vias).empty())
    cancel->header(h_Vias).push_back(request.header(h_Vias).front());
  cancel->header(h_MaxForwards).value() = 70;
  cancel->header(h_To) = request.header(h_To);
  cancel->header(h_From) = request.header(h_From);
  cancel->header(h_CallId) = request.header(h_CallId);
  if (request.exists(h_Routes)) cancel->header(h_Routes) = request.header(h_Routes);
  cancel->header(h_CSeq) = CSeqCategory(request.header(h_CSeq).sequence(), CANCEL);
  cancel->setDestination(request.getDestination());
  return cancel;
}

std::unique_ptr<SipMessage> Helper::makeRequest(const NameAddr& target, const NameAddr& from, MethodTypes method) {
  auto request = std::make_unique<SipMessage>();
  request->makeRequest(method, target.uri());
  Via via;
  via.branch() = computeUniqueBranch();
  request->header(h_Vias).push_back(via);
  request->header(h_MaxForwards).value() = 70;
  request->header(h_To) = target;
  request->header(h_From) = from;
  request->header(h_From).param(p_tag) = computeTag();
  request->header(h_CallId).value() = computeCallId();
  request->header(h_CSeq) = CSeqCategory(1, method);
  return request;
}

Data Helper::getRandomHex(int numBytes) {
  if (numBytes <= 0) return Data();
  std::string bytes(size_t(numBytes), '\0');
  randomBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return Data(std::move(bytes)).hex();
}

Data Helper::computeCallId() { return getRandomHex(16); }
Data Helper::computeTag(int numBytes) { return getRandomHex(numBytes); }

Data Helper::computeUniqueBranch() {
  Data branch(RFC3261_BRANCH_MAGIC);
  branch += getRandomHex(8);
  return branch;
}

Data Helper::makeNonce(const Data& realm, uint64_t timestampSeconds) {
  char stamp[17];
  snprintf(stamp, sizeof(stamp), "%016llx", static_cast<unsigned long long>(timestampSeconds));
  Data nonce(stamp);
  nonce += '.';
  nonce += nonceMac(stamp, realm);
  return nonce;
}

bool Helper::isNonceValid(const Data& nonce, const Data& realm, uint64_t nowSeconds, uint64_t* ageSeconds) {
  if (nonce.size() != 16 + 1 + 64 || nonce[16] != '.') return false;
  std::string_view stamp(nonce.data(), 16);
  uint64_t when = 0;
  for (char c : stamp) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    when = when * 16 + unsigned(v);
  }
  Data expected = nonceMac(stamp, realm);
  if (CRYPTO_memcmp(expected.data(), nonce.data() + 17, 64) != 0) return false;
  if (when > nowSeconds) return false;
  if (ageSeconds) *ageSeconds = nowSeconds - when;
  return true;
}

Data Helper::makeResponseMD5(const Data& username, const Data& password, const Data& realm, const Data& method,
                             const Data& digestUri, const Data& nonce, const Data& qop, const Data& cnonce,
                             const Data& cnonceCount) {
  Data ha1 = Data(username + ":" + realm + ":" + password).md5();
  Data ha2 = Data(method + ":" + digestUri).md5();
  Data input = ha1 + ":" + nonce + ":";
  if (!qop.empty()) input += cnonceCount + ":" + cnonce + ":" + qop + ":";
  input += ha2;
  return input.md5();
}

}  // namespace sipstack
