// A logical channel of a given capability with the codec type, frame size and peer addresses a test
// or benchmark sets; it carries no media.
#pragma once

#include "h323/H323Channel.h"
#include "velklib/Address.h"

namespace ConnTest {

// A channel of the given capability with the codec type, frame size and peer addresses a test sets.
class FakeChannel : public H323UnidirectionalChannel {
public:
  FakeChannel(H323Connection& connection, const H323Capability& capability, Directions direction, int codecType,
              unsigned frameSize, const Tools::SIpAddress& media = Tools::SIpAddress(10, 0, 0, 5, 4000),
              unsigned short controlPort = 4001)
      : H323UnidirectionalChannel(connection, capability, direction), codecType(codecType), frameSize(frameSize) {
    remoteMediaAddress = media.GetAddress();
    remoteMediaPort = media.GetPort();
    remoteMediaControlPort = controlPort;
  }
  int GetCodecType() const override { return codecType; }
  unsigned GetFrameSize() const override { return frameSize; }
  void Receive() override {}
  void Transmit() override {}
  bool OnSendingPDU(H245_OpenLogicalChannel&) const override { return false; }

private:
  int codecType;
  unsigned frameSize;
};

}  // namespace ConnTest
