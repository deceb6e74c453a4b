// The records that pass between the script objects of a routing script and the script server of its
// call: one script run, one phone-call-list entry as a script sees it, one e-mail, one upload and
// one error of the script engine. All are plain values, copied whole.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "velklib/Time.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

// The result of every operation of the script interfaces: 0 accepted (for a request: its answer
// follows through the host's confirmation), any other value refused.
using SScriptErr = int;
namespace ScriptErr {
constexpr SScriptErr Success = 0;
constexpr SScriptErr Failure = 1;
constexpr SScriptErr OutOfMemory = 2;
constexpr SScriptErr AccessDenied = 3;
constexpr SScriptErr InvalidArg = 4;
constexpr SScriptErr NotImplemented = 5;
constexpr SScriptErr InvalidScript = 6;
constexpr SScriptErr ScriptCancled = 7;
}  // namespace ScriptErr

// One script run of a call.
struct SScriptInfo {
  bool finished = false;  // set when the run is appended to the earlier runs
  int32_t id = 0;         // the user whose script ran; 0: no script
  std::wstring userName;
  std::wstring callingPublicNumber;  // not filled by the script server
  std::wstring calledInternalNumber;
  std::wstring calledPublicNumber;
  Tools::STime startTime;
  Tools::STime endTime;
};

// The call's entry in the phone-call list of the script's user, in the script's coding.
struct SPhoneCallInfo {
  int id = 0;  // 0: unset
  std::wstring number;
  Tools::STime dateTime;
  int state = -1;    // PhoneCallState; -1 unset
  int cbState = -1;  // PhoneCallbackState; -1 unset
  std::wstring name;
};

// One mail a script sends.
struct SEMailRequest {
  std::wstring sender;      // empty: the server's default sender
  std::wstring replyTo;     // empty: the calling user's address
  std::wstring recipients;  // ";"-separated
  std::wstring cc;          // ";"-separated
  std::wstring bcc;         // ";"-separated
  std::wstring subject;
  std::wstring body;
  std::wstring attachmentFile;
  std::wstring attachmentMimeType;
  bool attachRecording = false;
  bool voicemail = false;
};

// A local file a script uploads into its user's file store.
struct SUploadFileParams {
  std::wstring FilePath;
  int FileCategory = 0;  // PBXFileCategory
  std::wstring Name;
  std::wstring Description;
  bool bOverWrite = false;
  bool bCompress = false;  // carried, not used by the upload
};

// An error the script engine reported in the script.
struct SScriptErrorInfo {
  uint32_t code = 0;
  std::wstring source;
  std::wstring description;
  uint32_t line = 0;    // as the engine numbers lines
  uint32_t column = 0;  // character position in the line
  std::wstring sourceLine;
};

// Trace forms.
inline std::ostream& operator<<(std::ostream& out, const SScriptInfo& info) {
  constexpr const char* pattern = "yyyy-MM-dd hh:mm:ss";
  return out << "Id=" << info.id << ", name=" << Tools::WideToUtf8(info.userName)
             << ", calling public num=" << Tools::WideToUtf8(info.callingPublicNumber)
             << ", called internal Num=" << Tools::WideToUtf8(info.calledInternalNumber)
             << ", called public Num=" << Tools::WideToUtf8(info.calledPublicNumber)
             << ", StartTime=" << info.startTime.Format(pattern) << ", EndTime=" << info.endTime.Format(pattern);
}

inline std::ostream& operator<<(std::ostream& out, const SPhoneCallInfo& info) {
  return out << "PhoneCall: num=" << Tools::WideToUtf8(info.number) << ", name=" << Tools::WideToUtf8(info.name)
             << ", DateTime=" << info.dateTime.Format("yyyy-MM-dd hh:mm:ss") << ", State=" << info.state
             << ", CBState: " << info.cbState;
}

}  // namespace PBXCtl
