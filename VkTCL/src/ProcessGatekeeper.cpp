/*
 * Keeps one process-wide gatekeeper pointer in an atomic, read and replaced without taking a
 * reference.
 */
#include <atomic>

#include "VkTCL/Gatekeeper.h"

namespace VkTCL {

namespace {
std::atomic<SGatekeeper*> processGatekeeper{nullptr};
}

SGatekeeper* ProcessGatekeeper() { return processGatekeeper.load(); }
void SetProcessGatekeeper(SGatekeeper* gatekeeper) { processGatekeeper.store(gatekeeper); }

}  // namespace VkTCL
