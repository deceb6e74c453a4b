#include "sipstack/Pidf.h"

#include <ostream>

#include "StackLog.h"
#include "XmlBody.h"

namespace sipstack {

const Mime& Pidf::getStaticType() {
  static const Mime type("application", "pidf+xml");
  return type;
}

void Pidf::encodeParsed(std::string& out) const {
  const std::string prefix(xml::kPrefix);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  out += "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\r\n";
  out += "          xmlns:";
  xml::appendAttribute(out, prefix, xml::kPresenceNamespace);
  out += "\r\n          ";
  xml::appendAttribute(out, "entity", xml::uriText(mEntity));
  out += ">\r\n";
  for (const Tuple& t : mTuples) {
    out += "  <tuple ";
    xml::appendAttribute(out, "id", t.id);
    out += ' ';
    bool first = true;
    for (auto& [name, value] : t.attributes) {
      if (!first) out += ' ';
      first = false;
      xml::appendAttribute(out, name, value);
    }
    out += ">\r\n";
    out += "     <status>\r\n";
    out += "        <basic>";
    out += t.status ? "open" : "closed";
    out += "</basic>\r\n";
    if (!t.userstatus.empty()) {
      out += "        ";
      xml::appendElement(out, prefix + ":userstatus", t.userstatus);
      out += "\r\n";
    }
    if (!t.userid.empty()) {
      out += "        ";
      xml::appendElement(out, prefix + ":userid", t.userid);
      out += "\r\n";
    }
    out += "     </status>\r\n";
    if (!t.contact.empty()) {
      out += "     <contact ";
      xml::appendAttribute(out, "priority", xml::floatText(t.contactPriority));
      out += '>';
      xml::appendEscaped(out, t.contact);
      out += "</contact>\r\n";
    }
    if (!t.timestamp.empty()) {
      out += "     ";
      xml::appendElement(out, "timestamp", t.timestamp);
      out += "\r\n";
    }
    if (!t.note.empty()) {
      out += "     ";
      xml::appendElement(out, "note", t.note);
      out += "\r\n";
    }
    out += "  </tuple>\r\n";
  }
  out += "</presence>\r\n";
}

void Pidf::parse(const Data& raw) {
  SIPSTACK_STACK(Subsystem::CONTENTS, "Pidf::parse(" << raw << ") ");
  mTuples.clear();
  xml::Document doc = xml::parse(raw, "pidf body");
  const xml::Element& root = doc.root;
  if (root.name != "presence") {
    SIPSTACK_DEBUG(Subsystem::CONTENTS, "no presence tag!");
    return;
  }
  const Data prefix = xml::presencePrefix(root);
  const Data userstatusName = prefix + ":userstatus";
  const Data useridName = prefix + ":userid";
  if (const Data* v = root.attribute("entity")) mEntity = xml::readUri(*v);
  else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no entity!");

  for (const xml::Element& child : root.children) {
    if (child.name != "tuple") continue;
    Tuple tuple;
    for (auto& [name, value] : child.attributes) {
      if (name == "id") tuple.id = value;
      else tuple.attributes[name] = value;
    }
    for (const xml::Element& item : child.children) {
      if (item.name == "status") {
        for (const xml::Element& s : item.children) {
          if (s.name == "basic") tuple.status = s.text == "open";
          else if (!prefix.empty() && s.name == userstatusName) tuple.userstatus = s.text;
          else if (!prefix.empty() && s.name == useridName) tuple.userid = s.text;
        }
      } else if (item.name == "contact") {
        if (const Data* p = item.attribute("priority")) tuple.contactPriority = float(p->convertDouble());
        tuple.contact = item.text;
      } else if (item.name == "note") {
        tuple.note = item.text;
      } else if (item.name == "timestamp") {
        tuple.timestamp = item.text;
      }
    }
    mTuples.push_back(std::move(tuple));
  }
}

std::ostream& operator<<(std::ostream& s, const Pidf::Tuple& tuple) {
  s << "Tuple [" << " status=" << (tuple.status ? 1 : 0);
  if (!tuple.userstatus.empty()) s << " userstatus=" << tuple.userstatus;
  if (!tuple.userid.empty()) s << " userid=" << tuple.userid;
  s << " id=" << tuple.id << " contact=" << tuple.contact << " attributes=[";
  bool first = true;
  for (auto& [name, value] : tuple.attributes) {
    if (!first) s << ", ";
    first = false;
    s << name << " -> " << value;
  }
  return s << "]" << " ]";
}

}  // namespace sipstack
