// One message of the classic STUN protocol (RFC 3489) in network byte order: a 20-byte header (type,
// attribute length, 16-byte transaction id) followed by type-length-value attributes.
#pragma once

#include "velklib/Array.h"

#include <cstdint>

namespace Tools {

class SSTUNSocket;

class SSTUNMessage : public SSimpleArray<unsigned char> {
public:
  enum : int { HeaderSize = 20, TransactionIdSize = 16, MaxDatagramSize = 1000 };
  enum : int { BindingRequest = 0x0001, BindingResponse = 0x0101, BindingErrorResponse = 0x0111 };
  enum : int { MappedAddress = 1, ChangeRequest = 3, ChangedAddress = 5 };
  enum : unsigned { ChangeIpFlag = 0x04, ChangePortFlag = 0x02 };

  SSTUNMessage() = default;
  // A 20-byte message with SetHeader(type, transactionId).
  SSTUNMessage(int type, const unsigned char* transactionId);

  // Grows the message to at least 20 bytes and writes the type and the 16 transaction-id bytes: those
  // given, or fresh ones from the system's cryptographic random source when `transactionId` is null.
  // The length field is not touched.
  void SetHeader(int type, const unsigned char* transactionId);

  // Header fields; 0 / null for a message shorter than its header.
  int GetType() const;
  int GetMessageLength() const;
  const unsigned char* GetTransactionId() const;

  // Appends a whole attribute (4 header bytes and its value) behind the last one and raises the
  // length field. False for a null attribute or a message that would outgrow the 16-bit length.
  bool AddAttribute(const unsigned char* attribute);
  // AddAttribute unless an attribute of the same type is present.
  bool SetAttribute(const unsigned char* attribute);

  // The first attribute of the type inside the message length, or null. Pointers stay valid until
  // the message is resized.
  const unsigned char* GetAttribute(int type) const;
  const unsigned char* GetFirstAttribute() const;
  // The attribute after `attribute`, or null at the end of the message or at an invalid one.
  const unsigned char* GetNextAttribute(const unsigned char* attribute) const;
  // The attribute's 4 header bytes and its value lie inside the array.
  bool IsValidAttributePointer(const unsigned char* attribute) const;

  // The header is whole and the attributes fill the length field exactly.
  bool Validate() const;

  // Reads an IPv4 MAPPED-ADDRESS or CHANGED-ADDRESS attribute: the address in network byte order
  // (first byte = first number of the dotted form) and the port in host order. False when the
  // attribute is missing, too short or not of the IPv4 family.
  bool GetAddressAttribute(int type, uint32_t& networkAddress, unsigned short& port) const;

  // A Binding Request with a fresh random transaction id and one CHANGE-REQUEST with `changeFlags`.
  static SSTUNMessage MakeBindingRequest(unsigned changeFlags);

  // Datagram I/O through a STUN socket (see SSTUNSocket).
  bool Read(SSTUNSocket& socket);
  bool Write(SSTUNSocket& socket);
  // Sends `request` and waits for its answer in this message, up to three attempts. An answer counts
  // only when it validates, is a response to the request's type, carries the request's transaction id
  // and comes from the address and port that the request asked to answer from.
  bool Poll(SSTUNSocket& socket, SSTUNMessage& request);

  // Fills `buffer` with bytes of the system's cryptographic random source; false when none is usable.
  static bool RandomBytes(unsigned char* buffer, int length);

private:
  // End of the attribute area: 20 + length field, cut to the array.
  int AttributeEnd() const;
  void TraceInvalid(const unsigned char* attribute) const;
};

}  // namespace Tools
