#include "sipstack/ResourceList.h"

#include "StackLog.h"
#include "XmlBody.h"

namespace sipstack {

const Mime& ResourceList::getStaticType() {
  static const Mime type("application", "resource-lists+xml");
  return type;
}

void ResourceList::encodeParsed(std::string& out) const {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  out += "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"\r\n";
  out += "                xmlns:";
  xml::appendAttribute(out, xml::kPrefix, xml::kPresenceNamespace);
  out += "\r\n                xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n";
  out += "  <list>\r\n";
  for (const Entry& e : mEntries) {
    out += "    <entry ";
    xml::appendAttribute(out, "uri", xml::uriText(e.uri));
    out += ' ';
    if (!e.userid.empty()) {
      xml::appendAttribute(out, std::string(xml::kPrefix) + ":userid", e.userid);
      out += ' ';
    }
    out += "/>\r\n";
  }
  out += "  </list>\r\n";
  out += "</resource-lists>\r\n";
}

void ResourceList::parse(const Data& raw) {
  SIPSTACK_STACK(Subsystem::CONTENTS, "ResourceList::parse(" << raw << ") ");
  mEntries.clear();
  xml::Document doc = xml::parse(raw, "resource-lists body");
  if (doc.root.name != "resource-lists") {
    SIPSTACK_DEBUG(Subsystem::CONTENTS, "no resource-list tag!");
    return;
  }
  const Data prefix = xml::presencePrefix(doc.root);
  const Data useridName = prefix + ":userid";
  if (doc.root.children.empty()) return;
  const xml::Element& list = doc.root.children.front();
  if (list.name != "list") {
    SIPSTACK_DEBUG(Subsystem::CONTENTS, "no list tag!");
    return;
  }
  for (const xml::Element& child : list.children) {
    if (child.name != "entry") continue;
    Entry entry;
    if (const Data* uri = child.attribute("uri")) entry.uri = xml::readUri(*uri);
    if (!prefix.empty())
      if (const Data* id = child.attribute(useridName)) entry.userid = *id;
    mEntries.push_back(std::move(entry));
  }
}

}  // namespace sipstack
