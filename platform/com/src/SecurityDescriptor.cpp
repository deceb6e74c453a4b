#include "com/SecurityDescriptor.h"

#include <cstring>

namespace Com {

namespace {

constexpr char kMagic[4] = {'T', 'v', 'S', 'D'};
constexpr uint16_t kOwner = 1, kGroup = 2, kDacl = 4;
constexpr size_t kHeader = 12;
constexpr size_t kMaxSidText = 1024;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutSid(std::vector<uint8_t>& out, const SSid& sid) {
  std::string text = sid.ToString();
  Put16(out, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads fields and remembers the first thing that did not fit.
class Reader {
public:
  Reader(const uint8_t* data, size_t length) : data(data), length(length) {}

  bool Get8(uint8_t& v) {
    if (!Need(1)) return false;
    v = data[pos++];
    return true;
  }
  bool Get16(uint16_t& v) {
    if (!Need(2)) return false;
    v = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    return true;
  }
  bool Get32(uint32_t& v) {
    if (!Need(4)) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(data[pos + i]) << (8 * i);
    pos += 4;
    return true;
  }
  bool GetSid(SSid& sid, const char* what) {
    uint16_t size = 0;
    if (!Get16(size)) return false;
    if (size == 0 || size > kMaxSidText) return Fail(std::string(what) + " SID length " + std::to_string(size) + " out of range");
    if (!Need(size)) return false;
    std::string_view text(reinterpret_cast<const char*>(data + pos), size);
    if (!SSid::Parse(text, sid) || sid.ToString() != text) return Fail(std::string(what) + " SID is malformed");
    pos += size;
    return true;
  }
  bool Need(size_t n) {
    if (length - pos < n) return Fail("truncated at byte " + std::to_string(pos));
    return true;
  }
  bool Fail(std::string text) {
    if (reason.empty()) reason = std::move(text);
    return false;
  }
  size_t Remaining() const { return length - pos; }

  std::string reason;

private:
  const uint8_t* data;
  size_t length;
  size_t pos = 0;
};

}  // namespace

void SSecurityDescriptor::AddAllowed(const SSid& sid, uint32_t mask, uint8_t flags) {
  hasDacl = true;
  dacl.push_back(SAce{AceTypeAllowed, flags, mask, sid});
}

void SSecurityDescriptor::AddDenied(const SSid& sid, uint32_t mask, uint8_t flags) {
  hasDacl = true;
  dacl.push_back(SAce{AceTypeDenied, flags, mask, sid});
}

bool SSecurityDescriptor::IsValid() const {
  if (owner && !owner->IsValid()) return false;
  if (group && !group->IsValid()) return false;
  if (dacl.size() > 0xFFFF) return false;
  for (const SAce& ace : dacl)
    if ((ace.type != AceTypeAllowed && ace.type != AceTypeDenied) || !ace.sid.IsValid()) return false;
  return true;
}

std::vector<uint8_t> SSecurityDescriptor::Serialize() const {
  if (!IsValid()) return {};
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  Put16(out, BlobVersion);
  uint16_t control = (owner ? kOwner : 0) | (group ? kGroup : 0) | (hasDacl ? kDacl : 0);
  Put16(out, control);
  Put32(out, 0);  // the total, filled in below
  if (owner) PutSid(out, *owner);
  if (group) PutSid(out, *group);
  if (hasDacl) {
    Put16(out, static_cast<uint16_t>(dacl.size()));
    for (const SAce& ace : dacl) {
      out.push_back(ace.type);
      out.push_back(ace.flags);
      Put32(out, ace.mask);
      PutSid(out, ace.sid);
    }
  }
  const auto total = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(total >> (8 * i));
  return out;
}

bool SSecurityDescriptor::Parse(const void* bytes, size_t length, SSecurityDescriptor& out, std::string* reason) {
  auto refuse = [&](const std::string& why) {
    if (reason) *reason = why;
    return false;
  };
  if (!bytes || length == 0) return refuse("empty");
  const auto* data = static_cast<const uint8_t*>(bytes);
  if (length < kHeader) return refuse("shorter than its header (" + std::to_string(length) + " bytes)");
  if (std::memcmp(data, kMagic, 4) != 0) return refuse("not a security descriptor");

  Reader reader(data + 4, length - 4);
  uint16_t version = 0, control = 0;
  uint32_t total = 0;
  reader.Get16(version);
  reader.Get16(control);
  reader.Get32(total);
  if (version != BlobVersion) return refuse("version " + std::to_string(version) + " is not supported");
  if (control & ~(kOwner | kGroup | kDacl)) return refuse("unknown control bits");
  if (total != length) return refuse("length " + std::to_string(total) + " does not match the " + std::to_string(length) + " bytes stored");

  SSecurityDescriptor sd;
  SSid sid;
  if (control & kOwner) {
    if (!reader.GetSid(sid, "owner")) return refuse(reader.reason);
    sd.owner = sid;
  }
  if (control & kGroup) {
    if (!reader.GetSid(sid, "group")) return refuse(reader.reason);
    sd.group = sid;
  }
  if (control & kDacl) {
    uint16_t count = 0;
    if (!reader.Get16(count)) return refuse(reader.reason);
    // Each entry takes at least 9 bytes: a count beyond what is left cannot be right.
    if (size_t(count) * 9 > reader.Remaining()) return refuse("entry count " + std::to_string(count) + " exceeds the data");
    std::vector<SAce> entries;
    entries.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      SAce ace;
      if (!reader.Get8(ace.type) || !reader.Get8(ace.flags) || !reader.Get32(ace.mask)) return refuse(reader.reason);
      if (ace.type != AceTypeAllowed && ace.type != AceTypeDenied)
        return refuse("entry " + std::to_string(i) + " has unknown type " + std::to_string(ace.type));
      if (!reader.GetSid(ace.sid, "entry")) return refuse(reader.reason);
      entries.push_back(std::move(ace));
    }
    sd.SetDacl(std::move(entries));
  }
  if (reader.Remaining() != 0) return refuse(std::to_string(reader.Remaining()) + " bytes after the descriptor");
  out = std::move(sd);
  return true;
}

bool IsValidSecurityDescriptorBlob(const void* data, size_t length) {
  SSecurityDescriptor sd;
  return SSecurityDescriptor::Parse(data, length, sd);
}

}  // namespace Com
