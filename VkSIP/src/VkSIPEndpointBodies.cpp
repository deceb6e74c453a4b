// What the endpoint puts into the message-summary, dialog-info, resource-list, PIDF, XPIDF and
// multipart/related presence bodies, and what it takes out of received ones. The XML itself is
// written and read by the body classes.
#include <cstdio>
#include <memory>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPResourceUserData.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "sipstack/DialogInfo.h"
#include "sipstack/Helper.h"
#include "sipstack/MessageWaitingContents.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/Pidf.h"
#include "sipstack/ResourceList.h"
#include "sipstack/Rlmi.h"
#include "sipstack/XPidf.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace VkSIP {

// Translates between the numeric user status and the bodies that carry it in SIP messages. The
// Create methods fill a body from a status, an address and ids, with the status tables choosing
// the words. The readers check type, length and parsing before they give a body out. For presence
// lists one builder joins an Rlmi part and a document per user, tied together by Content-ID.
// GetMultipartRelContent follows the same tie back and merges the result into a map of users.
#define BODY_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

using sipstack::Data;

namespace {

const char* const kNoContentLength = "() Could not get content! No SIP ContentLength header or ContentLength: 0!";

// One of the two parts is enough, so an address with just a host counts as usable.
bool HasAor(const sipstack::Uri& uri) { return !uri.host().empty() || !uri.user().empty(); }

// The request's To address; false (address left empty) when it has none or it does not parse.
bool ToAddress(const sipstack::SipMessage& request, sipstack::Uri& uri) {
  try {
    if (!request.exists(sipstack::h_To)) return false;
    // Parsing may happen on this access, which is why it stands within the try.
    uri = request.header(sipstack::h_To).uri();
    return true;
  } catch (const sipstack::ParseException&) {
    return false;
  }
}

// "pres:" + user@host[:port]; false when the address of record is empty or unusable.
bool PresEntity(const sipstack::Uri& uri, sipstack::Uri& entity) {
  if (!HasAor(uri)) return false;
  try {
    // The constructor parses the text and may throw, so entity is changed just when the address is
    // valid.
    entity = sipstack::Uri("pres:" + uri.getAor());
    return true;
  } catch (const sipstack::ParseException&) {
    return false;
  }
}

// An empty address gives an empty string, which CreatePidfContent uses to leave out the contact.
std::string UriText(const sipstack::Uri& uri) {
  std::string out;
  if (!uri.empty()) uri.encode(out);
  return out;
}

// The tag of From, else of To, else empty.
Data DialogTag(const sipstack::SipMessage& message) {
  // An empty result is allowed: the Create methods then generate an id of their own.
  try {
    if (message.exists(sipstack::h_From) && message.header(sipstack::h_From).exists(sipstack::p_tag))
      return message.header(sipstack::h_From).param(sipstack::p_tag);
    if (message.exists(sipstack::h_To) && message.header(sipstack::h_To).exists(sipstack::p_tag))
      return message.header(sipstack::h_To).param(sipstack::p_tag);
  } catch (const sipstack::ParseException&) {
  }
  return Data();
}

// RFC 2392: a Content-ID header is the cid in angle brackets.
std::string_view BareContentId(std::string_view id) {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') return id.substr(1, id.size() - 2);
  return id;
}

}  // namespace

// ---- status tables -----------------------------------------------------------------------------

bool VkSIPEndpoint::PidfBasicForStatus(int status) { return status >= 2 && status <= 5; }

// Names exist here for 0 to 4. Status 5 gives no name although PidfBasicForStatus calls it open,
// so StatusFromPidfTuple reads such a tuple back as 2.
std::string VkSIPEndpoint::PidfUserStatusForStatus(int status) {
  if (status < 0 || status > 4) return std::string();
  return Tools::WideToUtf8(VkTCL::UserStatusName(status));
}

// Several statuses share a word, so the way back loses detail: 4 is written as "inuse" and read by
// StatusFromXPidfStatus as 3, and 0 becomes "closed" and returns as 1.
std::string VkSIPEndpoint::XPidfStatusForStatus(int status) {
  switch (status) {
    case 0: case 1: return "closed";
    case 2: return "open";
    case 3: case 4: case 5: return "inuse";
    default: return std::string();
  }
}

// Groups the statuses exactly as XPidfStatusForStatus does. A change to one table needs the same
// change in the other, or an address would carry two words that contradict each other.
std::string VkSIPEndpoint::XPidfSubstatusForStatus(int status) {
  switch (status) {
    case 0: case 1: return "offline";
    case 2: return "online";
    case 3: case 4: case 5: return "busy";
    default: return std::string();
  }
}

// The user status outranks the basic one. "Alerting" gives 4 whatever basicOpen says, and an
// unknown text gives 0 even with basicOpen set. The basic value decides just when there is no user
// status: open gives 2, closed gives 1. Spelling and case have to match the names exactly.
int VkSIPEndpoint::StatusFromPidfTuple(const Data& userstatus, bool basicOpen, bool hasUserstatus) {
  if (!hasUserstatus) return basicOpen ? 2 : 1;
  if (userstatus == "Logged on") return 2;
  if (userstatus == "Logged off") return 1;
  if (userstatus == "Active") return 3;
  if (userstatus == "Alerting") return 4;
  return 0;
}

int VkSIPEndpoint::StatusFromXPidfStatus(const Data& status) {
  // Case is folded first, so "InUse" and "inuse" both give 3. "inactive" counts as open, and an
  // unknown word gives 0.
  const Data lower = status.lowercase();
  if (lower == "open" || lower == "inactive") return 2;
  if (lower == "inuse") return 3;
  if (lower == "closed") return 1;
  return 0;
}

// ---- readers -----------------------------------------------------------------------------------

namespace {

// The shared steps of every reader: content type, Content-Length, a parsed body of class T.
template <class T>
bool TakeBody(const VkSIPEndpoint* self, const sipstack::SipMessage& message, T& out, bool hasType, const char* name,
              const char* noContent, const char* wrongClass) {
  // The caller has already tested the content type and passes the answer in. A body of another
  // type is normal for a message, so it is traced as information and not as an error.
  if (!hasType) {
    VK_TRACE(Tools::TraceInfo, VkSIPTraceModule(), self, 0, name, noContent);
    return false;
  }
  try {
    // Tested before the body is touched, so a message without a length or with length 0 ends here
    // as having no content.
    if (!message.exists(sipstack::h_ContentLength) || message.header(sipstack::h_ContentLength).value() == 0) {
      VK_TRACE(Tools::TraceInfo, VkSIPTraceModule(), self, 0, name, kNoContentLength);
      return false;
    }
    sipstack::Contents* contents = message.getContents();
    if (contents == nullptr) {
      VK_TRACE(Tools::TraceError, VkSIPTraceModule(), self, 0, name, "() Could not get contents body!");
      return false;
    }
    // The content type in the header does not prove which class the stack built, so the cast is
    // checked.
    auto* typed = dynamic_cast<T*>(contents);
    if (typed == nullptr) {
      VK_TRACE(Tools::TraceError, VkSIPTraceModule(), self, 0, name, wrongClass);
      return false;
    }
    // Forces the parse inside this try. Otherwise a malformed body could throw later, when the
    // caller first reads a field.
    typed->checkParsed();
    // The copy comes last, so out keeps its old value on every failure, and afterwards the caller
    // does not depend on the message's own body.
    out = *typed;
    return true;
  } catch (const sipstack::ParseException& e) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), self, 0, name, "() Body does not parse: " << e.getMessage());
    return false;
  }
}

}  // namespace

// Like the four readers below, this one just supplies the type test and the trace texts; the steps
// and their order are those of TakeBody.
bool VkSIPEndpoint::GetMWIContent(const sipstack::SipMessage& message, sipstack::MessageWaitingContents& body) {
  return TakeBody(this, message, body, HasMWIContent(message), "VkSIPEndpoint::GetMWIContent",
                  "() No MWI content available!", "() Could not get MWI contents!");
}

bool VkSIPEndpoint::GetDialogContent(const sipstack::SipMessage& message, sipstack::DialogInfo& body) {
  return TakeBody(this, message, body, HasDialogContent(message), "VkSIPEndpoint::GetDialogContent",
                  "() No Dialog content available!", "() Could not get Dialog contents!");
}

bool VkSIPEndpoint::GetResourceListContent(const sipstack::SipMessage& message, sipstack::ResourceList& body) {
  return TakeBody(this, message, body, HasResourceListContent(message), "VkSIPEndpoint::GetResourceListContent",
                  "() No ResourceList content available!", "() Could not get ResourceList contents!");
}

bool VkSIPEndpoint::GetPidfContent(const sipstack::SipMessage& message, sipstack::Pidf& body) {
  return TakeBody(this, message, body, HasPidfContent(message), "VkSIPEndpoint::GetPidfContent",
                  "() No PIDF content available!", "() Could not get PIDF contents!");
}

bool VkSIPEndpoint::GetXPidfContent(const sipstack::SipMessage& message, sipstack::XPidf& body) {
  return TakeBody(this, message, body, HasXPidfContent(message), "VkSIPEndpoint::GetXPidfContent",
                  "() No XPIDF content available!", "() Could not get XPIDF contents!");
}

// ---- message summary ---------------------------------------------------------------------------

bool VkSIPEndpoint::SetMWIContent(unsigned newMessages, const sipstack::Uri& account,
                                  sipstack::MessageWaitingContents& body) {
  body.account() = account;
  // With 0 the body merely says that nothing is waiting and no voice counts are set. With 3 the
  // voice line gets 3 new and 3 old, which PrintMWIHeader shows as "voice: 3/3".
  if (newMessages > 0) {
    body.hasMessages() = true;
    // Voicemail does not track read messages apart: the count is given as new and old.
    auto& voice = body.header(sipstack::MessageWaitingContents::Voice);
    voice.newCount = newMessages;
    voice.oldCount = newMessages;
    voice.hasUrgent = false;
  } else {
    body.hasMessages() = false;
  }
  PrintMWIContent(body);
  return true;
}

void VkSIPEndpoint::PrintMWIHeader(const std::string& className, unsigned newCount, unsigned oldCount, bool hasUrgent,
                                   unsigned urgentNew, unsigned urgentOld) {
  static const char* const name = "VkSIPEndpoint::PrintMWIHeader";
  // The conditional yields a temporary string, and binding it to a const reference keeps it alive
  // to the end of the method.
  const std::string& label = className.empty() ? std::string("unknown") : className;
  if (hasUrgent)
    BODY_TRACE(Tools::TraceInfo2, name,
               "() " << label << ": " << newCount << "/" << oldCount << " (" << urgentNew << "/" << urgentOld << ")");
  else
    BODY_TRACE(Tools::TraceInfo2, name, "() " << label << ": " << newCount << "/" << oldCount);
}

void VkSIPEndpoint::PrintMWIContent(const sipstack::MessageWaitingContents& body) {
  static const char* const name = "VkSIPEndpoint::PrintMWIContent";
  // Saves the walk over the headers and the building of the address text when the level is off.
  // The other print methods below start the same way.
  if (!Tools::TraceTest(Tools::TraceInfo2, VkSIPTraceModule())) return;
  if (body.account().empty())
    BODY_TRACE(Tools::TraceInfo2, name,
               "() Messages-Waiting: " << (body.hasMessages() ? "yes" : "no") << ", no Message-Account specified");
  else
    BODY_TRACE(Tools::TraceInfo2, name,
               "() Messages-Waiting: " << (body.hasMessages() ? "yes" : "no") << ", Message-Account: '"
                                       << UriText(body.account()) << "'");
  // Indexed by the HeaderType value, so the order has to follow that enum and the table needs at
  // least MAX_HEADER entries.
  static const char* const classes[] = {"voice", "fax", "pager", "multimedia", "text", "none"};
  for (int i = 0; i < sipstack::MessageWaitingContents::MAX_HEADER; ++i) {
    auto type = sipstack::MessageWaitingContents::HeaderType(i);
    // Classes that the body does not carry are skipped before header is called for them.
    if (!body.exists(type)) continue;
    const auto& h = body.header(type);
    PrintMWIHeader(classes[i], h.newCount, h.oldCount, h.hasUrgent, h.urgentNewCount, h.urgentOldCount);
  }
}

// ---- dialog info -------------------------------------------------------------------------------

bool VkSIPEndpoint::CreateDialogContent(sipstack::DialogInfo& body, const sipstack::Uri& entity, const Data& dialogId,
                                        const VkTCL::SUserStatusPair& status, VkTCL::SDevice* device,
                                        uint32_t version) {
  static const char* const name = "VkSIPEndpoint::CreateDialogContent";
  body.version() = Data(version);
  // The document is meant as the complete picture, so an empty dialog list tells the receiver that
  // the user has no dialog.
  body.state() = "full";
  // A missing address is traced but does not stop the body; the state still goes out without an
  // entity.
  if (HasAor(entity))
    body.entity() = entity;
  else
    BODY_TRACE(Tools::TraceWarning, name, "() No uri found - leave Dialog-Info entity field empty!");

  sipstack::DialogInfo::Dialog dialog;
  // A dialog needs an id, so one is generated when the caller has none. Such an id differs from
  // one body to the next.
  dialog.id = dialogId.empty() ? sipstack::Helper::computeTag(4) : dialogId;
  // Active and SpeakingInternally become "confirmed" and Alerting becomes "early". Other statuses
  // leave the state empty, and the dialog is then dropped below.
  switch (status.second) {
    case VkTCL::UserStatus::Active:
    case VkTCL::UserStatus::SpeakingInternally: dialog.state = "confirmed"; break;
    case VkTCL::UserStatus::Alerting: dialog.state = "early"; break;
    default: break;
  }
  if (!dialog.state.empty()) body.dialogs().push_back(dialog);
  BODY_TRACE(Tools::TraceInfo2, name, "() device=" << static_cast<const void*>(device) << " user=" << status.first);
  PrintDialogContent(body);
  return true;
}

bool VkSIPEndpoint::CreateDialogContent(sipstack::DialogInfo& body, const sipstack::SipMessage& subscribe,
                                        const VkTCL::SUserStatusPair& status, VkTCL::SDevice* device,
                                        uint32_t version) {
  sipstack::Uri entity;
  // On failure entity stays empty and the body is built all the same, with the warning of the
  // other overload following this one.
  if (!ToAddress(subscribe, entity))
    BODY_TRACE(Tools::TraceWarning, "VkSIPEndpoint::CreateDialogContent", "() No To header found in SIP message!");
  // The tag of the SUBSCRIBE serves as dialog id, so bodies built for the same SUBSCRIBE repeat
  // the same id as long as it carries a tag.
  return CreateDialogContent(body, entity, DialogTag(subscribe), status, device, version);
}

void VkSIPEndpoint::PrintDialogContent(const sipstack::DialogInfo& body) {
  static const char* const name = "VkSIPEndpoint::PrintDialogContent";
  if (!Tools::TraceTest(Tools::TraceInfo2, VkSIPTraceModule())) return;
  BODY_TRACE(Tools::TraceInfo2, name,
             "() version=" << body.version() << " state=" << body.state() << " entity='" << UriText(body.entity())
                           << "' number of dialogs: " << body.numDialogs());
  for (const auto& d : body.dialogs()) BODY_TRACE(Tools::TraceInfo2, name, "() " << d);
}

// ---- resource list -----------------------------------------------------------------------------

bool VkSIPEndpoint::CreateResourceListCont(sipstack::ResourceList& body,
                                           const std::vector<std::pair<std::wstring, uint32_t>>& users) {
  static const char* const name = "VkSIPEndpoint::CreateResourceListCont";
  for (const auto& [aor, userId] : users) {
    const size_t at = aor.find(L'@');
    // Exactly one '@' is required: "alice" and "a@b@c" are refused. Entries of the users before
    // the bad one are already in body by then, so the caller has to discard the body on false.
    if (at == std::wstring::npos || aor.find(L'@', at + 1) != std::wstring::npos) {
      BODY_TRACE(Tools::TraceError, name, "() Could not parse resource user URI '" << Tools::WideToUtf8(aor) << "'");
      return false;
    }
    sipstack::ResourceList::Entry entry;
    entry.uri.scheme() = "sip";
    entry.uri.user() = ConvWideToEscStr(aor.substr(0, at), 1);
    entry.uri.host() = ConvWideToEscStr(aor.substr(at + 1), 0);
    entry.userid = Data(userId);
    body.entries().push_back(std::move(entry));
  }
  PrintResourceListCont(body);
  return true;
}

void VkSIPEndpoint::PrintResourceListCont(const sipstack::ResourceList& body) {
  static const char* const name = "VkSIPEndpoint::PrintResourceListCont";
  if (!Tools::TraceTest(Tools::TraceInfo2, VkSIPTraceModule())) return;
  BODY_TRACE(Tools::TraceInfo2, name, "() Number of URIs: " << body.numEntries());
  for (const auto& e : body.entries())
    BODY_TRACE(Tools::TraceInfo2, name, "() uri=" << UriText(e.uri) << " userid=" << e.userid);
}

// ---- PIDF and XPIDF ----------------------------------------------------------------------------

bool VkSIPEndpoint::CreatePidfContent(sipstack::Pidf& body, const sipstack::Uri& uri, const Data& tupleId,
                                      const VkTCL::SUserStatusPair& status) {
  sipstack::Uri entity;
  // Remembered because the contact further down also depends on it. The entity uses the "pres"
  // scheme, while the contact keeps the scheme of uri.
  const bool hasEntity = PresEntity(uri, entity);
  if (hasEntity)
    body.entity() = entity;
  else
    BODY_TRACE(Tools::TraceWarning, "VkSIPEndpoint::CreatePidfContent", "() No uri found - leave PIDF entity field empty!");

  sipstack::Pidf::Tuple tuple;
  tuple.id = tupleId.empty() ? sipstack::Helper::getRandomHex(4) : tupleId;
  // Both fields come from the same status: 3 gives open together with the name for 3, and 1 gives
  // closed together with the name for 1.
  tuple.status = PidfBasicForStatus(status.second);
  tuple.userstatus = PidfUserStatusForStatus(status.second);
  char id[16];
  // Written as a signed number, which undoes the conversion to uint32_t in BuildMultiRel: a user
  // id of -5 travels in the pair as 4294967291 and comes out as "-5". The longest text,
  // "-2147483648", needs 12 bytes with its terminator, so 16 are enough.
  std::snprintf(id, sizeof id, "%d", int32_t(status.first));
  tuple.userid = id;
  const std::string contact = UriText(uri);
  // A contact needs both a printable address and a valid entity. An address with neither user nor
  // host may still print its scheme, and hasEntity keeps that out of the tuple.
  if (!contact.empty() && hasEntity) {
    tuple.contact = contact;
    tuple.contactPriority = 0.5f;
  }
  tuple.timestamp = Tools::STime().Format("yyyy-MM-ddThh:mm:ssZ", 0);
  body.tuples().push_back(std::move(tuple));
  PrintPidfContent(body);
  return true;
}

bool VkSIPEndpoint::CreatePidfContent(sipstack::Pidf& body, const sipstack::SipMessage& request,
                                      const VkTCL::SUserStatusPair& status) {
  sipstack::Uri uri;
  // Without a usable To address the tuple is still written, just without entity and contact.
  if (!ToAddress(request, uri))
    BODY_TRACE(Tools::TraceWarning, "VkSIPEndpoint::CreatePidfContent", "() No To header found in SIP message!");
  return CreatePidfContent(body, uri, DialogTag(request), status);
}

bool VkSIPEndpoint::CreateXPidfContent(sipstack::XPidf& body, const sipstack::Uri& uri, const Data& atomId,
                                       const VkTCL::SUserStatusPair& status) {
  // The address goes in with its own scheme, whereas the PIDF entity is rewritten to "pres".
  if (HasAor(uri))
    body.presentity() = uri;
  else
    BODY_TRACE(Tools::TraceWarning, "VkSIPEndpoint::CreateXPidfContent",
               "() No uri found - leave XPIDF presentity field empty!");
  sipstack::XPidf::Atom atom;
  atom.id = atomId.empty() ? sipstack::Helper::getRandomHex(4) : atomId;
  sipstack::XPidf::Address address;
  // Set even when uri is empty, because the status words belong to the address: without an address
  // the atom would carry no status at all.
  address.uri = uri;
  address.priority = 0.5f;
  // For status 4 this gives "inuse" with substatus "busy". A status outside 0 to 5 leaves both
  // empty.
  address.status = XPidfStatusForStatus(status.second);
  address.substatus = XPidfSubstatusForStatus(status.second);
  atom.addresses.push_back(std::move(address));
  body.atoms().push_back(std::move(atom));
  PrintXPidfContent(body);
  return true;
}

bool VkSIPEndpoint::CreateXPidfContent(sipstack::XPidf& body, const sipstack::SipMessage& request,
                                       const VkTCL::SUserStatusPair& status) {
  sipstack::Uri uri;
  if (!ToAddress(request, uri))
    BODY_TRACE(Tools::TraceWarning, "VkSIPEndpoint::CreateXPidfContent", "() No To header found in SIP message!");
  return CreateXPidfContent(body, uri, DialogTag(request), status);
}

void VkSIPEndpoint::PrintPidfContent(const sipstack::Pidf& body) {
  static const char* const name = "VkSIPEndpoint::PrintPidfContent";
  if (!Tools::TraceTest(Tools::TraceInfo2, VkSIPTraceModule())) return;
  BODY_TRACE(Tools::TraceInfo2, name,
             "() PIDF entity: '" << UriText(body.entity()) << "', number of tuples: " << body.numTuples());
  for (const auto& t : body.tuples()) BODY_TRACE(Tools::TraceInfo2, name, "() " << t);
}

void VkSIPEndpoint::PrintXPidfContent(const sipstack::XPidf& body) {
  static const char* const name = "VkSIPEndpoint::PrintXPidfContent";
  if (!Tools::TraceTest(Tools::TraceInfo2, VkSIPTraceModule())) return;
  BODY_TRACE(Tools::TraceInfo2, name,
             "() XPIDF presentity: '" << UriText(body.presentity()) << "', number of atoms: " << body.numAtoms());
  for (const auto& atom : body.atoms()) {
    BODY_TRACE(Tools::TraceInfo2, name, "() Atom id=" << atom.id << ", addresses=" << atom.addresses.size());
    // An atom can hold several addresses, so they are traced one by one. CreateXPidfContent writes
    // one per atom, but received bodies may have more.
    for (const auto& a : atom.addresses)
      BODY_TRACE(Tools::TraceInfo2, name,
                 "() address=" << UriText(a.uri) << " status=" << a.status << " substatus=" << a.substatus);
  }
}

// ---- multipart/related presence lists ----------------------------------------------------------

namespace {

// Chooses the document class and the wording of the traces in BuildMultiRel; the rest of the build
// is shared.
enum class PresenceFormat { Pidf, XPidf };

// The part headers every part carries; the presence parts also name their Content-ID.
void MarkPart(sipstack::Contents& part, const Data& cid) {
  part.header(sipstack::h_ContentTransferEncoding) = sipstack::StringCategory("binary");
  if (!cid.empty()) part.header(sipstack::h_ContentID) = sipstack::Token(std::string("<").append(BareContentId(cid)).append(">"));
}

}  // namespace

// One builder for both formats and both forms: the map form refuses an empty map, the single form
// a user without user id.
static bool BuildMultiRel(VkSIPEndpoint& ep, sipstack::MultipartRelatedContents& body, const ResourceUserDataMap* map,
                          const ResourceUserData* single, const sipstack::Uri& listUri, uint32_t version,
                          bool fullState, PresenceFormat format) {
  const bool pidfFormat = format == PresenceFormat::Pidf;
  const char* const name = pidfFormat ? "VkSIPEndpoint::CreatePidfMultiRelCont" : "VkSIPEndpoint::CreateXPidfMultRelCont";
  const unsigned module = VkSIPTraceModule();
  VK_TRACE(Tools::TraceInfo2, module, &ep, 0, name,
           "() Create " << (fullState ? "full" : "partial") << " state " << (pidfFormat ? "PIDF" : "XPIDF")
                        << " multipart related content");
  // Holds pointers to the caller's data and no copies, so neither map nor single may change before
  // the method returns. Exactly one of the two must be given: with map null, single is used
  // without a test.
  std::vector<const ResourceUserData*> users;
  if (map) {
    if (map->empty()) {
      VK_TRACE(Tools::TraceError, module, &ep, 0, name, "() Resource user data hash map is empty!");
      return false;
    }
    VK_TRACE(Tools::TraceInfo2, module, &ep, 0, name,
             "() Number of " << (pidfFormat ? "Pidf" : "XPidf") << " content elements: " << map->size());
    for (const auto& entry : *map) users.push_back(&entry.second);
  } else {
    // 0 stands for no user id, which would leave the receiver unable to assign the status. Just
    // the single form checks this; map entries are taken as they are.
    if (single->UserId == 0) {
      VK_TRACE(Tools::TraceError, module, &ep, 0, name, "() Resource user data has invalid Tarvo resource user ID (0)!");
      return false;
    }
    users.push_back(single);
  }

  auto rlmi = std::make_unique<sipstack::Rlmi>();
  // A list without an address still goes out, with the uri field of the Rlmi left empty.
  if (HasAor(listUri))
    rlmi->uri() = listUri;
  else
    VK_TRACE(Tools::TraceWarning, module, &ep, 0, name, "() No list uri found - leave Rlmi uri field empty!");
  rlmi->version() = Data(version);
  rlmi->fullState() = fullState ? "true" : "false";
  // The empty cid leaves the Rlmi part without a Content-ID, since no resource refers to it.
  MarkPart(*rlmi, Data());

  // The parts are gathered here first and body is filled at the end, so the refusals above leave
  // body untouched.
  std::vector<std::unique_ptr<sipstack::Contents>> documents;
  documents.reserve(users.size());
  for (const ResourceUserData* user : users) {
    // The resource entry and the document made below share the cid of this user, and that is the
    // receiver's one way to bring the two together.
    rlmi->resources().push_back(user->Resource);
    const VkTCL::SUserStatusPair status(uint32_t(user->UserId), user->Status);
    std::unique_ptr<sipstack::Contents> document;
    if (pidfFormat) {
      auto pidf = std::make_unique<sipstack::Pidf>();
      // The result can be ignored because this overload returns true on all its paths. The empty
      // tuple id makes it generate one.
      ep.CreatePidfContent(*pidf, user->Resource.uri, Data(), status);
      document = std::move(pidf);
    } else {
      auto xpidf = std::make_unique<sipstack::XPidf>();
      ep.CreateXPidfContent(*xpidf, user->Resource.uri, Data(), status);
      document = std::move(xpidf);
    }
    // Has to use the same cid as the resource pushed above. GetMultipartRelContent skips a
    // resource whose cid is empty or matches no document.
    MarkPart(*document, user->Resource.instance.cid);
    documents.push_back(std::move(document));
  }
  auto& parts = body.parts();
  // The Rlmi part goes first, because in multipart/related the first part is the root unless the
  // type names another. The documents follow in the order of the resources.
  parts.push_back(std::move(rlmi));
  for (auto& d : documents) parts.push_back(std::move(d));
  return true;
}

bool VkSIPEndpoint::CreatePidfMultiRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserDataMap& users,
                                           const sipstack::Uri& listUri, uint32_t version, bool fullState) {
  // Passing the map and a null single selects the form that refuses an empty map; the overload
  // below does the reverse and so gets the user id test.
  return BuildMultiRel(*this, body, &users, nullptr, listUri, version, fullState, PresenceFormat::Pidf);
}

bool VkSIPEndpoint::CreatePidfMultiRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserData& user,
                                           const sipstack::Uri& listUri, uint32_t version, bool fullState) {
  return BuildMultiRel(*this, body, nullptr, &user, listUri, version, fullState, PresenceFormat::Pidf);
}

bool VkSIPEndpoint::CreateXPidfMultRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserDataMap& users,
                                           const sipstack::Uri& listUri, uint32_t version, bool fullState) {
  return BuildMultiRel(*this, body, &users, nullptr, listUri, version, fullState, PresenceFormat::XPidf);
}

bool VkSIPEndpoint::CreateXPidfMultRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserData& user,
                                           const sipstack::Uri& listUri, uint32_t version, bool fullState) {
  return BuildMultiRel(*this, body, nullptr, &user, listUri, version, fullState, PresenceFormat::XPidf);
}

// Merges the received presence into users and does not clear it first, so users the message does
// not mention keep their entry. An unusable body gives false and leaves the map as it was.
bool VkSIPEndpoint::GetMultipartRelContent(const sipstack::SipMessage& message, ResourceUserDataMap& users) {
  static const char* const name = "VkSIPEndpoint::GetMultipartRelContent";
  if (!HasMultipartRelatedContent(message)) {
    BODY_TRACE(Tools::TraceInfo, name, "() No MultipartRelated content available!");
    return false;
  }
  // Declared outside the try because the parts are read after it. It points into the message's
  // body, as do the part pointers collected below, so none of them may be kept beyond this call.
  const sipstack::MultipartRelatedContents* related = nullptr;
  try {
    if (!message.exists(sipstack::h_ContentLength) || message.header(sipstack::h_ContentLength).value() == 0) {
      BODY_TRACE(Tools::TraceInfo, name, kNoContentLength);
      return false;
    }
    sipstack::Contents* contents = message.getContents();
    if (contents == nullptr) {
      BODY_TRACE(Tools::TraceError, name, "() Could not get contents body!");
      return false;
    }
    related = dynamic_cast<const sipstack::MultipartRelatedContents*>(contents);
    if (related == nullptr) {
      BODY_TRACE(Tools::TraceError, name, "() Could not get MultipartRelated contents!");
      return false;
    }
    related->checkParsed();  // the parts parse with it
  } catch (const sipstack::ParseException& e) {
    BODY_TRACE(Tools::TraceError, name, "() Body does not parse: " << e.getMessage());
    return false;
  }

  const sipstack::Rlmi* rlmi = nullptr;
  std::vector<const sipstack::Pidf*> pidfs;
  std::vector<const sipstack::XPidf*> xpidfs;
  // Sorts the parts by class first, so the Rlmi part may stand anywhere among them and the
  // documents need not follow the order of the resources.
  for (const auto& part : related->parts()) {
    if (auto* r = dynamic_cast<const sipstack::Rlmi*>(part.get())) {
      // With two lists it would be unclear which one names the documents, so the whole body is
      // refused before users is touched.
      if (rlmi) {
        BODY_TRACE(Tools::TraceError, name, "() Only one Rlmi content part allowed!");
        return false;
      }
      rlmi = r;
    } else if (auto* p = dynamic_cast<const sipstack::Pidf*>(part.get())) {
      pidfs.push_back(p);
    } else if (auto* x = dynamic_cast<const sipstack::XPidf*>(part.get())) {
      xpidfs.push_back(x);
    } else {
      BODY_TRACE(Tools::TraceWarning, name,
                 "() Unknown type of content within multipart related content! Ignore this content part");
    }
  }
  // An Rlmi part without resources names no user, so it is treated like a missing one.
  if (rlmi == nullptr || rlmi->numResources() == 0) {
    BODY_TRACE(Tools::TraceError, name, "() No Rlmi content detected!");
    return false;
  }

  // A part without a Content-ID gives an empty view. That matches no resource, because resources
  // with an empty cid are skipped in the searches below.
  auto cidOf = [](const sipstack::Contents& part) -> std::string_view {
    return part.exists(sipstack::h_ContentID) ? BareContentId(part.header(sipstack::h_ContentID).value())
                                              : std::string_view();
  };
  for (const sipstack::Rlmi::Resource& resource : rlmi->resources()) {
    const std::wstring userId = resource.uri.user().empty() ? std::wstring() : ConvEscToWideStr(resource.uri.user());
    if (userId.empty()) {
      BODY_TRACE(Tools::TraceWarning, name,
                 "() User ID from Rlmi resource element (uri='"
                     << UriText(resource.uri)
                     << "') is empty or could not be converted! Ignore corresponding content part");
      continue;
    }
    // Brackets are stripped here and in cidOf, so "<a1>" in one place matches "a1" in the other.
    const std::string_view cid = BareContentId(resource.instance.cid);
    ResourceUserData data;
    data.Resource = resource;
    bool found = false;
    // PIDF documents are searched first and XPIDF ones just when none of them matched, so a PIDF
    // part wins when both carry the same cid. The first match ends the search.
    for (const sipstack::Pidf* pidf : pidfs) {
      if (cid.empty() || cidOf(*pidf) != cid) continue;
      found = true;
      if (pidf->numTuples() > 1)
        BODY_TRACE(Tools::TraceWarning, name, "() Number of Pidf tuples is greater one, taking the first!");
      // A matching document without tuples still counts as found, and data then keeps the status a
      // new ResourceUserData starts with.
      if (pidf->numTuples() > 0) {
        const auto& t = pidf->tuples().front();
        // An empty user status is passed as missing, so the basic value decides: "Active" gives 3,
        // while an open tuple without a user status gives 2.
        data.Status = StatusFromPidfTuple(t.userstatus, t.status, !t.userstatus.empty());
        if (!t.userid.empty()) data.UserId = t.userid.convertInt();
      }
      break;
    }
    if (!found) {
      for (const sipstack::XPidf* xpidf : xpidfs) {
        if (cid.empty() || cidOf(*xpidf) != cid) continue;
        found = true;
        if (xpidf->numAtoms() > 1)
          BODY_TRACE(Tools::TraceWarning, name, "() Number of XPidf atoms is greater one, taking the first!");
        if (xpidf->numAtoms() > 0) {
          const auto& atom = xpidf->atoms().front();
          if (atom.addresses.size() > 1)
            BODY_TRACE(Tools::TraceWarning, name,
                       "() Number of addresses of this XPidf atom is greater one, taking the first!");
          // An XPIDF document sets just the status here. The user id stays as it was initialised,
          // and an entry already in users keeps its own.
          if (!atom.addresses.empty()) data.Status = StatusFromXPidfStatus(atom.addresses.front().status);
        }
        break;
      }
    }
    // A resource without its document says nothing about the user, so an entry from an earlier
    // message stays as it is.
    if (!found) {
      BODY_TRACE(Tools::TraceWarning, name,
                 "() No content part is matching Rlmi content ID " << resource.instance.cid
                                                                   << "! Continue with next Rlmi resource element");
      continue;
    }
    // For a known user the stored Resource is kept, even if the new list describes it differently;
    // just the status and a non-zero user id are taken over.
    if (ResourceUserData* existing = users.find(userId)) {
      // A document without a user id keeps the one known for that user.
      if (data.UserId != 0) existing->UserId = data.UserId;
      existing->Status = data.Status;
      BODY_TRACE(Tools::TraceInfo2, name,
                 "() User ID '" << Tools::WideToUtf8(userId)
                                << "' already in resource user hash map - update only user status");
    } else {
      users.insert(userId, data);
    }
  }
  // Reached even when the loop skipped all resources, so true tells that the body was well formed
  // and not that users has changed.
  return true;
}

}  // namespace VkSIP
