// What the connect-to actions of a script share: the destination list, the mapping of a failed
// resolution to the script's answer, and the answer itself.
#pragma once

#include <string>
#include <vector>

namespace PBXCtl {
class SPBXCallHub;
}
namespace VkTCL {
class STclCall;
}

namespace PBXCtl::Fsm {

// The ";"-separated destinations, empty ones kept in place.
std::vector<std::wstring> SplitDestinations(const std::wstring& text);

// Which action maps the resolution: the result tables differ in two rows.
enum class ConToColumn { Several, Single, WithVoiceCall, NewMediaDest };
// The CallResult the script gets for a resolution result (0 where the resolution goes on).
int ConToResult(int resolved, ConToColumn column);

// ConnectToDone to the script; false when it did not take it.
bool AnswerConnectTo(SPBXCallHub* h, VkTCL::STclCall* leg, int result);

}  // namespace PBXCtl::Fsm
