// Info messages: in-call or out-of-call notices that are not part of a call's signalling (DTMF,
// recording, media switch, changed configuration data, voicemail count, CTI text, instant message).
// Each is reference counted; every holder takes its own reference, the last DecRef deletes it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "VkTCL/Types.h"
#include "velklib/Address.h"
#include "velklib/Object.h"

namespace VkTCL {

class SDevice;

// The index of the trace module "InfoMsg   " (default level 2), registered by the first message.
unsigned InfoMsgTraceModule();

class SBaseInfoMessage : public Tools::SRefCnt {
public:
  explicit SBaseInfoMessage(SDevice* device = nullptr, const std::wstring& fromAddress = std::wstring(),
                            const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                            const std::wstring& toAddress = std::wstring(),
                            const Tools::SIpAddress& toIP = Tools::SIpAddress(0u), int32_t fromData = 0,
                            int32_t toData = 0);
  SBaseInfoMessage(const SBaseInfoMessage&) = delete;
  SBaseInfoMessage& operator=(const SBaseInfoMessage&) = delete;
  ~SBaseInfoMessage() override;

  virtual SDevice* GetDevice() const { return device; }
  // Ignored for a null device or the one already held; otherwise the old device is released and the
  // new one referenced.
  virtual void SetDevice(SDevice* newDevice);
  virtual std::wstring GetFromAddress() const { return fromAddress; }
  virtual void SetFromAddress(const std::wstring& value) { fromAddress = value; }
  virtual std::wstring GetToAddress() const { return toAddress; }
  virtual void SetToAddress(const std::wstring& value) { toAddress = value; }
  virtual Tools::SIpAddress GetFromIP() const { return fromIP; }
  virtual void SetFromIP(const Tools::SIpAddress& value) { fromIP = value; }
  virtual Tools::SIpAddress GetToIP() const { return toIP; }
  virtual void SetToIP(const Tools::SIpAddress& value) { toIP = value; }
  virtual int32_t GetToData() const { return toData; }
  virtual void SetToData(int32_t value) { toData = value; }
  virtual int32_t GetFromData() const { return fromData; }
  virtual void SetFromData(int32_t value) { fromData = value; }
  virtual std::wstring Print() const;

protected:
  // The three lines "From: ...", "Dev: ...", "To: ..." with the given label width; with `data` the
  // data words follow the addresses.
  std::wstring PrintHeader(const wchar_t* from, const wchar_t* dev, const wchar_t* to, bool data) const;

  SDevice* device = nullptr;
  std::wstring fromAddress;
  Tools::SIpAddress fromIP;
  int32_t fromData = 0;
  std::wstring toAddress;
  Tools::SIpAddress toIP;
  int32_t toData = 0;
};

std::wostream& operator<<(std::wostream& out, const SBaseInfoMessage& message);
std::ostream& operator<<(std::ostream& out, const SBaseInfoMessage& message);

class SDTMFInfoMessage : public SBaseInfoMessage {
public:
  enum : int32_t { DetectionOn = 0, DetectionOff = 1, Tone = 2 };

  explicit SDTMFInfoMessage(SDevice* device = nullptr, const std::wstring& fromAddress = std::wstring(),
                            const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                            const std::wstring& toAddress = std::wstring(),
                            const Tools::SIpAddress& toIP = Tools::SIpAddress(0u), int32_t action = 0);

  virtual int32_t GetAction() const { return action; }
  virtual void SetAction(int32_t value) { action = value; }
  virtual wchar_t GetTone() const { return tone; }
  virtual void SetTone(wchar_t value) { tone = value; }
  virtual int32_t GetDuration() const { return duration; }
  virtual void SetDuration(int32_t value) { duration = value; }
  virtual int32_t GetRtpLcn() const { return rtpLcn; }
  virtual void SetRtpLcn(int32_t value) { rtpLcn = value; }
  virtual int32_t GetRtpTimestamp() const { return rtpTimestamp; }
  virtual void SetRtpTimestamp(int32_t value) { rtpTimestamp = value; }
  std::wstring Print() const override;

protected:
  int32_t action;
  wchar_t tone = 0;
  int32_t duration = 0;      // milliseconds
  int32_t rtpLcn = 0;
  int32_t rtpTimestamp = 0;
};

class SRecordingInfoMessage : public SBaseInfoMessage {
public:
  enum : int32_t { RecordOn = 0, RecordOff = 1, RecordAbort = 2 };

  explicit SRecordingInfoMessage(SDevice* device = nullptr,
                                 const std::wstring& fromAddress = std::wstring(),
                                 const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                                 const std::wstring& toAddress = std::wstring(),
                                 const Tools::SIpAddress& toIP = Tools::SIpAddress(0u),
                                 int32_t action = 0, const std::wstring& fileName = std::wstring());

  virtual int32_t GetAction() const { return action; }
  virtual void SetAction(int32_t value) { action = value; }
  virtual std::wstring GetFileName() const { return fileName; }
  virtual void SetFileName(const std::wstring& value) { fileName = value; }
  std::wstring Print() const override;

protected:
  int32_t action;
  std::wstring fileName;
};

class SMediaSwitchInfoMessage : public SBaseInfoMessage {
public:
  explicit SMediaSwitchInfoMessage(SDevice* device = nullptr,
                                   const std::wstring& fromAddress = std::wstring(),
                                   const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                                   const std::wstring& toAddress = std::wstring(),
                                   const Tools::SIpAddress& toIP = Tools::SIpAddress(0u),
                                   int32_t action = 0);

  virtual int32_t GetAction() const { return action; }
  virtual void SetAction(int32_t value) { action = value; }
  std::wstring Print() const override;

protected:
  int32_t action;  // 0 on, anything else off
};

// The names of the set bits of a DataChangeId set, each followed by ", ".
std::wstring DataChangeIdNames(uint32_t changeId);

class SDataChangedInfoMessage : public SBaseInfoMessage {
public:
  explicit SDataChangedInfoMessage(SDevice* device = nullptr,
                                   const std::wstring& fromAddress = std::wstring(),
                                   const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                                   const std::wstring& toAddress = std::wstring(),
                                   const Tools::SIpAddress& toIP = Tools::SIpAddress(0u),
                                   uint32_t changeId = 0);

  virtual uint32_t GetChangeId() const { return changeId; }
  virtual void SetChangeId(uint32_t value) { changeId = value; }
  std::wstring Print() const override;

protected:
  uint32_t changeId;
};

class SVoicemailInfoMessage : public SBaseInfoMessage {
public:
  explicit SVoicemailInfoMessage(SDevice* device = nullptr,
                                 const std::wstring& fromAddress = std::wstring(),
                                 const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                                 const std::wstring& toAddress = std::wstring(),
                                 const Tools::SIpAddress& toIP = Tools::SIpAddress(0u),
                                 uint32_t count = 0);

  virtual uint32_t GetCount() const { return count; }
  virtual void SetCount(uint32_t value) { count = value; }
  std::wstring Print() const override;

protected:
  uint32_t count;
};

// A text for a CTI client. The text may be private: it is printed only while the "InfoMsg" trace
// module is at level 5 or more (its first 128 characters at 5).
class SCTIInfoMessage : public SBaseInfoMessage {
public:
  explicit SCTIInfoMessage(SDevice* device = nullptr, const std::wstring& fromAddress = std::wstring(),
                           const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                           const std::wstring& toAddress = std::wstring(),
                           const Tools::SIpAddress& toIP = Tools::SIpAddress(0u),
                           const std::wstring& text = std::wstring());

  virtual std::wstring GetText() const { return text; }
  virtual void SetText(const std::wstring& value) { text = value; }
  std::wstring Print() const override;

protected:
  std::wstring text;
};

// An instant message; printed under the same rule as the CTI text.
class SIMInfoMessage : public SBaseInfoMessage {
public:
  explicit SIMInfoMessage(SDevice* device = nullptr, const std::wstring& fromAddress = std::wstring(),
                          const Tools::SIpAddress& fromIP = Tools::SIpAddress(0u),
                          const std::wstring& toAddress = std::wstring(),
                          const Tools::SIpAddress& toIP = Tools::SIpAddress(0u),
                          const std::wstring& text = std::wstring());

  virtual std::wstring GetText() const { return text; }
  virtual void SetText(const std::wstring& value) { text = value; }
  std::wstring Print() const override;

protected:
  std::wstring text;
};

}  // namespace VkTCL
