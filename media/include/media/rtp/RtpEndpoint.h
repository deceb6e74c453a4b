// The media endpoint of a call's RTP stream: a receiver and a transmitter RTP channel over one
// session, shared by session id and reference-counted, so both directions of a call use one socket
// pair and a channel recreated with the same id reuses the open session with new remote addresses.
#pragma once

#include "media/AudioDataFormat.h"
#include "media/dtmf/DTMFCoder.h"
#include "media/engine/MediaEndpoint.h"

#include "velklib/Address.h"
#include "velklib/Lock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Tools {
class SIPSocket;
}

namespace Media {

class SAudioBuffer;
class SRtpUdp;

class SRtpEndpoint : public SMediaEndpoint {
public:
  using Keys = std::vector<uint8_t>;

  // The server's voice mail and hold music pass (2, false, false, 0).
  SRtpEndpoint(int role, bool isFax, bool isOutgoing, int traceValue);
  ~SRtpEndpoint() override;

  // A channel over sockets the caller owns and keeps open while the endpoint uses them.
  virtual bool CreateChannel(const SAudioDataFormat& format, int direction, uint32_t sessionId,
                             Tools::SIPSocket* dataSocket, Tools::SIPSocket* controlSocket,
                             const Tools::SIpAddress& remoteData, const Tools::STransportAddress& remoteControl,
                             int scrambleMode, int scrambleOn, const Keys& key1, const Keys& key2);
  // A channel over a port pair of the RTP port manager that the session opens itself.
  virtual bool CreateChannel(const SAudioDataFormat& format, int direction, uint32_t sessionId,
                             const Tools::SIpAddress& remoteData, const Tools::STransportAddress& remoteControl,
                             const Tools::STransportAddress& localAddress, int scrambleMode, int scrambleOn,
                             const Keys& key1, const Keys& key2);

  // The session table (call under SessionMutex()). Null for a refused remote address or, in the
  // own-socket form, when no port pair was free.
  SRtpUdp* UseSession(uint32_t sessionId, Tools::SIPSocket* dataSocket, Tools::SIPSocket* controlSocket,
                      const Tools::SIpAddress& remoteData, const Tools::STransportAddress& remoteControl);
  SRtpUdp* UseSession(uint32_t sessionId, const Tools::SIpAddress& remoteData,
                      const Tools::STransportAddress& remoteControl, const Tools::STransportAddress& localAddress);
  // The last release deletes the session.
  void ReleaseSession(uint32_t sessionId);
  size_t GetSessionCount();

  // A DTMF filter on the receiver's RFC 2833 events; null without receiver channel or when refused.
  SDTMFCoder::SDTMFFilterInfo* AddDtmfJob(const std::string& tones, const Tools::SNotifier& notifier, int payloadType);
  bool RemoveDtmfJob(SDTMFCoder::SDTMFFilterInfo* handle);

  // Where the next transmit loop continues the RTP timestamps.
  uint32_t GetRtpTimestamp() const { return rtpTimestamp.load(); }
  void SetRtpTimestamp(uint32_t value) { rtpTimestamp.store(value); }

  void PrintOn(std::ostream& out) const override;

private:
  bool FinishChannel(const SAudioDataFormat& format, int direction, SRtpUdp* session, int scrambleMode, int scrambleOn,
                     const Keys& key1, const Keys& key2);
  static bool RemoteAccepted(const Tools::SIpAddress& remoteData);
  // A further user of an open session: one more reference and the new remote addresses; null when
  // the id is not in the table.
  SRtpUdp* ShareSession(uint32_t sessionId, const Tools::SIpAddress& remoteData,
                        const Tools::STransportAddress& remoteControl);

  mutable Tools::SMutex sessionMutex;
  std::unordered_map<uint32_t, SRtpUdp*> sessions;
  std::atomic<uint32_t> rtpTimestamp{0};
  std::unique_ptr<SAudioBuffer> buffer;
};

}  // namespace Media
