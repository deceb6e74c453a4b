#include "media/SoundDescription.h"

#include <ostream>

namespace Media {

void SSoundDescription::PrintOn(std::ostream& out) const {
  if (flags & ZeroSilence) out << "ZeroSilence ";
  if (flags & RealSilence) out << "RealSilence ";
  if (flags & NoSilence) out << "NoSilence ";
  if (flags & LastData) out << "LastData ";
}

}  // namespace Media
