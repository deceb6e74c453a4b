// The shared player of one hold file (or the player of one announcement over hold music): a play-file
// endpoint with a reference count. The file table holds one reference and every listener conference
// that contains the player one more, so a count of 1 means that nobody listens.
#pragma once

#include "OnHoldFileManager/OnHoldFileManager.h"

#include "media/files/PlayFileEndpoint.h"

#include "velklib/Object.h"

#include <string>

namespace OnHoldFileMgr {

class SOnHoldFileManager::SPlayFileEndpointWithRefCnt : public Media::SPlayFileEndpoint, public virtual Tools::SRefCnt {
public:
  // Plays `fileName`; `traceContext` is the consumer's connection id for an announcement, 0 for a
  // hold file.
  SPlayFileEndpointWithRefCnt(const std::wstring& fileName, const Media::SAudioDataFormat& format, int cacheSize,
                              unsigned long traceContext);
  ~SPlayFileEndpointWithRefCnt() override;

  // The name the caller gave (a hold file may play a decompressed copy of it).
  std::wstring name;
  int holdFileId = 0;
  unsigned long traceContext = 0;
  int playbackLevel = 100;  // percent
};

}  // namespace OnHoldFileMgr
