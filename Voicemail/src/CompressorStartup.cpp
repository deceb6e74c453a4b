// The audio-file compressor's place in the start-up: made and initialised early (before the
// gatekeeper), with the configuration store as its source of the global recording codec and of the
// codec programs; handed to the process (the voice mail's and the hold music's playable copies of
// compressed announcements) and to the call control (compressed recordings for voicemail mail, the
// scripts' uncompressed copies); its cleanup timer stopped in the first teardown phase and the
// compressor released in the second.
#include "cds/Base.h"
#include "config/CDSManager.h"
#include "media/files/AudiofileCompressorImpl.h"
#include "media/files/ProcessCompressor.h"
#include "seam/Services.h"

#include "seam/StartupSeam.h"
#include "velklib/Ref.h"
#include "velklib/String.h"

#include <climits>
#include <cstdio>

namespace Voicemail {

namespace {

Media::SAudiofileCompressorImpl* g_compressor = nullptr;

// The call control's view of the compressor.
class SCompressorAdapter : public PBXCtl::SAudiofileCompressorItf {
public:
  int CompressFile(const std::wstring& source, const std::wstring& title, const std::wstring& artist,
                   const std::wstring& date, const std::wstring& comment, int codecId, std::wstring& compressedPath,
                   std::wstring& mimeType) override {
    auto compressor = Tools::SRef<Media::SAudiofileCompressor>::Adopt(Media::AcquireProcessCompressor(), VK_HERE);
    if (!compressor) return Media::SAudiofileCompressor::Failed;
    std::string mime;
    const int result =
        compressor->CompressFile(source, title, artist, date, comment, codecId, compressedPath, mime, std::string());
    compressor.Reset(VK_HERE);
    mimeType = Tools::ToWideString(mime);
    return result;
  }

  int DecompressFile(const std::wstring& source, std::wstring& uncompressedPath, unsigned long traceId) override {
    auto compressor = Tools::SRef<Media::SAudiofileCompressor>::Adopt(Media::AcquireProcessCompressor(), VK_HERE);
    if (!compressor) return Media::SAudiofileCompressor::Failed;
    char id[24];
    std::snprintf(id, sizeof id, "0x%08lx", traceId);
    const int result = compressor->DecompressFile(source, uncompressedPath, id);
    compressor.Reset(VK_HERE);
    return result;
  }
};

SCompressorAdapter g_adapter;

int GlobalRecordingCodec() {
  CDS::SCDSManager* config = CDS::GetCDSManager();
  if (!config) return -1;
  SConfigStore::CMGlobalConfigEntry global = config->GetGlbCfg(false);
  return global.get_IsVoiceMailRecCodecNull() ? -1 : static_cast<int>(global.get_VoiceMailRecCodec());
}

// A codec program stored in the configuration store's file list, as a local copy.
bool FindProgram(const std::wstring& program, std::wstring& path) {
  CDS::SCDSManager* config = CDS::GetCDSManager();
  if (!config) return false;
  SConfigStore::SFiles::CMFilesFacade files;
  bool found = false;
  try {
    files = config->GetLibManager().GetFilesFacade();
    SConfigStore::SFiles::CMFileListPrimaryCollection list = files.GetFileList(program, INT_MAX, {}, 0, true);
    if (list.get_Count() > 0) {
      path = files.GetTarvoFile(list.get_Item(0));
      found = !path.empty();
    }
  } catch (const SConfigStore::CMException&) {
    found = false;
  }
  if (!files.IsNull()) files.FreeForReuse();
  return found;
}

HRESULT Create(Srv::SStartupContext& context) {
  if (g_compressor) return S_OK;
  Media::SAudiofileCompressorImpl::SStoreAccess access;
  access.defaultCodec = GlobalRecordingCodec;
  access.findProgram = FindProgram;
  Media::SAudiofileCompressorImpl::SetStoreAccess(access);
  Media::SAudiofileCompressorImpl* compressor = Media::SAudiofileCompressorImpl::Create(context.programFolder);
  if (!compressor) return E_OUTOFMEMORY;
  g_compressor = compressor;  // released by the teardown also when Init fails
  if (compressor->Init() != Media::SAudiofileCompressor::Done) return E_FAIL;
  Media::SetProcessCompressor(compressor);
  PBXCtl::PBXServices().compressor = &g_adapter;
  return S_OK;
}

void Shutdown() {
  if (g_compressor) g_compressor->Shutdown();
}

void Release() {
  if (PBXCtl::PBXServices().compressor == &g_adapter) PBXCtl::PBXServices().compressor = nullptr;
  Media::SetProcessCompressor(nullptr);
  Media::SAudiofileCompressorImpl* compressor = g_compressor;
  g_compressor = nullptr;
  if (compressor) compressor->DecRef(__FILE__, __LINE__);
  Media::SAudiofileCompressorImpl::SetStoreAccess(Media::SAudiofileCompressorImpl::SStoreAccess());
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.shutdown = Shutdown;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::AudioCompressor, Hooks());

}  // namespace

}  // namespace Voicemail
