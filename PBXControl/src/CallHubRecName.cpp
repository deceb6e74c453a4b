// The name of a call recording, made from the template "CallRecordingFilenameFormat" with the call's
// direction, parties, call id and start time; and the file-name rules it shares with the voicemail
// attachments.
#include "PBXControl/FileNames.h"

#include <cstdio>

#include "FsmInternal.h"
#include "Gatekeeper/Cdr.h"
#include "velklib/Config.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

using namespace Fsm;

// The scan stops at the terminator, so a NUL passes as allowed here, as do the other control
// characters; MakeFileName drops those with its own test.
bool IsForbiddenFileNameChar(wchar_t c) {
  static const wchar_t forbidden[] = L"*/<>\"/\\[]{}:;|=";
  for (const wchar_t* p = forbidden; *p; ++p)
    if (*p == c) return true;
  return false;
}

// Replaces each occurrence of the placeholder, matching case exactly. An empty placeholder is
// refused because find would report a match at every position and the loop would not end.
void ReplacePlaceholder(std::wstring& text, const std::wstring& placeholder, const std::wstring& value) {
  if (placeholder.empty()) return;
  // The search goes on behind the inserted value, so a value that contains its own placeholder is
  // not expanded again. With "a[x]b" and the value "[x]", the match is at 1 and the next search
  // starts at 4.
  for (size_t at = text.find(placeholder); at != std::wstring::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

// Turns arbitrary text into a file name by leaving out unusable characters, not by substituting
// them: "A/B: C" becomes "AB C". The previous content of name is lost even when the result is
// false.
bool MakeFileName(const std::wstring& text, std::wstring& name) {
  constexpr size_t kMaxBytes = 200;
  name.clear();
  size_t bytes = 0;
  for (wchar_t c : text) {
    if (IsForbiddenFileNameChar(c) || c < 0x20 || c == 0x7F) continue;
    const size_t size = Tools::WideToUtf8(std::wstring_view(&c, 1)).size();
    // The limit counts UTF-8 bytes, not characters, and is tested before the append. At 199 bytes
    // a character of two bytes ends the loop. It is a break, so the name stays a plain beginning
    // of the filtered text and no shorter character from further on slips in.
    if (bytes + size > kMaxBytes) break;
    bytes += size;
    name += c;
  }
  // These two names stand for directories, so they cannot be used for a file.
  return name != L"." && name != L"..";
}

namespace {

// The prefix is compared without regard to case and removed once: "SIP:100" gives "100". Text
// shorter than four characters is fine, since substr just returns what there is.
std::wstring WithoutSip(const std::wstring& address) {
  return Tools::ToLowerW(address.substr(0, 4)) == L"sip:" ? address.substr(4) : address;
}

// Applies when the option is not configured. The "#" separators survive MakeFileName, while
// brackets do not: an unknown placeholder such as "[foo]" ends up as the plain text "foo".
const std::string kDefaultTemplate =
    "[calldirection]#[internaladdress]#[remotename]#[remoteaddress]#[date]#[time]";

}  // namespace

// Returns 0 with the name in out, or 1 with out untouched when the call has no CDR or the text
// gives no usable name. Addresses come in two forms: the canonical one, and the one a participant
// would see.
int SPBXCallHub::CreateCRFilename(std::wstring& out) {
  auto it = FindCDR(false);
  if (it == cdrs.end()) return 1;
  VkGk::SCDR* cdr = *it;
  // The direction follows from the called side: a call that goes to a trunk is outgoing, and
  // everything else counts as incoming.
  const bool outgoing = calledEntityType == VkTCL::EntityTypes::Trunk;
  VkTCL::SResolveAddressParams* p = prevResolveParams ? prevResolveParams : resolveParams;

  wchar_t idText[16];
  // The id is padded to ten digits, so 4711 becomes "0000004711" and names sort by id. swprintf
  // expects the buffer size in characters, hence the division; 16 is enough for a sign, ten digits
  // and the terminator.
  std::swprintf(idText, sizeof idText / sizeof idText[0], L"%010d", static_cast<int>(cdr->GetCallId()));
  std::wstring date, time;
  // Without a start time both texts stay empty, and their placeholders vanish from the name while
  // the separators around them remain.
  if (cdr->HasStartTime()) {
    date = Tools::ToWideString(cdr->GetStartTime().Format("yyyyMMdd"));
    time = Tools::ToWideString(cdr->GetStartTime().Format("hhmmss"));
  }
  std::wstring internal, internalCanonical, remoteCanonical, remoteName;
  if (outgoing) {
    if (resolveParams) {
      internal = resolveParams->GetDialingAddress().GetAddress();
      internalCanonical = resolveParams->GetSrvCallingAddr().GetAddress();
    }
    remoteCanonical = cdr->GetDestNumber(false).empty() ? cdr->GetCalledNumber(false) : cdr->GetDestNumber(false);
    remoteName = cdr->GetDestName();
  } else {
    // The earlier resolution wins over the CDR's destination number. If neither set of resolve
    // parameters exists, the canonical addresses and the remote name stay empty.
    internal = prevResolveParams ? prevResolveParams->GetSrvCalledAddrInt().GetAddress() : cdr->GetDestNumber(false);
    if (p) {
      internalCanonical = p->GetSrvCalledAddr().GetAddress();
      remoteCanonical = p->GetSrvCallingAddr().GetAddress();
      remoteName = p->GetSrvCallingAddr().GetName();
    }
  }
  // The prefix has to go before the conversion below, which is given the bare number. The result
  // is stripped once more afterwards, as it may carry a prefix again.
  internalCanonical = WithoutSip(internalCanonical);
  remoteCanonical = WithoutSip(remoteCanonical);

  std::wstring remote = remoteCanonical;
  if (VkTCL::SGatekeeper* gk = PBXServices().gatekeeper) {
    std::wstring converted;
    // For a call to a group the number is converted for the entity of the calling device. If the
    // conversion fails in either branch, remote keeps the canonical number and the recording still
    // gets its name.
    if (calledGroupId != 0) {
      int type = 0;
      const int id = EntityOf(resolveParams ? resolveParams->GetCallingDevice() : nullptr, type);
      if (gk->ConvertNumberForEntity(converted, remoteCanonical, 2, type, id, GetCallId()) == 0)
        remote = converted;
      else
        VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), "SPBXCallHub::CreateCRFilename",
                 "() Failed to convert remote number from trunk " << N(remoteCanonical));
    } else {
      // With no called entity known, the conversion is done for the client whose script is
      // running.
      const int type = calledEntityId != 0 ? calledEntityType : VkTCL::EntityTypes::Client;
      const int id = calledEntityId != 0 ? calledEntityId : scriptEntityId;
      if (gk->ConvertNumberForEntity(converted, remoteCanonical, outgoing ? 3 : 2, type, id, GetCallId()) == 0)
        remote = converted;
      else
        VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), "SPBXCallHub::CreateCRFilename",
                 "() Failed to convert remote number " << N(remoteCanonical));
    }
  }
  remote = WithoutSip(remote);

  Tools::SConfig config("Options", Tools::SConfig::SourceRegistry);
  // The whole template is put in lower case so that "[CallID]" and "[callid]" both match. Its
  // literal text is lowered too, but the values inserted later keep their case, as in "Out".
  std::wstring text =
      Tools::ToLowerW(Tools::Utf8ToWide(config.GetStringWithDefault("CallRecordingFilenameFormat", kDefaultTemplate)));
  const std::wstring direction = outgoing ? L"Out" : L"In";
  VK_TRACE(Tools::TraceInfo3, TraceModule(), this, GetCallId(), "SPBXCallHub::CreateCRFilename",
           "()\nCall ID:                  " << N(idText) << "\nCall direction:           " << N(direction)
                                            << "\nInternalAddressCanonical: " << N(internalCanonical)
                                            << "\nInternalAddress:          " << N(internal)
                                            << "\nRemoteAddressCanonical:   " << N(remoteCanonical)
                                            << "\nRemoteAddress:            " << N(remote)
                                            << "\nRemoteName:               " << N(remoteName)
                                            << "\nDate:                     " << N(date)
                                            << "\nTime:                     " << N(time));
  // The closing bracket is part of each placeholder, so "[internaladdress]" does not match inside
  // "[internaladdresscanonical]" and the order of these pairs is free. The table points to local
  // strings, which outlive the loop.
  const std::pair<const wchar_t*, const std::wstring*> passes[] = {
      {L"[internaladdresscanonical]", &internalCanonical}, {L"[internaladdress]", &internal},
      {L"[remoteaddresscanonical]", &remoteCanonical},     {L"[remoteaddress]", &remote},
      {L"[remotename]", &remoteName},                      {L"[calldirection]", &direction},
  };
  for (const auto& [placeholder, value] : passes) ReplacePlaceholder(text, placeholder, *value);
  ReplacePlaceholder(text, L"[callid]", idText);
  ReplacePlaceholder(text, L"[date]", date);
  ReplacePlaceholder(text, L"[time]", time);
  std::wstring name;
  // The filter has to run after the replacement, because names and addresses can bring in
  // forbidden characters of their own: "sales/north" is stored as "salesnorth".
  if (!MakeFileName(text, name)) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), "SPBXCallHub::CreateCRFilename",
             "() '" << N(name) << "' names no file");
    return 1;
  }
  out = name;
  VK_TRACE(Tools::TraceInfo3, TraceModule(), this, GetCallId(), "SPBXCallHub::CreateCRFilename",
           "() record into file: " << N(out));
  return 0;
}

}  // namespace PBXCtl
