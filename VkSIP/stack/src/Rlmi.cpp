#include "sipstack/Rlmi.h"

#include "StackLog.h"
#include "XmlBody.h"

namespace sipstack {

const Mime& Rlmi::getStaticType() {
  static const Mime type("application", "rlmi+xml");
  return type;
}

void Rlmi::encodeParsed(std::string& out) const {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  out += "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\"\r\n";
  out += "      ";
  xml::appendAttribute(out, "uri", xml::uriText(mUri));
  out += "\r\n      ";
  xml::appendAttribute(out, "version", mVersion);
  out += ' ';
  xml::appendAttribute(out, "fullState", mFullState);
  out += ">\r\n";
  for (const Resource& r : mResources) {
    out += "  <resource ";
    xml::appendAttribute(out, "uri", xml::uriText(r.uri));
    out += ">\r\n";
    if (!r.name.empty()) {
      out += "    ";
      xml::appendElement(out, "name", r.name);
      out += "\r\n";
    }
    if (!r.instance.id.empty()) {
      out += "    <instance ";
      xml::appendAttribute(out, "id", r.instance.id);
      out += ' ';
      xml::appendAttribute(out, "state", r.instance.state);
      if (!r.instance.cid.empty()) {
        out += ' ';
        xml::appendAttribute(out, "cid", r.instance.cid);
      }
      out += "/>\r\n";
    }
    out += "  </resource>\r\n";
  }
  out += "</list>\r\n";
}

void Rlmi::parse(const Data& raw) {
  SIPSTACK_STACK(Subsystem::CONTENTS, "Rlmi::parse(" << raw << ") ");
  mResources.clear();
  xml::Document doc = xml::parse(raw, "rlmi body");
  const xml::Element& root = doc.root;
  if (root.name != "list") {
    SIPSTACK_DEBUG(Subsystem::CONTENTS, "no list tag!");
    return;
  }
  if (const Data* v = root.attribute("uri")) mUri = xml::readUri(*v);
  else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no list uri!");
  if (const Data* v = root.attribute("version")) mVersion = *v;
  else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no list version!");
  if (const Data* v = root.attribute("fullState")) mFullState = *v;
  else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no fullState parameter!");

  for (const xml::Element& child : root.children) {
    if (child.name != "resource") continue;
    Resource resource;
    if (const Data* v = child.attribute("uri")) resource.uri = xml::readUri(*v);
    else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no resource uri!");
    for (const xml::Element& item : child.children) {
      if (item.name == "name") {
        resource.name = item.text;
      } else if (item.name == "instance") {
        // A later instance overwrites only what it sets.
        if (const Data* v = item.attribute("id")) resource.instance.id = *v;
        if (const Data* v = item.attribute("state")) resource.instance.state = *v;
        if (const Data* v = item.attribute("cid")) resource.instance.cid = *v;
      }
    }
    mResources.push_back(std::move(resource));
  }
}

}  // namespace sipstack
