// The row of the CDR database: its binding of 28 columns by position and the values of one record.
#include <cstdio>
#include <sstream>

#include "Gatekeeper/CdrWriterImpl.h"
#include "VkTCL/Types.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace VkGk {

namespace {

constexpr const char* kTimePattern = "yyyy-MM-dd hh:mm:ss";

// The text of a call result in a row: its name without "Result"; nothing for 29 and every value that
// is no call result.
std::wstring ReasonText(uint32_t reason) {
  if (reason > 28) return {};
  std::ostringstream out;
  VkTCL::WriteCallResult(out, static_cast<int>(reason));
  std::string text = out.str();
  if (text.rfind("<undefined>", 0) == 0) return {};
  if (text.rfind("Result", 0) == 0) text.erase(0, 6);
  return Tools::Utf8ToWide(text);
}

}  // namespace

// ---- SADORecordBinding ----------------------------------------------------------------------------

SADORecordBinding::SADORecordBinding(size_t columns) : values(columns), status(columns, CdrDb::kStatusIsNull) {}

void SADORecordBinding::SetAllStatus(uint32_t value) { status.assign(status.size(), value); }

int SADORecordBinding::GetFieldSize(size_t index) const {
  const auto& entries = GetADOBindingEntries();
  return index < entries.size() ? entries[index].bufferBytes : 0;
}

bool SADORecordBinding::GetFieldStatus(size_t index, uint32_t& value, int& ordinal) const {
  const auto& entries = GetADOBindingEntries();
  if (index >= entries.size() || index >= status.size()) return false;
  value = status[index];
  ordinal = entries[index].ordinal;
  return true;
}

void SADORecordBinding::SetText(size_t index, const std::wstring& text) {
  const int most = GetADOBindingEntries()[index].maxChars;
  const size_t keep = most > 0 ? std::min(text.size(), static_cast<size_t>(most)) : text.size();
  values[index] = CdrDb::SDbValue::Text(Tools::WideToUtf8(std::wstring_view(text).substr(0, keep)));
  status[index] = CdrDb::kStatusOk;
}

void SADORecordBinding::SetInteger(size_t index, int64_t value) {
  values[index] = CdrDb::SDbValue::Integer(value);
  status[index] = CdrDb::kStatusOk;
}

void SADORecordBinding::SetBoolean(size_t index, bool value) {
  values[index] = CdrDb::SDbValue::Boolean(value);
  status[index] = CdrDb::kStatusOk;
}

void SADORecordBinding::SetNull(size_t index) {
  values[index] = CdrDb::SDbValue::Null();
  status[index] = CdrDb::kStatusIsNull;
}

// ---- SDbFieldException ----------------------------------------------------------------------------

SDbFieldException::SDbFieldException(const char* file, int line, uint32_t status, int ordinal)
    : Tools::SException(file, line), status(status), ordinal(ordinal) {
  VK_TRACE(Tools::TraceError, CdrWriterTraceModule(), this, 0, "SDbFieldException::SDbFieldException",
           "DB Field Exception: Field= " << ordinal << ", Fldstate = " << status);
}

// ---- SCDRRec --------------------------------------------------------------------------------------

using SCDRRec = SCDRWriterImpl::SCDRWriterThread::SCDRRec;

const std::vector<SADOBindingEntry>& SCDRRec::GetADOBindingEntries() const {
  static const std::vector<SADOBindingEntry> entries = {
      {1, adInteger, 4, 0},       {2, adVarWChar, 102, 50},   {3, adVarWChar, 162, 80},  {4, adVarWChar, 102, 50},
      {5, adVarWChar, 162, 80},   {6, adVarWChar, 102, 50},   {7, adVarWChar, 162, 80},  {8, adWChar, 60, 0},
      {9, adWChar, 62, 0},        {10, adWChar, 62, 0},       {11, adWChar, 62, 0},      {12, adWChar, 62, 0},
      {13, adVarWChar, 12, 5},    {14, adVarWChar, 22, 10},   {15, adVarWChar, 32, 15},  {16, adVarWChar, 4, 1},
      {17, adVarWChar, 22, 10},   {18, adVarWChar, 102, 50},  {19, adBoolean, 2, 0},     {20, adVarWChar, 102, 50},
      {21, adVarWChar, 102, 50},  {22, adVarWChar, 32, 15},   {23, adVarWChar, 32, 15},  {24, adInteger, 4, 0},
      {25, adInteger, 4, 0},      {26, adInteger, 4, 0},      {27, adWChar, 62, 0},      {28, adVarWChar, 102, 50},
  };
  return entries;
}

SCDRRec::SCDRRec() : SADORecordBinding(28) {}

void SCDRRec::Fill(const SCDR& cdr) {
  auto time = [this](size_t index, bool set, const Tools::STime& value) {
    if (set)
      SetText(index, Tools::Utf8ToWide(value.Format(kTimePattern)));
    else
      SetNull(index);
  };
  const bool hideOrig = cdr.MustHideDigits(true);
  const bool hideDest = cdr.MustHideDigits(false);
  // The column holds a 32-bit signed value: ids past 2^31 keep their bits.
  SetInteger(0, static_cast<int32_t>(cdr.GetCallId()));
  SetText(1, cdr.HideDigits(cdr.GetOrigNumber(), true));
  SetText(2, hideOrig ? std::wstring() : cdr.GetOrigName());
  SetText(3, cdr.HideDigits(cdr.GetCalledNumber(true), false));
  SetText(4, hideDest ? std::wstring() : cdr.GetCalledName());
  SetText(5, cdr.HideDigits(cdr.GetDestNumber(false), false));
  SetText(6, hideDest ? std::wstring() : cdr.GetDestName());
  time(7, cdr.HasStartTime(), cdr.GetStartTime());
  time(8, cdr.HasScriptConnectTime(), cdr.GetScriptConnectTime());
  time(9, cdr.HasDeliveredTime(), cdr.GetDeliveredTime());
  time(10, cdr.HasConnectTime(), cdr.GetConnectTime());
  time(11, cdr.HasEndTime(), cdr.GetEndTime());
  SetText(12, cdr.GetCurrency());
  char costs[64];
  std::snprintf(costs, sizeof costs, "%0.*f", 2, cdr.GetCosts());
  SetText(13, Tools::Utf8ToWide(costs));
  std::ostringstream state;
  PrintCDRState(state, cdr.GetState());
  SetText(14, Tools::Utf8ToWide(state.str()));
  SetText(15, cdr.GetPublicAccessPrefix());
  SetText(16, cdr.GetLCRProvider());
  SetText(17, cdr.GetProjectNumber());
  SetBoolean(18, cdr.GetAOC());
  SetText(19, cdr.GetOrigDevice());
  SetText(20, cdr.GetDestDevice());
  SetText(21, cdr.GetTransferredByNumber());
  SetText(22, cdr.GetTransferredByName());
  SetInteger(23, static_cast<int32_t>(cdr.GetTransferredCallId1()));
  SetInteger(24, static_cast<int32_t>(cdr.GetTransferredCallId2()));
  SetInteger(25, static_cast<int32_t>(cdr.GetTransferredToCallId()));
  time(26, cdr.HasTransferTime(), cdr.GetTransferTime());
  SetText(27, ReasonText(cdr.GetDisconnectReason()));
}

}  // namespace VkGk
