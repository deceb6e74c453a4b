/*
 * Replaces one IP address by another throughout a SIP message, so that a server behind address
 * translation shows its public address outside and sees its local one inside. The direction given
 * at construction decides which of the two configured addresses is searched for and which is put
 * in. Both setters must have supplied an address before decorateMessage changes anything. It then
 * works in three stages: the standard address headers, two extension header fields, and the SDP
 * body if there is one. Edits are made in place, so a later stage that fails leaves the earlier
 * edits standing.
 */
#include "VkSIP/VkSIPMessageDecorator.h"

#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/Contents.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "velklib/Address.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

namespace {

#define DEC_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

// The dotted address of a text "a.b.c.d[:port]".
Tools::SInAddr ReadAddress(const std::wstring& text) {
  // The port, if there is one, is dropped: "a.b.c.d:5060" gives a.b.c.d. The result can then be
  // compared with a URI host, which carries no port.
  Tools::SIpAddress address(0u, 0);
  address.FromString(Tools::ToNarrowString(text));
  return address.GetAddress();
}

}  // namespace

VkSIPMessageDecorator::VkSIPMessageDecorator(bool inbound) : inbound(inbound) {
  DEC_TRACE(Tools::TraceInfo, "VkSIPMessageDecorator::VkSIPMessageDecorator",
            "() Initialize " << Direction() << " VkSIPMessageDecorator");
}

VkSIPMessageDecorator::~VkSIPMessageDecorator() {
  DEC_TRACE(Tools::TraceInfo, "VkSIPMessageDecorator::~VkSIPMessageDecorator", "()");
}

// The address is kept as text and parsed again for each decorated message, so a new value applies
// from the next message on.
void VkSIPMessageDecorator::SetLocalServerIPAddr(const std::wstring& address) {
  localAddress = address;
  DEC_TRACE(Tools::TraceInfo, "VkSIPMessageDecorator::SetLocalServerIPAddr",
            "() Set local server IP address to '" << Tools::ToNarrowString(address) << "' (" << Direction() << ")");
}

void VkSIPMessageDecorator::SetPublServerIPAddr(const std::wstring& address) {
  publicAddress = address;
  DEC_TRACE(Tools::TraceInfo, "VkSIPMessageDecorator::SetPublServerIPAddr",
            "() Set public server IP address to '" << Tools::ToNarrowString(address) << "' (" << Direction() << ")");
}

void VkSIPMessageDecorator::decorateMessage(sipstack::SipMessage& message, const sipstack::Tuple&,
                                            const sipstack::Tuple&) {
  static constexpr const char* kName = "VkSIPMessageDecorator::decorateMessage";
  // Both early returns leave the message untouched. A missing local address is traced as a
  // warning, while a missing public one is a normal setup without translation.
  if (localAddress.empty()) {
    DEC_TRACE(Tools::TraceWarning, kName, "() Local server IP address is empty -> cannot decorate message");
    return;
  }
  if (publicAddress.empty()) {
    DEC_TRACE(Tools::TraceInfo, kName, "() Public server IP address is empty -> no need to decorate message");
    return;
  }
  DEC_TRACE(Tools::TraceInfo, kName,
            "(local IP: " << Tools::ToNarrowString(localAddress) << ", public IP: "
                          << Tools::ToNarrowString(publicAddress) << ")");
  const Tools::SInAddr local = ReadAddress(localAddress);
  const Tools::SInAddr publ = ReadAddress(publicAddress);
  // With local address L and public address P, an inbound message has P replaced by L, and an
  // outbound one has L replaced by P.
  const Tools::SInAddr from = inbound ? publ : local;
  const Tools::SInAddr to = inbound ? local : publ;
  const std::string f = from.AsString();
  const std::string t = to.AsString();
  DEC_TRACE(Tools::TraceInfo, kName,
            (inbound ? "() Inbound message decoration: '" : "() Outbound message decoration: '")
                << f << "' -> '" << t << "'");

  // Takes the host by reference, so the assignment edits the message itself. The comparison is on
  // text: a host name, or an address that is not our own, stays as it is, and so does the port,
  // which is not part of the host.
  auto host = [&](sipstack::Data& h, const char* what) {
    if (h != f) return;
    DEC_TRACE(Tools::TraceInfo3, kName, what << h << "' to '" << t << "'");
    h = t;
  };
  try {
    // Only a request has a request line; a response starts with a status line, so it must not be
    // asked for one.
    if (message.isRequest()) host(message.header(sipstack::h_RequestLine).uri().host(), "() Change Request line uri host from '");
    if (message.exists(sipstack::h_Vias))
      for (auto& via : message.header(sipstack::h_Vias)) host(via.sentHost(), "() Change Via host from '");
    if (message.exists(sipstack::h_Contacts))
      for (auto& c : message.header(sipstack::h_Contacts)) host(c.uri().host(), "() Change Contact uri host from '");
    if (message.exists(sipstack::h_From)) host(message.header(sipstack::h_From).uri().host(), "() Change From uri host from '");
    if (message.exists(sipstack::h_To)) host(message.header(sipstack::h_To).uri().host(), "() Change To uri host from '");
    if (message.exists(sipstack::h_ReferTo))
      host(message.header(sipstack::h_ReferTo).uri().host(), "() Change Refer-To uri host from '");
    if (message.exists(sipstack::h_ReferredBy))
      host(message.header(sipstack::h_ReferredBy).uri().host(), "() Change Referred-By uri host from '");
    if (message.exists(sipstack::h_Routes))
      for (auto& r : message.header(sipstack::h_Routes)) host(r.uri().host(), "() Change Route uri host from '");
    if (message.exists(sipstack::h_RecordRoutes))
      for (auto& r : message.header(sipstack::h_RecordRoutes)) host(r.uri().host(), "() Change Record-Route uri host from '");
    if (message.exists(sipstack::h_PPreferredIdentities))
      for (auto& r : message.header(sipstack::h_PPreferredIdentities))
        host(r.uri().host(), "() Change P-Preferred-Identity uri host from '");
    if (message.exists(sipstack::h_PAssertedIdentities))
      for (auto& r : message.header(sipstack::h_PAssertedIdentities))
        host(r.uri().host(), "() Change P-Asserted-Identity uri host from '");
  } catch (const sipstack::BaseException& e) {
    // An address header that cannot be read stays as it came; the rest is still rewritten.
    DEC_TRACE(Tools::TraceError, kName, "() Unreadable address header left unchanged: " << e.what());
  }

  VkSIPExtHeader ext(message);
  // These fields are compared as parsed addresses, not as text. Only the address part is exchanged
  // before the whole value is written back, and a field the message lacks is not added.
  for (const char* name : {ExtHeader::DestIP, ExtHeader::OrigIP}) {
    VkSIPExtHeader::VkSIPExtHeaderField field = ext.GetExtHeaderField(name);
    if (!field.Exists()) continue;
    Tools::SIpAddress address(0u, 0);
    address.FromString(field.GetValue());
    if (address.GetRawAddress() != from.Get()) continue;
    DEC_TRACE(Tools::TraceInfo3, kName,
              "() Change " << name << " from '" << address.AddressAsString() << "' to '" << t << "'");
    address.SetAddress(to);
    field.SetValue(address.AsString());
  }

  if (!message.exists(sipstack::h_ContentType)) return;
  sipstack::Mime& type = message.header(sipstack::h_ContentType);
  // The lower-case spelling is stored back into the header, so "Application/SDP" passes both tests
  // and also leaves here as "application/sdp". A body of another type, multipart included, ends
  // the work at this point.
  type.type() = type.type().lowercase();
  if (type.type() != "application") return;
  type.subType() = type.subType().lowercase();
  if (type.subType() != "sdp") return;

  sipstack::Contents* contents = nullptr;
  try {
    // A body that cannot be parsed is treated like a missing one: it is traced and left alone,
    // while the header changes made above remain.
    contents = message.getContents();
  } catch (const sipstack::BaseException&) {
    contents = nullptr;
  }
  if (!contents) {
    DEC_TRACE(Tools::TraceError, kName, "() Could not get contents body!");
    return;
  }
  auto* sdp = dynamic_cast<sipstack::SdpContents*>(contents);
  if (!sdp) {
    DEC_TRACE(Tools::TraceError, kName, "() Could not get SDP contents!");
    return;
  }
  try {
    sipstack::SdpContents::Session& session = sdp->session();
    // The IsSet test keeps an unset address from matching, even if the address searched for were
    // unset too. Empty text is turned away before parsing.
    auto matches = [&](const sipstack::Data& address) {
      if (address.empty()) return false;
      Tools::SInAddr a;
      a.FromString(address, true);
      return a == from && a.IsSet();
    };
    if (matches(session.origin().getAddress())) {
      DEC_TRACE(Tools::TraceInfo3, kName, "() Change IP address of SDP originator information (o=) from '"
                                              << session.origin().getAddress() << "' to '" << t << "'");
      // The address type is read from the line and passed back unchanged, so just the address
      // differs afterwards.
      session.origin().setAddress(t, session.origin().getAddressType());
    }
    if (matches(session.connection().getAddress())) {
      DEC_TRACE(Tools::TraceInfo3, kName, "() Change IP address of SDP connection information (c=) from '"
                                              << session.connection().getAddress() << "' to '" << t << "'");
      session.connection().setAddress(t, session.connection().getAddressType());
    }
    if (session.media().empty()) {
      DEC_TRACE(Tools::TraceWarning, kName, "() No media information (m=) found in SDP content!");
    } else {
      for (auto& medium : session.media()) {
        // A connection line inside a medium overrides the session's own for that medium. If only
        // the session line were changed, such media would still be sent to the old address.
        for (auto& c : medium.getMediumConnections()) {
          if (!matches(c.getAddress())) continue;
          DEC_TRACE(Tools::TraceInfo3, kName,
                    "() Change IP address of SDP medium connection information (c= within m=) from '"
                        << c.getAddress() << "' to '" << t << "'");
          c.setAddress(t, c.getAddressType());
        }
      }
    }
  } catch (const sipstack::BaseException& e) {
    DEC_TRACE(Tools::TraceError, kName, "() Could not get SDP contents! " << e.what());
  }
}

}  // namespace VkSIP
