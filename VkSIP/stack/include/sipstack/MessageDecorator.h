// A hook that changes a message as it leaves (after transport and destination are chosen), or, run
// by hand, a received one.
#pragma once

namespace sipstack {

class SipMessage;
class Tuple;

class MessageDecorator {
public:
  virtual ~MessageDecorator() = default;
  virtual void decorateMessage(SipMessage& message, const Tuple& source, const Tuple& destination) = 0;
};

}  // namespace sipstack
