// One Q.931 message as H.225.0 carries it on the call-signalling channel: the header (protocol
// discriminator, call reference, message type) and the information elements keyed by their code.
// The H.225.0 user information travels in the User-User element.
#pragma once

#include "velklib/Array.h"
#include "velklib/Object.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

class Q931 : public Tools::SObject {
public:
  enum MsgTypes : unsigned {
    EscapeMsg = 0x00,
    AlertingMsg = 0x01,
    CallProceedingMsg = 0x02,
    ProgressMsg = 0x03,
    SetupMsg = 0x05,
    ConnectMsg = 0x07,
    SetupAckMsg = 0x0D,
    ConnectAckMsg = 0x0F,
    ReleaseCompleteMsg = 0x5A,
    FacilityMsg = 0x62,
    NotifyMsg = 0x6E,
    StatusEnquiryMsg = 0x75,
    InformationMsg = 0x7B,
    StatusMsg = 0x7D
  };

  enum InformationElementCodes : unsigned {
    BearerCapabilityIE = 0x04,
    CauseIE = 0x08,
    CallStateIE = 0x14,
    FacilityIE = 0x1C,
    ProgressIndicatorIE = 0x1E,
    NotificationIndicatorIE = 0x27,
    DisplayIE = 0x28,
    KeypadIE = 0x2C,
    SignalIE = 0x34,
    CallingPartyNumberIE = 0x6C,
    CalledPartyNumberIE = 0x70,
    UserUserIE = 0x7E,
    SendingCompleteIE = 0xA1
  };

  // Causes the stack sends on its own.
  enum Causes : unsigned {
    SwitchingEquipmentCongestion = 42,
    InvalidCallReference = 81,
    MessageNotCompatibleWithCallState = 101
  };

  // Contents of the Progress Indicator element.
  struct ProgressIndicator {
    bool present = false;
    unsigned location = 0;     // 4 bits
    unsigned description = 0;  // 7 bits
  };

  // Longest contents of an element with a one-octet length, and of the User-User element (whose
  // two-octet length also counts its protocol discriminator).
  static constexpr int MaxIELength = 255;
  static constexpr int MaxUserUserLength = 65534;

  Q931();
  // Copies share the element contents, which never change once stored; a copy may outlive its
  // source.
  Q931(const Q931& other);
  Q931& operator=(const Q931& other);
  ~Q931() override;

  void PrintOn(std::ostream& out) const override;

  // Header.
  unsigned GetCallReference() const { return callReference; }
  void SetCallReference(unsigned ref, bool fromDest);
  bool IsFromDestination() const { return fromDestination; }
  unsigned GetProtocolDiscriminator() const { return protocolDiscriminator; }
  unsigned GetMessageType() const { return messageType; }
  bool HasSharedContents() const { return sharedContents; }

  // Builders: header, then the message's elements (all others removed).
  void BuildSetup(unsigned callRef, const std::string& display, bool sendingComplete);
  void BuildCallProceeding(unsigned callRef);
  void BuildAlerting(unsigned callRef, const ProgressIndicator& progress);
  void BuildConnect(unsigned callRef, const std::string& display);
  void BuildSetupAcknowledge(unsigned callRef);
  void BuildProgress(unsigned callRef, bool fromDest, const ProgressIndicator& progress, unsigned cause);
  void BuildNotify(unsigned callRef, bool fromDest, unsigned notification);
  void BuildInformation(unsigned callRef, bool fromDest);
  void BuildFacility(unsigned callRef, bool fromDest);
  void BuildStatus(unsigned callRef, bool fromDest);
  void BuildReleaseComplete(unsigned callRef, bool fromDest, unsigned cause);

  // Generic element access. SetIE keeps contents already stored under the code; contents are cut to
  // MaxIELength octets (MaxUserUserLength for the User-User element).
  void RemoveAll();
  bool HasIE(unsigned code) const;
  Tools::SByteArray GetIE(unsigned code) const;
  void SetIE(unsigned code, const Tools::SByteArray& bytes);
  void SetIE(unsigned code, const unsigned char* bytes, size_t length);
  void RemoveIE(unsigned code);
  size_t GetIECount() const { return elements.size(); }

  // Element writers.
  void SetProgressIndicator(const ProgressIndicator& progress);
  void SetNotificationIndicator(unsigned description);
  void SetDisplayName(const std::string& text);
  void SetCause(unsigned cause);
  void SetFacility(const Tools::SByteArray& bytes);
  void SetCallingPartyNumber(const std::string& digits, unsigned plan, unsigned type, int presentation,
                             int screening);
  void SetCalledPartyNumber(const std::string& digits, unsigned plan, unsigned type);

  // Element readers: false, empty or the default when the element is absent or too short.
  bool GetProgressIndicator(ProgressIndicator& progress) const;
  bool GetNotificationIndicator(unsigned& description) const;
  uint16_t GetSignalInfo() const;
  std::string GetDisplayName() const;
  std::string GetKeypad() const;
  bool GetCallingPartyNumber(std::string& digits, unsigned* plan = nullptr, unsigned* type = nullptr,
                             unsigned* presentation = nullptr, unsigned* screening = nullptr,
                             unsigned defaultPresentation = 0, unsigned defaultScreening = 0) const;
  bool GetCalledPartyNumber(std::string& digits, unsigned* plan = nullptr, unsigned* type = nullptr) const;
  bool GetCause(unsigned& cause) const;
  bool GetFacility(Tools::SByteArray& bytes) const;

  // The octets of the message, exactly as long as the message.
  bool Encode(Tools::SByteArray& bytes) const;
  bool Decode(const Tools::SByteArray& bytes);
  bool Decode(const unsigned char* data, size_t length);

  static std::string GetMessageTypeName(unsigned type);
  static std::string GetIEName(unsigned code);
  static std::string ProgressDescriptionToString(const ProgressIndicator& progress);
  static std::string NotificationToString(unsigned value);
  static std::string SignalToString(unsigned value);
  static std::string CauseToString(unsigned value);

private:
  using Contents = std::shared_ptr<const std::vector<unsigned char>>;

  void BuildHeader(unsigned callRef, bool fromDest, unsigned type);
  const std::vector<unsigned char>* Find(unsigned code) const;
  void Insert(unsigned code, const unsigned char* bytes, size_t length);
  void TraceReaderError(const char* name, const char* what) const;

  unsigned callReference = 0;
  bool fromDestination = false;
  unsigned protocolDiscriminator = 8;
  unsigned messageType = 0;
  bool sharedContents = false;
  std::unordered_map<unsigned, Contents> elements;
};

// The process-wide generator of call reference values: 15 bits, never 0.
unsigned GetNextCallReference();
