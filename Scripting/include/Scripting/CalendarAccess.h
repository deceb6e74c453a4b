// The mail-system access component: the calendar state of a user's mailbox for routing scripts
// (ProgID "Tarvo.CalendarAccess", in-process). It runs the program named by "CalendarAccessCommand"
// (section "Options"; relative to $TARVO_HOME unless absolute) without a shell, with one of
//   logon | logoff | busy MAILBOX | oof MAILBOX | info MAILBOX
// as its arguments. Exit code 1 means yes, 0 no, anything else failure; "info" prints the two texts
// that describe the mailbox on its first two lines. A program that has not ended after
// "MaxCalendarAccessTimeout" seconds and one more is killed: the script never waits that long (the
// host gives up after the time-out), and an answer that comes a little late still fills the host's
// cache for the script's next question. Without the setting the component cannot be created.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/Unknown.h"
#include "com/Variant.h"

struct ITarvoCalendarAccess : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{4F7D2C61-8A35-4E0B-B9C4-71E2D05A3C21}");
  virtual HRESULT Logon() = 0;
  virtual HRESULT Logoff() = 0;
  // `state` 1: the mailbox's owner is busy now (out of office); 0 not.
  virtual HRESULT GetBusyState(BSTR mailbox, int32_t* state) = 0;
  virtual HRESULT GetOutOfOfficeState(BSTR mailbox, int32_t* state) = 0;
  virtual HRESULT Reserved() = 0;  // E_NOTIMPL
  virtual HRESULT GetMailboxInfo(BSTR mailbox, VARIANT* info1, VARIANT* info2) = 0;

protected:
  ~ITarvoCalendarAccess() = default;
};

namespace Scripting::Calendar {

inline constexpr CLSID CLSID_TarvoCalendarAccess = Com::GuidLiteral("{4F7D2C61-8A35-4E0B-B9C4-71E2D05A3C20}");
inline constexpr wchar_t kProgId[] = L"Tarvo.CalendarAccess";

// Makes the class known in-process (once).
HRESULT RegisterClass();

// Runs `program` with `args` (no shell), gives up after `timeoutMs` (the program is killed) and
// returns its exit code, -1 when it could not be run, was killed or ended by a signal; the first
// lines of its standard output go to `lines` (at most `maxLines`, each at most 1024 bytes).
int RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
               std::vector<std::string>& lines, size_t maxLines);

}  // namespace Scripting::Calendar
