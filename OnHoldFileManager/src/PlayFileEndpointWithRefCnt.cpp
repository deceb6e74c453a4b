/*
 * Builds a file player on Media::SPlayFileEndpoint, keeps a trace context with it, and traces its
 * creation and destruction.
 */
#include "OnHoldFileManager/PlayFileEndpointWithRefCnt.h"

#include "velklib/Trace.h"

namespace OnHoldFileMgr {

SOnHoldFileManager::SPlayFileEndpointWithRefCnt::SPlayFileEndpointWithRefCnt(const std::wstring& fileName,
                                                                             const Media::SAudioDataFormat& format,
                                                                             int cacheSize, unsigned long context)
    : Media::SPlayFileEndpoint(fileName, format, cacheSize, 0), traceContext(context) {
  VK_TRACE(Tools::TraceInfo3, HoldMusicTraceModule(), this, traceContext, "SPlayFileEPRC::SPlayFileEPRC", "()");
}

// Pairs with the constructor's trace: a player whose creation shows in the trace without this line
// was still alive, for instance because a reference to it was never dropped.
SOnHoldFileManager::SPlayFileEndpointWithRefCnt::~SPlayFileEndpointWithRefCnt() {
  VK_TRACE(Tools::TraceInfo3, HoldMusicTraceModule(), this, traceContext, "SPlayFileEPRC::~SPlayFileEPRC", "()");
}

}  // namespace OnHoldFileMgr
