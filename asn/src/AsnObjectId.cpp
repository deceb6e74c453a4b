#include "asn/AsnObjectId.h"

#include "asn/AsnStream.h"

#include "velklib/String.h"

#include <cstdint>

SAsnObjectId::SAsnObjectId(unsigned tag, int tagClass) : SAsnObject(tag, tagClass) {}

void SAsnObjectId::SetValue(const std::string& text) {
  arcs.clear();
  for (const auto& field : Tools::SBasicString<char>(text).Tokenize(".", false)) arcs.push_back(unsigned(field.ToULong(10)));
}

bool SAsnObjectId::operator==(const char* text) const {
  SAsnObjectId other;
  other.SetValue(text ? text : "");
  return other.arcs == arcs;
}

std::string SAsnObjectId::AsString() const {
  std::string text;
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (i) text += '.';
    text += std::to_string(arcs[i]);
  }
  return text;
}

void SAsnObjectId::PrintOn(std::ostream& out) const { out << AsString(); }

namespace {

// Octets of one subidentifier (7 bits each).
size_t SubidentifierLength(uint64_t v) {
  size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

unsigned char* PutSubidentifier(unsigned char* out, uint64_t v) {
  size_t n = SubidentifierLength(v);
  unsigned char* end = out + n;
  out[--n] = static_cast<unsigned char>(v & 0x7F);
  while (n-- > 0) {
    v >>= 7;
    out[n] = static_cast<unsigned char>((v & 0x7F) | 0x80);
  }
  return end;
}

}  // namespace

size_t SAsnObjectId::ContentLength() const {
  if (arcs.size() < 2) return 0;
  size_t n = SubidentifierLength(uint64_t(arcs[0]) * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) n += SubidentifierLength(arcs[i]);
  return n;
}

void SAsnObjectId::EncodeContents(unsigned char* out) const {
  if (arcs.size() < 2) return;
  out = PutSubidentifier(out, uint64_t(arcs[0]) * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) out = PutSubidentifier(out, arcs[i]);
}

void SAsnObjectId::EncodeContents(std::vector<unsigned char>& contents) const {
  contents.resize(ContentLength());
  EncodeContents(contents.data());
}

int SAsnObjectId::GetContentLength() const { return int(ContentLength()); }

bool SAsnObjectId::DecodeContents(SAsnStream& stream, unsigned length) {
  arcs.clear();
  stream.ByteAlign(false);
  // The first subidentifier stands for the first two arcs: no value has none.
  if (length == 0) return stream.Fail("object identifier without subidentifiers");
  if (length > stream.OctetsLeft()) return stream.Fail("octets run past the end of the data");
  const unsigned char* contents = stream.data() + stream.GetPosition();
  stream.SetPosition(stream.GetPosition() + length);
  // Every subidentifier ends in an octet below 0x80: one arc each, and the first stands for two.
  size_t count = 1;
  for (unsigned i = 0; i < length; ++i) count += (contents[i] & 0x80) == 0;
  if (length) arcs.reserve(count);
  size_t at = 0;
  bool first = true;
  while (at < length) {
    uint64_t v = 0;
    for (;;) {
      if (at >= length) return stream.Fail("object identifier subidentifier runs past its length");
      const unsigned char octet = contents[at++];
      v = (v << 7) | (octet & 0x7Fu);
      if (v > 0xFFFFFFFFu) return stream.Fail("object identifier subidentifier above 2^32 - 1");
      if ((octet & 0x80) == 0) break;
    }
    if (first) {
      first = false;
      if (v <= 39) {
        arcs.push_back(0);
        arcs.push_back(unsigned(v));
      } else if (v <= 79) {
        arcs.push_back(1);
        arcs.push_back(unsigned(v - 40));
      } else {
        arcs.push_back(2);
        arcs.push_back(unsigned(v - 80));
      }
    } else {
      arcs.push_back(unsigned(v));
    }
  }
  return true;
}

bool SAsnObjectId::Decode(SAsnStream& stream) { return stream.DecodeObjectId(*this); }
void SAsnObjectId::Encode(SAsnStream& stream) const { stream.EncodeObjectId(*this); }
