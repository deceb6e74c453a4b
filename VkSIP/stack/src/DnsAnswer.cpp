#include "DnsAnswer.h"

#include <ares.h>

namespace sipstack::dns {

namespace {

unsigned read16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }

// A (possibly compressed) name at `pos`; the position after it in `pos`. c-ares checks the
// pointers it follows against the message and refuses loops.
bool expandName(const unsigned char* message, int length, int& pos, std::string& name) {
  if (pos < 0 || pos >= length) return false;
  char* text = nullptr;
  long used = 0;
  if (ares_expand_name(message + pos, message, length, &text, &used) != ARES_SUCCESS) return false;
  name = text;
  ares_free_string(text);
  pos += int(used);
  return pos <= length;
}

// A <character-string>: a length byte and that many bytes, inside [pos, end).
bool characterString(const unsigned char* message, int& pos, int end, std::string& out) {
  if (pos >= end) return false;
  int n = message[pos];
  if (pos + 1 + n > end) return false;
  out.assign(reinterpret_cast<const char*>(message + pos + 1), size_t(n));
  pos += 1 + n;
  return true;
}

bool readRecordData(const unsigned char* message, int length, int pos, int end, AnswerEntry& e) {
  switch (e.type) {
    case TypeNaptr: {
      if (pos + 4 > end) return false;
      e.order = int(read16(message + pos));
      e.preference = int(read16(message + pos + 2));
      pos += 4;
      if (!characterString(message, pos, end, e.flags) || !characterString(message, pos, end, e.services) ||
          !characterString(message, pos, end, e.regexp))
        return false;
      if (pos >= end) return false;
      if (message[pos] == 0) return true;  // the root name: no replacement
      return expandName(message, length, pos, e.replacement) && pos <= end;
    }
    case TypeSrv:
      if (pos + 6 > end) return false;
      e.priority = int(read16(message + pos));
      e.weight = int(read16(message + pos + 2));
      e.port = int(read16(message + pos + 4));
      pos += 6;
      return expandName(message, length, pos, e.target) && pos <= end;
    case TypeCname:
      return expandName(message, length, pos, e.target) && pos <= end;
    default:
      return true;
  }
}

}  // namespace

bool walkAnswer(const unsigned char* message, int length, std::vector<AnswerEntry>& entries) {
  if (message == nullptr || length < 12) return false;
  const unsigned questions = read16(message + 4);
  const unsigned answers = read16(message + 6);
  int pos = 12;
  for (unsigned i = 0; i < questions; ++i) {
    std::string name;
    if (!expandName(message, length, pos, name) || pos + 4 > length) return false;
    pos += 4;  // type and class
  }
  for (unsigned i = 0; i < answers; ++i) {
    AnswerEntry e;
    if (!expandName(message, length, pos, e.owner) || pos + 10 > length) return false;
    e.type = int(read16(message + pos));
    const int dataLength = int(read16(message + pos + 8));
    pos += 10;
    if (pos + dataLength > length) return false;
    if (!readRecordData(message, length, pos, pos + dataLength, e)) return false;
    pos += dataLength;
    entries.push_back(std::move(e));
  }
  return true;
}

}  // namespace sipstack::dns
