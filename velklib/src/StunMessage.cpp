/*
 * Builds and reads STUN messages kept in one byte array: a header with type, length and
 * transaction id, then attributes of a 2-byte type, a 2-byte length and a value. AddAttribute
 * appends and keeps the length field in step. On reading, that field and the array's size may
 * disagree, so lookups walk from attribute to attribute and check each against the bytes held.
 * Validate is a separate check that no lookup runs by itself.
 */
#include "ChannelPlat.h"
#include "velklib/StunMessage.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "velklib/Trace.h"

namespace Tools {

namespace {

unsigned StunModule() { return Plat::IoTraceModule(); }

}  // namespace

// True only when all bytes were filled; a length of 0 succeeds at once. After false the buffer may
// be partly written.
bool SSTUNMessage::RandomBytes(unsigned char* buffer, int length) {
  if (buffer == nullptr || length < 0) return false;
  size_t done = 0, want = static_cast<size_t>(length);
  while (done < want) {
    ssize_t n = getrandom(buffer + done, want - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == want) return true;
  // Kernels without getrandom: the same source through its device.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Goes on from done, so bytes getrandom already delivered are kept.
  while (done < want) {
    ssize_t n = read(fd, buffer + done, want - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (!(n < 0 && errno == EINTR))
      break;
  }
  close(fd);
  return done == want;
}

SSTUNMessage::SSTUNMessage(int type, const unsigned char* transactionId) : SSimpleArray(HeaderSize) {
  SetHeader(type, transactionId);
}

// Writes type and id but not the length field, which AddAttribute maintains. A null id asks for a
// random one.
void SSTUNMessage::SetHeader(int type, const unsigned char* transactionId) {
  unsigned char* p = GetPointer(HeaderSize);
  WriteUInt16BE(p, static_cast<unsigned short>(type));
  if (transactionId != nullptr) {
    memcpy(p + 4, transactionId, TransactionIdSize);
  } else if (!RandomBytes(p + 4, TransactionIdSize)) {
    // Without a random source an id could be guessed; Poll never sends a request with the zero id.
    memset(p + 4, 0, TransactionIdSize);
    VK_TRACE(TraceError, StunModule(), this, 0, "SSTUNMessage::SetHeader",
             "() no random source for the transaction id, errno=" << errno);
  }
}

int SSTUNMessage::GetType() const { return size >= HeaderSize ? ReadUInt16BE(data) : 0; }

int SSTUNMessage::GetMessageLength() const { return size >= HeaderSize ? ReadUInt16BE(data + 2) : 0; }

const unsigned char* SSTUNMessage::GetTransactionId() const {
  return size >= HeaderSize ? data + 4 : nullptr;
}

// Takes the smaller of the claimed and the real end: a length field of 40 with 30 bytes after the
// header ends at size.
int SSTUNMessage::AttributeEnd() const {
  if (size < HeaderSize) return 0;
  int end = HeaderSize + GetMessageLength();
  return end < size ? end : size;
}

bool SSTUNMessage::AddAttribute(const unsigned char* attribute) {
  if (attribute == nullptr) return false;
  int valueLength = ReadUInt16BE(attribute + 2);
  int oldLength = GetMessageLength();
  int newLength = oldLength + valueLength + 4;
  // The length field has 16 bits: 65530 plus a 4-byte value and its 4-byte header gives 65538,
  // refused before the array is touched.
  if (newLength > 0xFFFF) return false;
  unsigned char* p = GetPointer(newLength + HeaderSize);
  WriteUInt16BE(p + 2, static_cast<unsigned short>(newLength));
  memcpy(p + HeaderSize + oldLength, attribute, static_cast<size_t>(valueLength) + 4);
  return true;
}

// Adds only a type the message does not hold yet; an existing attribute is kept and false
// returned.
bool SSTUNMessage::SetAttribute(const unsigned char* attribute) {
  if (attribute == nullptr) return false;
  if (GetAttribute(ReadUInt16BE(attribute)) != nullptr) return false;
  return AddAttribute(attribute);
}

void SSTUNMessage::TraceInvalid(const unsigned char* attribute) const {
  long headerEnd = attribute - data + 4;
  if (headerEnd <= size) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::IsValidAttributePointer",
             "() Invalid STUNMessage: Size=" << headerEnd << " AttrLen=" << ReadUInt16BE(attribute + 2)
                                              << " GetSize()=" << size);
  } else {
    VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::IsValidAttributePointer",
             "() Invalid STUNMessage: Size=" << headerEnd << " GetSize()=" << size);
  }
}

bool SSTUNMessage::IsValidAttributePointer(const unsigned char* attribute) const {
  if (size < HeaderSize || data == nullptr) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::IsValidAttributePointer",
             "() Invalid STUNMessage: GetSize()=" << size << "HeaderSize=" << int(HeaderSize));
    return false;
  }
  // Compared as offsets: a pointer outside the array must not be dereferenced at all.
  if (attribute == nullptr || attribute < data + HeaderSize || attribute > data + size) return false;
  long offset = attribute - data;
  // A pointer to data + size passes the range test but has no header to read, so this precedes the
  // length test. With size 28, an attribute at offset 20 with a 4-byte value ends at 28 and
  // passes; with 5 bytes it fails.
  if (offset + 4 > size) {
    TraceInvalid(attribute);
    return false;
  }
  if (offset + 4 + ReadUInt16BE(attribute + 2) > size) {
    TraceInvalid(attribute);
    return false;
  }
  return true;
}

const unsigned char* SSTUNMessage::GetFirstAttribute() const {
  if (AttributeEnd() <= HeaderSize) return nullptr;
  const unsigned char* first = data + HeaderSize;
  return IsValidAttributePointer(first) ? first : nullptr;
}

const unsigned char* SSTUNMessage::GetNextAttribute(const unsigned char* attribute) const {
  if (!IsValidAttributePointer(attribute)) return nullptr;
  long next = attribute - data + 4 + ReadUInt16BE(attribute + 2);
  // Tested first, so that the normal end of the list is not traced as an invalid message.
  if (next >= AttributeEnd()) return nullptr;
  return IsValidAttributePointer(data + next) ? data + next : nullptr;
}

// Of several attributes with the same type, the first is returned.
const unsigned char* SSTUNMessage::GetAttribute(int type) const {
  int end = AttributeEnd();
  for (const unsigned char* a = GetFirstAttribute(); a != nullptr; a = GetNextAttribute(a)) {
    // An attribute that reaches past the length field belongs to no message.
    if (a - data + 4 + ReadUInt16BE(a + 2) > end) return nullptr;
    if (ReadUInt16BE(a) == type) return a;
  }
  return nullptr;
}

bool SSTUNMessage::Validate() const {
  int length = GetMessageLength();
  if (size < HeaderSize || size < length + HeaderSize) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Validate",
             "() Validate, message to small: GetSize()=" << size);
    return false;
  }
  int rest = length;
  const unsigned char* a = data + HeaderSize;
  while (rest > 0 && IsValidAttributePointer(a)) {
    int step = ReadUInt16BE(a + 2) + 4;
    rest -= step;
    a += step;
  }
  VK_TRACE(TraceInfo3, StunModule(), this, 0, "SSTUNMessage::Validate",
           "STUN: Validate, length=" << rest << " msgLength=" << length);
  // Zero means the attributes fill the declared length exactly. With length 8, a 4-byte value
  // leaves 0, while an 8-byte value that the array still holds leaves -4 and fails.
  return rest == 0;
}

bool SSTUNMessage::GetAddressAttribute(int type, uint32_t& networkAddress,
                                       unsigned short& port) const {
  const unsigned char* a = GetAttribute(type);
  // The length is tested before the family byte is read; 0x01 is IPv4. On false both outputs stay
  // unchanged; on success the port is in host order, the address in network order.
  if (a == nullptr || ReadUInt16BE(a + 2) < 8 || a[5] != 0x01) return false;
  port = ReadUInt16BE(a + 6);
  memcpy(&networkAddress, a + 8, 4);
  return true;
}

SSTUNMessage SSTUNMessage::MakeBindingRequest(unsigned changeFlags) {
  SSTUNMessage request(BindingRequest, nullptr);
  // Only the low 8 bits of changeFlags are sent, in the value's last byte: 6 gives 0, 0, 0, 6.
  unsigned char attribute[8] = {0, ChangeRequest, 0, 4, 0, 0, 0, static_cast<unsigned char>(changeFlags)};
  request.AddAttribute(attribute);
  return request;
}

}  // namespace Tools
