// The base of every queued event: an event number and a constant name. Event queues own their
// events and delete them after processing.
#pragma once

#include "velklib/Object.h"

namespace Tools {

class SEvent : public SObject {
public:
  explicit SEvent(int id = 0, const char* name = nullptr) : id(id), name(name) {}

  int GetId() const { return id; }
  const char* GetName() const { return name; }

  int id;
  const char* name;  // not owned; may be null
};

}  // namespace Tools
