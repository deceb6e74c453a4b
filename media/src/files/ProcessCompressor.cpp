#include "media/files/ProcessCompressor.h"

#include "media/files/AudiofileCompressor.h"

#include <mutex>

namespace Media {

namespace {
std::mutex g_lock;
SAudiofileCompressor* g_compressor = nullptr;
}  // namespace

SAudiofileCompressor* AcquireProcessCompressor() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_compressor) g_compressor->IncRef(__FILE__, __LINE__);
  return g_compressor;
}

void SetProcessCompressor(SAudiofileCompressor* compressor) {
  SAudiofileCompressor* previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (compressor == g_compressor) return;
    if (compressor) compressor->IncRef(__FILE__, __LINE__);
    previous = g_compressor;
    g_compressor = compressor;
  }
  if (previous) previous->DecRef(__FILE__, __LINE__);
}

}  // namespace Media
