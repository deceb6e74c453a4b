#include "sipstack/XPidf.h"

#include "StackLog.h"
#include "XmlBody.h"

namespace sipstack {

const Mime& XPidf::getStaticType() {
  static const Mime type("application", "xpidf+xml");
  return type;
}

namespace {
// <tag attr="value" />
void emptyElement(std::string& out, std::string_view tag, std::string_view attr, std::string_view value) {
  if (value.empty()) return;
  out += "      <";
  out += tag;
  out += ' ';
  xml::appendAttribute(out, attr, value);
  out += " />\r\n";
}
}  // namespace

void XPidf::encodeParsed(std::string& out) const {
  out += "<?xml version=\"1.0\"?>\r\n";
  out += "<!DOCTYPE presence\r\n";
  out += "   PUBLIC \"-//IETF//DTD RFCxxxx XPIDF 1.0//EN\" \"xpidf.dtd\">\r\n";
  out += "<presence>\r\n";
  out += "  <presentity ";
  xml::appendAttribute(out, "uri", xml::uriText(mPresentity));
  out += " />\r\n";
  for (const Atom& atom : mAtoms) {
    out += "  <atom ";
    xml::appendAttribute(out, "atomid", atom.id);
    if (!atom.expires.empty()) {
      out += ' ';
      xml::appendAttribute(out, "expires", atom.expires);
    }
    out += ">\r\n";
    if (!atom.postal.empty()) {
      out += "    ";
      xml::appendElement(out, "postal", atom.postal);
      out += "\r\n";
    } else {
      for (const Address& a : atom.addresses) {
        out += "    <address ";
        xml::appendAttribute(out, "uri", xml::uriText(a.uri));
        if (a.priority != 0) {
          out += ' ';
          xml::appendAttribute(out, "priority", xml::floatText(a.priority));
        }
        out += ">\r\n";
        emptyElement(out, "status", "status", a.status);
        emptyElement(out, "msnsubstatus", "substatus", a.substatus);
        emptyElement(out, "class", "class", a.class_);
        emptyElement(out, "duplex", "duplex", a.duplex);
        emptyElement(out, "feature", "feature", a.feature);
        emptyElement(out, "feature", "feature", a.feature2);
        emptyElement(out, "mobility", "mobility", a.mobility);
        if (!a.note.empty()) {
          out += "      ";
          xml::appendElement(out, "note", a.note);
          out += "\r\n";
        }
        out += "    </address>\r\n";
      }
    }
    out += "  </atom>\r\n";
  }
  out += "</presence>\r\n";
}

void XPidf::parse(const Data& raw) {
  SIPSTACK_STACK(Subsystem::CONTENTS, "XPidf::parse(" << raw << ") ");
  mAtoms.clear();
  // The DOCTYPE names an external DTD; the reader never loads it.
  xml::Document doc = xml::parse(raw, "xpidf body");
  if (!doc.hasDoctype) {
    SIPSTACK_DEBUG(Subsystem::CONTENTS, "no !DOCTYPE tag!");
    return;
  }
  if (doc.root.name != "presence") {
    SIPSTACK_DEBUG(Subsystem::CONTENTS, "no presence tag!");
    return;
  }
  for (const xml::Element& child : doc.root.children) {
    if (child.name == "presentity") {
      if (const Data* v = child.attribute("uri")) mPresentity = xml::readUri(*v);
      else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no presentity URI!");
    } else if (child.name == "atom") {
      Atom atom;
      if (const Data* v = child.attribute("atomid")) atom.id = *v;
      if (const Data* v = child.attribute("expires")) atom.expires = *v;
      for (const xml::Element& item : child.children) {
        if (item.name == "postal") {
          atom.postal = item.text;
        } else if (item.name == "address") {
          Address a;
          if (const Data* v = item.attribute("uri")) a.uri = xml::readUri(*v);
          if (const Data* v = item.attribute("priority")) a.priority = float(v->convertDouble());
          auto take = [](const xml::Element& e, const char* attr, Data& into) {
            if (const Data* v = e.attribute(attr)) into = *v;
          };
          for (const xml::Element& d : item.children) {
            if (d.name == "status") take(d, "status", a.status);
            else if (d.name == "msnsubstatus") take(d, "substatus", a.substatus);
            else if (d.name == "class") take(d, "class", a.class_);
            else if (d.name == "duplex") take(d, "duplex", a.duplex);
            else if (d.name == "mobility") take(d, "mobility", a.mobility);
            else if (d.name == "note") a.note = d.text;
            else if (d.name == "feature") {
              if (a.feature.empty()) take(d, "feature", a.feature);
              else if (a.feature2.empty()) take(d, "feature", a.feature2);
            }
          }
          atom.addresses.push_back(std::move(a));
        }
      }
      mAtoms.push_back(std::move(atom));
    }
  }
}

}  // namespace sipstack
