// The box itself: construction and destruction, the last reference, the notifiers of the media
// threads, the tearing down of endpoints and sockets, and the data sink.
#include "Voicemail/VoxBox.h"

#include "VoxBoxTrace.h"

#include "media/engine/MediaConference.h"
#include "media/files/PlayFileEndpoint.h"
#include "media/files/RecordFileEndpoint.h"
#include "media/rtp/RtpEndpoint.h"
#include "media/rtp/RtpUdp.h"

#include "velklib/File.h"
#include "velklib/Ref.h"
#include "velklib/RtpPort.h"

#include <cstdio>
#include <new>

namespace Voicemail {

namespace {

const Media::SAudioDataFormat kLinear(160, Media::SAudioDataFormat::Linear, 8000, 16);

}  // namespace

// ---- the media threads' notifiers ---------------------------------------------------------------

namespace {

// One reference on the box, unless its last one is going.
VoxBox* Pin(const std::shared_ptr<VoxBox::SAnchor>& anchor) {
  std::lock_guard<std::mutex> guard(anchor->lock);
  if (anchor->box) anchor->box->IncRef(__FILE__, __LINE__);
  return anchor->box;
}

}  // namespace

VoxBox::RTPEndpointDTMFDetection_SNotifier::RTPEndpointDTMFDetection_SNotifier(std::shared_ptr<SAnchor> a)
    : SFilterNotifierFunction(nullptr), anchor(std::move(a)) {}

void VoxBox::RTPEndpointDTMFDetection_SNotifier::OnFilter(const Media::SMediaEndpoint::SFilterInfo& filter,
                                                          Media::SMediaEndpoint*) {
  if (auto box = Tools::SRef<VoxBox>::Adopt(Pin(anchor), VK_HERE)) {
    box->RTPEndpointDTMFDetection(filter);
    box.Reset(VK_HERE);
  }
}

VoxBox::StopRecordingBySilence_SNotifier::StopRecordingBySilence_SNotifier(std::shared_ptr<SAnchor> a, int number)
    : SFilterNotifierFunction(nullptr), anchor(std::move(a)), recording(number) {}

void VoxBox::StopRecordingBySilence_SNotifier::OnFilter(const Media::SMediaEndpoint::SFilterInfo& filter,
                                                        Media::SMediaEndpoint*) {
  if (auto box = Tools::SRef<VoxBox>::Adopt(Pin(anchor), VK_HERE)) {
    box->StopRecordingBySilence(filter, recording);
    box.Reset(VK_HERE);
  }
}

VoxBox::OnPlayMessageFinished_SNotifier::OnPlayMessageFinished_SNotifier(std::shared_ptr<SAnchor> a, int number)
    : SFilterNotifierFunction(nullptr), anchor(std::move(a)), play(number) {}

void VoxBox::OnPlayMessageFinished_SNotifier::OnFilter(const Media::SMediaEndpoint::SFilterInfo& filter,
                                                       Media::SMediaEndpoint*) {
  // The player's executer must not wait for the call's mutex: whoever holds it may be deleting this
  // very player, which waits for its executer.
  if (auto box = Tools::SRef<VoxBox>::Adopt(Pin(anchor), VK_HERE)) {
    Media::SMediaEndpoint::SFilterInfo finished(filter);
    finished.kind = Media::SMediaEndpoint::FilterPlayback;
    box->QueueFilterEvent(finished, play);
    box.Reset(VK_HERE);
  }
}

VoxBox::OnMediaStreamingAsyncCallback_SNotifier::OnMediaStreamingAsyncCallback_SNotifier(
    VoxBox* target, const Media::SMediaEndpoint::SFilterInfo& filter, int number)
    : Tools::SNotifierFunction(target),
      box(target),
      copy(new (std::nothrow) Media::SMediaEndpoint::SFilterInfo(filter)),
      action(number) {
  box->IncRef(__FILE__, __LINE__);
}

VoxBox::OnMediaStreamingAsyncCallback_SNotifier::~OnMediaStreamingAsyncCallback_SNotifier() {
  // An item the pool dropped unrun still gives its reference back.
  if (box) box->DecRef(__FILE__, __LINE__);
}

// The reference the constructor took is given back here, once the callback has run (or by the
// destructor when the pool drops the item unrun).
void VoxBox::OnMediaStreamingAsyncCallback_SNotifier::Notify(int, int) {
  VoxBox* target = box;
  if (!target) return;
  box = nullptr;
  target->OnMediaStreamingAsyncCallback(action, copy.release());
  target->DecRef(__FILE__, __LINE__);
}

// ---- construction ---------------------------------------------------------------------------------

VoxBox::VoxBox(Tools::SRefMutex* callMutex, unsigned module, void* traceId)
    : traceModule(module), anchor(std::make_shared<SAnchor>()), fileFormat(kLinear) {
  anchor->box = this;
  connection = traceId;
  for (SFamily& f : families) f.format = kLinear;
  if (callMutex) {
    SetRefMutex(callMutex, __FILE__, __LINE__);
  } else {
    // A box on its own still serialises its operations.
    auto own = Tools::SRef<Tools::SRefMutex>::Adopt(new Tools::SRefMutex(this, __FILE__, __LINE__), VK_HERE);
    SetRefMutex(own.Get(), __FILE__, __LINE__);
    own.Reset(VK_HERE);
  }
  conference = std::make_unique<Media::SMediaConference>(MediaTraceValue());
  conference->StartDummySignalling();
  NewTempFile(L"Rec");
  VB_TRACE(Tools::TraceInfo3, "VoxBox::VoxBox", "()");
}

VoxBox::~VoxBox() {
  Stop(true);
  DeleteRecordEndpoint();
  DeletePlayEndpoint();
  DestroyEndpointsAndSock(AllFamilies, true, true);
  DestroyDataSinkEpAndSock();
  if (conference) {
    conference->StopDummySignalling();
    conference.reset();
  }
  RemoveTempFile();
  VB_TRACE(Tools::TraceInfo3, "VoxBox::~VoxBox", "()");
}

int VoxBox::DecRef(const char* file, int line) {
  int count;
  {
    // Pinning and the last release exclude each other: no media thread revives a dying box.
    std::lock_guard<std::mutex> guard(anchor->lock);
    count = DecRefWithoutDelete(file, line);
    if (count == 0) anchor->box = nullptr;
  }
  if (count == 0) delete this;
  return count;
}

VoxBox::SDeferredRelease::~SDeferredRelease() {
  for (; count > 0; --count) box->DecRef(__FILE__, __LINE__);
}

// ---- small helpers --------------------------------------------------------------------------------

const char* VoxBox::FamilyWord(int family) {
  switch (family) {
    case G711: return "G.711";
    case Compressed: return "compr.";
    case G729: return "G.729";
    case Gsm: return "GSM";
    default: return "unknown";
  }
}

int VoxBox::FamilyOf(int codec) {
  switch (codec) {
    case VkTCL::CodecTypes::G711a:
    case VkTCL::CodecTypes::G711u: return G711;
    case VkTCL::CodecTypes::G7231: return Compressed;
    case VkTCL::CodecTypes::G729: return G729;
    case VkTCL::CodecTypes::GSMFullRate: return Gsm;
    default: return NoFamily;
  }
}

VoxBox::SFamily* VoxBox::Family(int family) {
  return family >= G711 && family <= Gsm ? &families[family - G711] : nullptr;
}

Media::SRtpEndpoint* VoxBox::CurrentRtp() {
  SFamily* f = Current();
  return f ? f->endpoint : nullptr;
}

int VoxBox::MediaTraceValue() const { return static_cast<int>(TraceValue()); }

std::string VoxBox::TraceIdText() const {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lx", TraceValue());
  return text;
}

void VoxBox::CallOwner(const Tools::SNotifier& notifier, int value) {
  if (auto* function = dynamic_cast<SActionNotifierFunction*>(notifier.GetObject()))
    function->OnVoxBoxAction(this, value);
  else
    notifier.Notify(0, value);
}

bool VoxBox::NewTempFile(const wchar_t* prefix) {
  tempFileName = Tools::CreateTempFileName(prefix);
  return !tempFileName.empty();
}

void VoxBox::RemoveTempFile() {
  if (tempFileName.empty()) return;
  Tools::SFile::Remove(tempFileName, true);
  tempFileName.clear();
}

void VoxBox::DeleteRecordEndpoint() {
  if (!recordEndpoint) return;
  if (conference) conference->RemoveEndpoint(recordEndpoint);
  delete recordEndpoint;
  recordEndpoint = nullptr;
}

void VoxBox::DeletePlayEndpoint() {
  if (!playEndpoint) return;
  if (conference) conference->RemoveEndpoint(playEndpoint);
  delete playEndpoint;
  playEndpoint = nullptr;
}

void VoxBox::ReleaseSockets(SFamily& family) {
  if (family.endpoint) {
    // A kept endpoint's channels run over these sockets: they go with them.
    if (family.endpoint == dtmfEndpoint) RemoveDtmfFilter();
    family.endpoint->DeleteChannel(Media::SMediaEndpoint::DirReceiver);
    family.endpoint->DeleteChannel(Media::SMediaEndpoint::DirTransmitter);
  }
  ReleaseSocketPair(family.rtp, family.rtcp);
}

void VoxBox::ReleaseSocketPair(Tools::SUDPSocket*& rtp, Tools::SUDPSocket*& rtcp) {
  Tools::SPortMgr& ports = Media::SRtpUdp::PortManager();
  for (Tools::SUDPSocket** slot : {&rtp, &rtcp}) {
    if (!*slot) continue;
    if ((*slot)->GetLocalPort() != 0) ports.ReleasePort(**slot);
    delete *slot;
    *slot = nullptr;
  }
}

void VoxBox::RemoveDtmfFilter() {
  if (dtmfFilter && dtmfEndpoint) dtmfEndpoint->RemoveDtmfJob(dtmfFilter);
  dtmfFilter = nullptr;
  dtmfEndpoint = nullptr;
}

// ---- tearing down ---------------------------------------------------------------------------------

int VoxBox::DestroyEndpointsAndSock(int keep, bool destroyEndpoints, bool destroySockets) {
  static const char* const kName = "VoxBox::DestroyEndpointsAndSock";
  bool any = false;
  for (const SFamily& f : families) any = any || f.endpoint || f.rtp || f.rtcp;
  if (!any) return 0;
  VB_TRACE(Tools::TraceInfo3, kName,
           "(" << keep << ", destroyEP= " << (destroyEndpoints ? "YES" : "no")
               << ", destroySock= " << (destroySockets ? "YES" : "no") << ")");
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  if (keep == AllFamilies && destroyEndpoints) {
    currentFamily = NoFamily;
    currentPacketisation = 0;
  }
  for (int family = G711; family <= Gsm; ++family) {
    if (family == keep) continue;
    SFamily& f = *Family(family);
    if (Media::SRtpEndpoint* endpoint = f.endpoint) {
      endpoint->StopChannel(Media::SMediaEndpoint::DirReceiver);
      endpoint->StopChannel(Media::SMediaEndpoint::DirTransmitter);
      endpoint->Deactivate();
      keptInConference = false;
      if (destroyEndpoints) {
        rtpParamsSet = false;
        if (conference) conference->RemoveEndpoint(endpoint);
        if (endpoint == dtmfEndpoint) RemoveDtmfFilter();
        endpoint->DeleteChannel(Media::SMediaEndpoint::DirReceiver);
        endpoint->DeleteChannel(Media::SMediaEndpoint::DirTransmitter);
        delete endpoint;
        f.endpoint = nullptr;
      }
    }
    if (destroySockets) ReleaseSockets(f);
  }
  VB_TRACE(Tools::TraceInfo3, kName, "() destruction done!");
  return 0;
}

// ---- the data sink --------------------------------------------------------------------------------

int VoxBox::CreateDSinkRTPEPAndSock() {
  static const char* const kName = "VoxBox::CreateDSinkRTPEPAndSock";
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  bool created = false;
  if (!dataSinkRtp) {
    dataSinkRtp = new (std::nothrow) Tools::SUDPSocket(0);
    created = dataSinkRtp != nullptr;
  }
  if (!dataSinkRtcp) {
    dataSinkRtcp = new (std::nothrow) Tools::SUDPSocket(0);
    created = created && dataSinkRtcp != nullptr;
  } else {
    created = false;
  }
  if (!dataSinkRtp || !dataSinkRtcp || !dataSinkRtp->IsOpen() || !dataSinkRtcp->IsOpen()) {
    VB_TRACE(Tools::TraceError, kName, "() failed to create datat sink UDP sockets");
    ReleaseSocketPair(dataSinkRtp, dataSinkRtcp);
    return 1;
  }
  if (created && !Media::SRtpUdp::PortManager().AllocPort(*dataSinkRtp, *dataSinkRtcp, Tools::SInAddr(127, 0, 0, 1))) {
    VB_TRACE(Tools::TraceError, kName, "() failed to allocate data sink RTP/RTCP ports");
    ReleaseSocketPair(dataSinkRtp, dataSinkRtcp);
    return 1;
  }
  VB_TRACE(Tools::TraceInfo3, kName, "() data sink socket creation done!");
  return 0;
}

int VoxBox::DestroyDataSinkEpAndSock() {
  static const char* const kName = "VoxBox::DestroyDataSinkEpAndSock";
  if (!dataSinkRtp && !dataSinkRtcp) return 0;
  VB_TRACE(Tools::TraceInfo3, kName, "()");
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  ReleaseSocketPair(dataSinkRtp, dataSinkRtcp);
  VB_TRACE(Tools::TraceInfo3, kName, "() destruction done!");
  return 0;
}

int VoxBox::GetDataSinkMChInfoList(VkTCL::SMediaChannelInfoList& out) {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  out.Clear();
  DestroyDataSinkEpAndSock();
  if (CreateDSinkRTPEPAndSock() != 0) return 1;
  VkTCL::SMediaChannelInfo channel = LocalChannel(dataSinkRtp, dataSinkRtcp, VkTCL::CodecTypes::G711u,
                                                  Family(G711)->format.GetFrameLength(), -1);
  out.Add(channel);
  channel.codec = VkTCL::CodecTypes::G729;
  channel.packetTime = static_cast<uint32_t>(Family(G729)->format.GetFrameLength());
  out.Add(channel);
  VB_TRACE(Tools::TraceInfo3, "VoxBox::GetDataSinkMChInfoList", "() VoxBox data sink media channel info list: " << out);
  return 0;
}

// ---- reading ---------------------------------------------------------------------------------------

int VoxBox::GetRecordFileName(std::wstring& out) {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  if (recordedFileName.empty()) return 1;
  out = recordedFileName;
  return 0;
}

Tools::STimeInterval VoxBox::GetRecordLength() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return recordedLength;
}

void VoxBox::SetDTMFNotifier(const Tools::SNotifier& notifier) {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  dtmfNotifier = notifier;
}

std::wstring VoxBox::GetLastDTMF() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return lastDtmf;
}

int VoxBox::GetCurrentFamily() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return currentFamily;
}

int VoxBox::GetCurrentPacketisation() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return currentPacketisation;
}

bool VoxBox::AreRtpParamsSet() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return rtpParamsSet;
}

bool VoxBox::IsBusy() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return busy;
}

bool VoxBox::IsSuspended() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return suspendedMark;
}

unsigned short VoxBox::GetRtpPort(int family) {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  SFamily* f = Family(family);
  return f && f->rtp ? f->rtp->GetLocalPort() : 0;
}

Media::SRtpEndpoint* VoxBox::GetRtpEndpoint(int family) {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  SFamily* f = Family(family);
  return f ? f->endpoint : nullptr;
}

Media::SAudioDataFormat VoxBox::GetFamilyFormat(int family) {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  SFamily* f = Family(family);
  return f ? f->format : kLinear;
}

std::wstring VoxBox::GetTempFileName() {
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  return tempFileName;
}

}  // namespace Voicemail
