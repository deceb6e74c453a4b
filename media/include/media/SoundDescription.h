// The flags that travel with every audio frame.
#pragma once

#include "velklib/Object.h"

#include <cstdint>

namespace Media {

class SSoundDescription : public Tools::SObject {
public:
  enum : uint32_t { ZeroSilence = 1, RealSilence = 2, NoSilence = 4, LastData = 0x8000 };

  SSoundDescription() = default;
  SSoundDescription(uint32_t flags) : flags(flags) {}  // NOLINT: flags convert

  uint32_t Get() const { return flags; }
  void Set(uint32_t value) { flags = value; }
  bool Has(uint32_t bit) const { return (flags & bit) != 0; }
  // A frame that carries no speech: nothing was received, or it was judged silent.
  bool IsSilence() const { return (flags & (ZeroSilence | RealSilence)) != 0; }

  void PrintOn(std::ostream& out) const override;

private:
  uint32_t flags = ZeroSilence;
};

}  // namespace Media
