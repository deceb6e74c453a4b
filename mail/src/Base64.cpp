#include "mail/Base64.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "velklib/Base64.h"
#include "velklib/Channel.h"
#include "velklib/Trace.h"

namespace Mail {

namespace {

std::atomic<unsigned> g_module{0};

}  // namespace

CBase64::CBase64() { TraceModule(); }

unsigned CBase64::TraceModule() { return Tools::TraceModuleOnce(g_module, "base64", Tools::TraceError); }

void CBase64::EncodeGroup(const unsigned char b[3], char out[4]) {
  const std::string text = Tools::Base64Encode(b, 3);
  std::memcpy(out, text.data(), 4);
}

void CBase64::EncodeTail(const unsigned char* bytes, int count, char out[4]) {
  const std::string text = Tools::Base64Encode(bytes, static_cast<size_t>(count));
  std::memcpy(out, text.data(), 4);
}

bool CBase64::DecodeQuartet(const char in[4], unsigned char out[3], int& count) {
  count = 0;
  // A quartet that begins with "=" adds nothing.
  if (in[0] == '=') return true;
  std::string bytes;
  if (!Tools::Base64Decode(std::string_view(in, 4), bytes)) return false;
  std::memcpy(out, bytes.data(), bytes.size());
  count = static_cast<int>(bytes.size());
  return true;
}

std::string CBase64String::Encode(const std::string& bytes) const { return Tools::Base64Encode(bytes); }

std::string CBase64String::Decode(const std::string& text) const {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    unsigned char bytes[3];
    int count = 0;
    if (!DecodeQuartet(text.data() + i, bytes, count)) break;
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  }
  if (i != text.size()) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, 0, "CBase64String::Decode", "invalid base64 encoded string");
    return std::string();
  }
  return out;
}

CBase64Stream::CBase64Stream(int lineLength) : lineLength(lineLength) {}

bool CBase64Stream::Put(Tools::SChannel& out, const char* text, size_t count) {
  while (count > 0) {
    if (outputUsed == static_cast<int>(sizeof output) && !Flush(out)) return false;
    const size_t piece = std::min(count, sizeof output - static_cast<size_t>(outputUsed));
    std::memcpy(output + outputUsed, text, piece);
    outputUsed += static_cast<int>(piece);
    text += piece;
    count -= piece;
  }
  return true;
}

bool CBase64Stream::Flush(Tools::SChannel& out) {
  const bool written = outputUsed == 0 || out.Write(output, outputUsed);
  outputUsed = 0;
  return written;
}

bool CBase64Stream::PutLines(Tools::SChannel& out, const std::string& text) {
  // Lines of whole quartets: the line length rounded up to a multiple of four.
  const unsigned lineChars = (static_cast<unsigned>(lineLength) + 3) / 4 * 4;
  for (size_t at = 0; at < text.size();) {
    const size_t piece = std::min<size_t>(text.size() - at, lineChars - lineCount);
    if (!Put(out, text.data() + at, piece)) return false;
    at += piece;
    lineCount += static_cast<unsigned>(piece);
    if (lineCount >= lineChars) {
      if (!Put(out, "\r\n", 2)) return false;
      lineCount = 0;
    }
  }
  return true;
}

bool CBase64Stream::Encode(Tools::SChannel& in, Tools::SChannel& out) {
  lineCount = 0;
  if (lineLength <= 0) lineLength = 996;
  outputUsed = 0;
  // Input is read in blocks of 1023 bytes (a multiple of three); one or two bytes of a short read are
  // carried over to the next read, so only the end of the data gets padding.
  int held = 0;
  for (;;) {
    const bool read = in.Read(input + held, 1023 - held);
    if (!read && in.GetErrorCode(Tools::ChannelSlotRead) != 0) return false;
    const int count = read ? in.GetLastReadCount() : 0;
    if (count <= 0) break;
    held += count;
    const int whole = held - held % 3;
    if (!PutLines(out, Tools::Base64Encode(input, static_cast<size_t>(whole)))) return false;
    std::memmove(input, input + whole, static_cast<size_t>(held - whole));
    held -= whole;
  }
  // The tail's quartet ends the text without a line break after it.
  if (held > 0 && !Put(out, Tools::Base64Encode(input, static_cast<size_t>(held)).data(), 4)) return false;
  return Flush(out);
}

}  // namespace Mail
