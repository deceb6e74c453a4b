/*
 * Shares one engine pointer across threads through an atomic; it is null until set.
 */
#include "VkTCL/LcrEngine.h"

#include <atomic>

namespace VkTCL {

namespace {
std::atomic<SLcrEngine*> lcrEngine{nullptr};
}

void SetLcrEngine(SLcrEngine* engine) { lcrEngine.store(engine); }
SLcrEngine* GetLcrEngine() { return lcrEngine.load(); }

}  // namespace VkTCL
