#include "media/rtp/RtpEndpoint.h"

#include "media/AudioBuffer.h"
#include "media/audioproc/AudioProcessing.h"
#include "media/dtmf/Scrambler.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/MediaControl.h"
#include "media/rtp/RtpChannel.h"
#include "media/rtp/RtpUdp.h"

#include "velklib/Trace.h"

#include <ostream>

namespace Media {

SRtpEndpoint::SRtpEndpoint(int role, bool isFax, bool isOutgoing, int traceValue)
    : SMediaEndpoint(role, Rtp, traceValue) {
  SetProcessing(std::make_unique<SAudioProcessing>(this));
  buffer = std::make_unique<SAudioBuffer>(this, 11, 0, 0, false);
  SetOutputBuffer(buffer.get());
  if (isFax) SetFax(isOutgoing, true);
}

SRtpEndpoint::~SRtpEndpoint() {
  Deactivate();
  DeleteChannel(DirTransmitter);
  DeleteChannel(DirReceiver);
  if (GetProcessing()) GetProcessing()->RemoveBuffer(buffer.get());
  // The processing reads the buffer; it goes first.
  SetProcessing(nullptr);
  SetOutputBuffer(nullptr);
  buffer.reset();
  Tools::SWaitAndSignal guard(sessionMutex);
  for (auto& [id, session] : sessions) delete session;  // channels released theirs; this is a leftover
  sessions.clear();
}

SRtpUdp* SRtpEndpoint::ShareSession(uint32_t sessionId, const Tools::SIpAddress& remoteData,
                                    const Tools::STransportAddress& remoteControl) {
  auto it = sessions.find(sessionId);
  if (it == sessions.end()) return nullptr;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, GetTraceValue(), "SRtpEndpoint::UseSession",
           "Found existing session " << sessionId << ", " << GetDescription());
  it->second->AddReference();
  it->second->SetRemoteAddress(remoteData, remoteControl);
  return it->second;
}

bool SRtpEndpoint::RemoteAccepted(const Tools::SIpAddress& remoteData) {
  return remoteData.IsNull() || (remoteData.IsIpAddress() && !remoteData.GetTransport());
}

SRtpUdp* SRtpEndpoint::UseSession(uint32_t sessionId, Tools::SIPSocket* dataSocket, Tools::SIPSocket* controlSocket,
                                  const Tools::SIpAddress& remoteData, const Tools::STransportAddress& remoteControl) {
  Tools::SWaitAndSignal guard(sessionMutex);
  static const char* const kName = "SRtpEndpoint::UseSession";
  if (SRtpUdp* shared = ShareSession(sessionId, remoteData, remoteControl)) return shared;
  if (!RemoteAccepted(remoteData) || !dataSocket || !controlSocket) return nullptr;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, GetTraceValue(), kName,
           "Creating session " << sessionId << ", " << GetDescription());
  auto* session = new SRtpUdp(GetId(), static_cast<uint8_t>(sessionId), dataSocket, controlSocket, remoteData, remoteControl);
  sessions[sessionId] = session;
  return session;
}

SRtpUdp* SRtpEndpoint::UseSession(uint32_t sessionId, const Tools::SIpAddress& remoteData,
                                  const Tools::STransportAddress& remoteControl,
                                  const Tools::STransportAddress& localAddress) {
  Tools::SWaitAndSignal guard(sessionMutex);
  static const char* const kName = "SRtpEndpoint::UseSession";
  if (SRtpUdp* shared = ShareSession(sessionId, remoteData, remoteControl)) return shared;
  if (!RemoteAccepted(remoteData)) return nullptr;
  // An unset or non-IP local address: the media control's default, when that one is an IP address.
  const Tools::STransportAddress* local = &localAddress;
  const auto* ip = localAddress.IsIpAddress() ? dynamic_cast<const Tools::SIpAddress*>(&localAddress) : nullptr;
  if ((!ip || ip->IsNull()) && SMediaControl::Instance()) local = &SMediaControl::Instance()->GetDefaultLocalAddress();
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, GetTraceValue(), kName,
           "Creating session " << sessionId << ", " << GetDescription());
  auto session = std::make_unique<SRtpUdp>(GetId(), static_cast<uint8_t>(sessionId), *local, remoteData, remoteControl);
  if (!session->IsOpen()) return nullptr;  // the port range is exhausted (traced by the session)
  sessions[sessionId] = session.get();
  return session.release();
}

void SRtpEndpoint::ReleaseSession(uint32_t sessionId) {
  Tools::SWaitAndSignal guard(sessionMutex);
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, GetTraceValue(), "SRtpEndpoint::ReleaseSession",
           "Releasing session " << sessionId << ", " << GetDescription());
  auto it = sessions.find(sessionId);
  if (it == sessions.end()) return;
  if (it->second->ReleaseReference() > 0) return;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, GetTraceValue(), "SRtpEndpoint::ReleaseSession",
           "Deleting session " << sessionId << ", " << GetDescription());
  delete it->second;
  sessions.erase(it);
}

size_t SRtpEndpoint::GetSessionCount() {
  Tools::SWaitAndSignal guard(sessionMutex);
  return sessions.size();
}

bool SRtpEndpoint::FinishChannel(const SAudioDataFormat& format, int direction, SRtpUdp* session, int scrambleMode,
                                 int scrambleOn, const Keys& key1, const Keys& key2) {
  std::unique_ptr<SScrambler> scrambler;
  // The mode is the scrambler's start sequence number, the switch value its divisor.
  if (scrambleOn && !key1.empty() && !key2.empty()) {
    scrambler = SScrambler::Create(static_cast<uint16_t>(scrambleMode), static_cast<uint8_t>(scrambleOn), key1, key2,
                                   GetId());
    if (!scrambler) {
      // Asked to scramble with keys the scrambler refuses: sending in clear would be worse than no channel.
      VK_TRACE(Tools::TraceError, ControlTraceModule(), this, GetTraceValue(), "SRtpEndpoint::CreateChannel",
               "Scrambler refused the keys, no channel created, " << GetDescription());
      ReleaseSession(session->GetSessionId());
      return false;
    }
  }
  if (direction == DirTransmitter)
    session->SetTransmitScrambler(std::move(scrambler));
  else if (direction == DirReceiver)
    session->SetReceiveScrambler(std::move(scrambler));

  if (direction != DirTransmitter && direction != DirReceiver) {
    // No channel keeps the session's reference.
    ReleaseSession(session->GetSessionId());
    return true;
  }
  auto* channel = new SRtpChannel(this, direction, format, session);
  if (direction == DirTransmitter) {
    DeleteChannel(DirTransmitter);
    SetTransmitterChannel(channel);
    AddSourceBuffers(format, nullptr);
  } else {
    DeleteChannel(DirReceiver);
    SetReceiverChannel(channel);
    if (GetProcessing()) GetProcessing()->AddBuffer(buffer.get(), 0, true, format);
  }
  return true;
}

bool SRtpEndpoint::CreateChannel(const SAudioDataFormat& format, int direction, uint32_t sessionId,
                                 Tools::SIPSocket* dataSocket, Tools::SIPSocket* controlSocket,
                                 const Tools::SIpAddress& remoteData, const Tools::STransportAddress& remoteControl,
                                 int scrambleMode, int scrambleOn, const Keys& key1, const Keys& key2) {
  Tools::SWaitAndSignal guard(sessionMutex);
  if (format.GetFrameLength() == 0) return false;
  SRtpUdp* session = UseSession(sessionId, dataSocket, controlSocket, remoteData, remoteControl);
  return session && FinishChannel(format, direction, session, scrambleMode, scrambleOn, key1, key2);
}

bool SRtpEndpoint::CreateChannel(const SAudioDataFormat& format, int direction, uint32_t sessionId,
                                 const Tools::SIpAddress& remoteData, const Tools::STransportAddress& remoteControl,
                                 const Tools::STransportAddress& localAddress, int scrambleMode, int scrambleOn,
                                 const Keys& key1, const Keys& key2) {
  Tools::SWaitAndSignal guard(sessionMutex);
  if (format.GetFrameLength() == 0) return false;
  SRtpUdp* session = UseSession(sessionId, remoteData, remoteControl, localAddress);
  return session && FinishChannel(format, direction, session, scrambleMode, scrambleOn, key1, key2);
}

SDTMFCoder::SDTMFFilterInfo* SRtpEndpoint::AddDtmfJob(const std::string& tones, const Tools::SNotifier& notifier,
                                                      int payloadType) {
  auto* channel = dynamic_cast<SRtpChannel*>(GetReceiverChannel());
  return channel ? channel->AddDtmfFilter(tones, notifier, payloadType) : nullptr;
}

bool SRtpEndpoint::RemoveDtmfJob(SDTMFCoder::SDTMFFilterInfo* handle) {
  auto* channel = dynamic_cast<SRtpChannel*>(GetReceiverChannel());
  return channel && channel->RemoveDtmfFilter(handle);
}

void SRtpEndpoint::PrintOn(std::ostream& out) const {
  out << "RtpEndpoint: " << GetId() << "\n IsMediaSource: " << (IsMediaSource() ? "true" : "false")
      << "\n IsMediaSink: " << (IsMediaSink() ? "true" : "false") << "\n RtpSession: \n";
  Tools::SWaitAndSignal guard(sessionMutex);
  for (const auto& [id, session] : sessions) session->PrintOn(out);
}

}  // namespace Media
