// The CDR text file: the line renderer shared with the trace lines, and the manager's writer with its
// roll-over to the next file index.
#include "Gatekeeper/CdrFile.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/CdrWriterImpl.h"
#include "GkInternal.h"
#include "VkTCL/SettingNames.h"
#include "VkTCL/Types.h"
#include "service_base/ResourceTexts.h"
#include "velklib/EventLog.h"
#include "velklib/Home.h"
#include "velklib/String.h"
#include "velklib/Utf8.h"

namespace VkGk {

const char* const CDRColumnNames[34] = {
    "CallId",           "OriginationNumber",  "OriginationName",     "CalledNumber",        "CalledName",
    "DestinationNumber", "DestinationName",   "StartDate",           "StartTime",           "ScriptConnectDate",
    "ScriptConnectTime", "DeliveredDate",     "DeliveredTime",       "ConnectDate",         "ConnectTime",
    "EndDate",          "EndTime",            "Currency",            "Costs",               "State",
    "PublicAccessPrefix", "LCRProvider",      "ProjectNumber",       "AOC",                 "OriginationDevice",
    "DestinationDevice", "TransferredByNumber", "TransferredByName", "TransferredCallId1",  "TransferredCallId2",
    "TransferredToCallId", "TransferDate",    "TransferTime",        "DisconnectReason"};

const char* CDRReasonName(int64_t reason) {
  static const char* const names[29] = {
      "Success",           "Failure",          "Busy",
      "Reject",            "NoAnswer",         "TooLate",
      "DirectCallImpossible", "UnknownNumber", "CallAlreadyOnHold",
      "CallTransferred",   "Unreachable",      "NetworkCongestion",
      "BadFormatAddress",  "CallDiverted",     "CallRoutingFailed",
      "ScriptFinished",    "Timeout",          "DivertToCallerImpossible",
      "CallIgnored",       "PermissionDenied", "CallDisconnected",
      "RedirectionNotPossible", "IncompatibleDestination", "NumberChanged",
      "NoChannelAvailable", "OriginatorDisconnected", "CallCanceled",
      "ProceedWithDestinationScript", "CallDeflected"};
  return reason >= 0 && reason < 29 ? names[reason] : "";
}

std::string FormatCDRCosts(double costs, wchar_t delimiter) {
  char text[64];
  std::snprintf(text, sizeof text, "%0.*f", 2, costs);
  std::string out = text;
  if (delimiter != 0 && out.size() > 2) {
    // The delimiter may be any character: put it in as UTF-8.
    out.replace(out.size() - 3, 1, Tools::WideToUtf8(std::wstring(1, delimiter)));
  }
  return out;
}

std::wstring ComposeCDRFileName(const std::wstring& pattern, int index) {
  const size_t slash = pattern.find_last_of(L"\\/");
  const std::wstring directory = slash == std::wstring::npos ? std::wstring() : pattern.substr(0, slash + 1);
  const size_t baseStart = slash == std::wstring::npos ? 0 : slash + 1;
  const size_t dot = pattern.find_last_of(L'.');
  const bool dotBehind = dot != std::wstring::npos && dot >= baseStart;
  const std::wstring base = pattern.substr(baseStart, dotBehind ? dot - baseStart : std::wstring::npos);
  // A dot in a folder name starts no extension.
  const std::wstring extension = dotBehind ? pattern.substr(dot) : std::wstring();
  return directory + base + std::to_wstring(index) + extension;
}

std::wstring ResolveCDRPath(const std::wstring& path) {
  if (path.empty() || path[0] == L'/') return path;
  return Tools::Utf8ToWide(Tools::Plat::HomeFolder()) + L"/" + path;
}

void AppendCDRField(std::string& line, const std::string& value) {
  line += '"';
  for (char c : value) {
    if (c == '"')
      line += "\"\"";
    else if (c == '\r' || c == '\n')
      line += ' ';
    else
      line += c;
  }
  line += '"';
}

namespace {

// The date and time patterns, read once per process (ReloadCDRLineFormat reads them again).
struct SLineFormat {
  std::string datePattern;
  std::string timePattern;
  bool dateUser = false;
  bool timeUser = false;
  locale_t userLocale = static_cast<locale_t>(0);

  SLineFormat() = default;
  SLineFormat(const SLineFormat&) = delete;
  SLineFormat& operator=(const SLineFormat&) = delete;
  ~SLineFormat() {
    if (userLocale) freelocale(userLocale);
  }
};

std::mutex formatLock;
SLineFormat* lineFormat = nullptr;
// Every format made: a renderer on another thread may still read an older one after a reload.
std::vector<std::unique_ptr<SLineFormat>> formats;

bool IsUser(const std::string& pattern) {
  return Tools::ToLower(pattern) == "user";
}

SLineFormat* LoadFormat() {
  formats.push_back(std::make_unique<SLineFormat>());
  SLineFormat* format = formats.back().get();
  format->datePattern = Internal::OptionString(VkTCL::Setting::Cdr::CDRDateFormat, "");
  format->timePattern = Internal::OptionString(VkTCL::Setting::Cdr::CDRTimeFormat, "");
  format->dateUser = IsUser(format->datePattern);
  format->timeUser = IsUser(format->timePattern);
  // Defaults when the patterns are empty: the server's texts, else the same fixed patterns.
  if (format->datePattern.empty()) format->datePattern = Internal::N(Srv::Res::CdrEmptyColumn1);
  if (format->datePattern.empty()) format->datePattern = "yyyy-MM-dd";
  if (format->timePattern.empty()) format->timePattern = Internal::N(Srv::Res::CdrEmptyColumn2);
  if (format->timePattern.empty()) format->timePattern = "hh:mm:ss";
  if (format->dateUser || format->timeUser)
    format->userLocale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  return format;
}

const SLineFormat& Format() {
  std::lock_guard<std::mutex> guard(formatLock);
  if (!lineFormat) lineFormat = LoadFormat();
  return *lineFormat;
}

// The user locale's short date (%x) or time (%X); empty when it cannot be rendered.
std::string UserText(const Tools::STime& time, bool date, locale_t locale) {
  if (!locale) return std::string();
  const time_t seconds = static_cast<time_t>(time.GetTime());
  std::tm tm{};
  if (!localtime_r(&seconds, &tm)) return std::string();
  char text[128];
  const size_t n = strftime_l(text, sizeof text, date ? "%x" : "%X", &tm, locale);
  return std::string(text, n);
}

void AppendTime(std::string& line, const Tools::STime& time, bool set, const SLineFormat& format) {
  line += ',';
  if (!set) {
    line += "\"\",\"\"";
    return;
  }
  AppendCDRField(line, format.dateUser ? UserText(time, true, format.userLocale)
                                       : time.Format(format.datePattern.c_str()));
  line += ',';
  AppendCDRField(line, format.timeUser ? UserText(time, false, format.userLocale)
                                       : time.Format(format.timePattern.c_str()));
}

void AppendText(std::string& line, const std::wstring& value) {
  line += ',';
  AppendCDRField(line, Tools::WideToUtf8(value));
}

void AppendNumber(std::string& line, int64_t value) {
  line += ',';
  AppendCDRField(line, std::to_string(value));
}

void AppendEntity(std::string& line, bool have, int32_t id, int32_t type) {
  if (!have) id = type = 0;
  AppendText(line, L"ID " + std::to_wstring(id));
  std::ostringstream name;
  VkTCL::WriteEntityType(name, type);
  line += ',';
  AppendCDRField(line, name.str());
}

std::string RenderLine(const SCDR& cdr) {
  const SLineFormat& format = Format();
  const bool extra = Tools::TraceGetModuleLevel(SCDR::TraceModule()) >= Tools::TraceDebug;
  const bool hideOrig = cdr.MustHideDigits(true);
  const bool hideDest = cdr.MustHideDigits(false);
  std::string line;
  line.reserve(512);
  AppendCDRField(line, std::to_string(cdr.GetCallId()));
  AppendText(line, cdr.HideDigits(cdr.GetOrigNumber(), true));
  AppendText(line, hideOrig ? std::wstring() : cdr.GetOrigName());
  AppendText(line, cdr.HideDigits(cdr.GetCalledNumber(true), false));
  AppendText(line, hideDest ? std::wstring() : cdr.GetCalledName());
  AppendText(line, cdr.HideDigits(cdr.GetDestNumber(true), false));
  AppendText(line, hideDest ? std::wstring() : cdr.GetDestName());
  AppendTime(line, cdr.GetStartTime(), cdr.HasStartTime(), format);
  AppendTime(line, cdr.GetScriptConnectTime(), cdr.HasScriptConnectTime(), format);
  AppendTime(line, cdr.GetDeliveredTime(), cdr.HasDeliveredTime(), format);
  AppendTime(line, cdr.GetConnectTime(), cdr.HasConnectTime(), format);
  AppendTime(line, cdr.GetEndTime(), cdr.HasEndTime(), format);
  AppendText(line, cdr.GetCurrency());
  line += ',';
  AppendCDRField(line, FormatCDRCosts(cdr.GetCosts(), SCDR::GetCostsDelimiter()));
  std::ostringstream state;
  PrintCDRState(state, cdr.GetState());
  line += ',';
  AppendCDRField(line, state.str());
  AppendText(line, cdr.GetPublicAccessPrefix());
  AppendText(line, cdr.GetLCRProvider());
  AppendText(line, cdr.GetProjectNumber());
  line += ',';
  AppendCDRField(line, cdr.GetAOC() ? "1" : "0");
  int32_t id = 0, type = 0;
  AppendText(line, cdr.GetOrigDevice());
  if (extra) {
    const bool have = cdr.GetOrigIdAndEntityType(id, type);
    AppendEntity(line, have, id, type);
  }
  AppendText(line, cdr.GetDestDevice());
  if (extra) {
    const bool have = cdr.GetDestIdAndEntityType(id, type);
    AppendEntity(line, have, id, type);
  }
  AppendText(line, cdr.GetTransferredByNumber());
  AppendText(line, cdr.GetTransferredByName());
  AppendNumber(line, cdr.GetTransferredCallId1());
  AppendNumber(line, cdr.GetTransferredCallId2());
  AppendNumber(line, cdr.GetTransferredToCallId());
  AppendTime(line, cdr.GetTransferTime(), cdr.HasTransferTime(), format);
  line += ',';
  AppendCDRField(line, CDRReasonName(static_cast<int32_t>(cdr.GetDisconnectReason())));
  return line;
}

std::string HeaderLines(const std::wstring& versionText) {
  std::string text = "Version: " + Tools::WideToUtf8(versionText) + "\r\n";
  for (size_t i = 0; i < 34; ++i) {
    if (i) text += ',';
    text += '"';
    text += CDRColumnNames[i];
    text += '"';
  }
  return text + "\r\n";
}

// Open for reading and writing, created when missing, with other writers shut out while it is open;
// -1 when any of that fails (a folder in the file's place, a missing folder, a file held by another).
int OpenCdrFile(const std::wstring& name) {
  const std::string path = Tools::WideToUtf8(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint64_t FileLength(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Exists(const std::wstring& name) {
  struct stat st {};
  return ::stat(Tools::WideToUtf8(name).c_str(), &st) == 0;
}

}  // namespace

void ReloadCDRLineFormat() {
  std::lock_guard<std::mutex> guard(formatLock);
  lineFormat = LoadFormat();
}

std::ostream& operator<<(std::ostream& out, const SCDR& cdr) { return out << RenderLine(cdr); }

// ---- the manager's writer ---------------------------------------------------------------------------

#define CDRW_TRACE(level, name, message) VK_TRACE((level), SCDR::TraceModule(), this, 0, (name), message)

int SCDRManagerImpl::WriteCDR(SCDR* cdr) { return WriteCDRFile(cdr, false); }

int SCDRManagerImpl::WriteCDRFile(SCDR* cdr, bool handedBack) {
  constexpr const char* kName = "SCDRManagerImpl::WriteCDR";
  if (!cdr) return 1;
  // The record is completed and rendered before the manager's lock: the lock keeps the file's lines
  // and its roll-over in order, nothing else.
  const uint32_t callId = cdr->GetCallId();
  if (!cdr->HasEndTime() || (cdr->HasStartTime() && cdr->GetEndTime() < cdr->GetStartTime())) {
    CDRW_TRACE(Tools::TraceWarning, kName, "(" << callId << ") setting missing end time " << *cdr);
    cdr->SetEndTime(Tools::STime());
  }
  const std::string line = RenderLine(*cdr);
  SGuard guard(*this);
  // Records the database writer gives back, and those of "LogCDRMode" 2 while the database cannot be
  // reached, go to the CDR file of "CDRFileFolder".
  const bool handBack = handedBack || handingBack.load() || (mode == 2 && !writer);
  if (mode == 0 || currentFileName.empty()) {
    if (!handBack || !UseHandBackFile()) {
      if (handBack) {
        // Nowhere else to go: keep it in the trace.
        CDRW_TRACE(Tools::TraceError, kName, "(" << callId << ") no CDR file for a queued CDR: " << line);
        return 1;
      }
      CDRW_TRACE(Tools::TraceInfo, kName, "(" << callId << ") CDR writing off - discard " << line);
      return 0;
    }
  }
  if (mode == 2 && !writer && dbRetryWaitMs != 0 && !dbDownAnnounced) {
    dbDownAnnounced = true;
    AnnounceHandBack();
  }
  int fd = OpenCdrFile(currentFileName);
  uint64_t length = fd >= 0 ? FileLength(fd) : 0;
  if (fd < 0 || (maxFileLength != 0 && length > maxFileLength)) {
    const bool tooLong = fd >= 0;
    if (fd >= 0) ::close(fd);
    RollOver(tooLong, length);
    fd = OpenCdrFile(currentFileName);
    length = fd >= 0 ? FileLength(fd) : 0;
  }
  if (fd < 0) {
    CDRW_TRACE(Tools::TraceFatal, kName, "() CDR file locked! " << line);
    return 1;
  }
  CDRW_TRACE(Tools::TraceInfo, kName, "(" << callId << ") write to CDR file " << line);
  bool written = true;
  if (length == 0) written = WriteAll(fd, HeaderLines(versionText));
  ::lseek(fd, 0, SEEK_END);
  written = written && WriteAll(fd, line) && WriteAll(fd, "\r\n");
  ::close(fd);
  if (!written)
    CDRW_TRACE(Tools::TraceError, kName,
               "() CDR file " << Internal::N(currentFileName) << " not fully written: " << line);
  return 0;
}

bool SCDRManagerImpl::AppendCDRLine(const std::wstring& file, const std::wstring& versionText, const SCDR& cdr) {
  const int fd = OpenCdrFile(file);
  if (fd < 0) return false;
  bool written = true;
  if (FileLength(fd) == 0) written = WriteAll(fd, HeaderLines(versionText));
  ::lseek(fd, 0, SEEK_END);
  written = written && WriteAll(fd, RenderLine(cdr)) && WriteAll(fd, "\r\n");
  ::close(fd);
  return written;
}

void SCDRManagerImpl::AnnounceHandBack() {
  const std::wstring text = L"CDR database not reachable: call detail records are written to " + currentFileName +
                            L" until it is reached again";
  CDRW_TRACE(Tools::TraceWarning, "SCDRManagerImpl::WriteCDR", "() " << Internal::N(text));
  ReportCdrDbEvent(kEventCdrDbAccessFailed, Tools::EventLogWarningType, &text, CdrWriterTraceModule());
}

void SCDRManagerImpl::RollOver(bool tooLong, uint64_t oldLength) {
  constexpr const char* kName = "SCDRManagerImpl::WriteCDR";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ++fileIndex;
    for (int round = 0; round < 2; ++round) {
      try {
        SConfigStore::CMGlobalConfigEntry entry = Internal::Cds().GetGlbCfg(round == 1);
        entry.set_LastCDRFileId(fileIndex);
        entry.Update(true);
        currentFileName = ComposeCDRFileName(cdrPath, fileIndex);
        break;
      } catch (const SConfigStore::CMException& e) {
        if (round == 0 && dynamic_cast<const SConfigStore::CMSBaseException*>(&e)) {
          CDRW_TRACE(Tools::TraceWarning, kName, "() try glbCfg reload because: " << Internal::N(e.get_Message()));
          continue;
        }
        CDRW_TRACE(Tools::TraceError, kName,
                   "() failed to update last CDR fileID, err=" << Internal::N(e.get_Message()));
        break;
      }
    }
    if (!Exists(currentFileName)) break;
  }
  if (tooLong)
    CDRW_TRACE(Tools::TraceInfo3, kName,
               "() current CDR file reached " << oldLength << "bytes, using new file:" << Internal::N(currentFileName));
  else
    CDRW_TRACE(Tools::TraceFatal, kName, "() current CDR file locked, using new file:" << Internal::N(currentFileName));
}

}  // namespace VkGk
