#include "sipstack/BaseException.h"

namespace sipstack {

BaseException::BaseException(const Data& message, const Data& file, int line)
    : mMessage(message), mFile(file), mLine(line) {}

BaseException::~BaseException() = default;

}  // namespace sipstack
