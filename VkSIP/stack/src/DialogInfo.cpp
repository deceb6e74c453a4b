#include "sipstack/DialogInfo.h"

#include <ostream>

#include "StackLog.h"
#include "XmlBody.h"

namespace sipstack {

const Mime& DialogInfo::getStaticType() {
  static const Mime type("application", "dialog-info+xml");
  return type;
}

bool DialogInfo::GetFirstDialogState(Data* state) const {
  const auto& all = dialogs();
  if (all.empty() || all.front().state.empty()) return false;
  if (state) *state = all.front().state;
  return true;
}

void DialogInfo::encodeParsed(std::string& out) const {
  out += "<?xml version=\"1.0\"?>\r\n";
  out += "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"\r\n";
  out += "             ";
  xml::appendAttribute(out, "version", mVersion);
  out += ' ';
  xml::appendAttribute(out, "state", mState);
  out += "\r\n             ";
  xml::appendAttribute(out, "entity", xml::uriText(mEntity));
  out += ">\r\n";
  auto optional = [&out](std::string_view name, const Data& value) {
    if (value.empty()) return;
    out += ' ';
    xml::appendAttribute(out, name, value);
  };
  for (const Dialog& d : mDialogs) {
    out += "  <dialog ";
    xml::appendAttribute(out, "id", d.id);
    optional("call-id", d.callId);
    optional("local-tag", d.localTag);
    optional("remote-tag", d.remoteTag);
    optional("direction", d.direction);
    out += ">\r\n";
    out += "    <state";
    optional("event", d.event);
    optional("code", d.code);
    out += '>';
    xml::appendEscaped(out, d.state);
    out += "</state>\r\n";
    out += "  </dialog>\r\n";
  }
  out += "</dialog-info>\r\n";
}

void DialogInfo::parse(const Data& raw) {
  SIPSTACK_STACK(Subsystem::CONTENTS, "DialogInfo::parse(" << raw << ") ");
  mDialogs.clear();
  xml::Document doc = xml::parse(raw, "dialog-info body");
  const xml::Element& root = doc.root;
  if (root.name != "dialog-info") {
    SIPSTACK_DEBUG(Subsystem::CONTENTS, "no dialog-info tag!");
    return;
  }
  if (const Data* v = root.attribute("version")) mVersion = *v;
  else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no version!");
  if (const Data* v = root.attribute("state")) mState = *v;
  else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no state!");
  if (const Data* v = root.attribute("entity")) mEntity = xml::readUri(*v);
  else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no entity!");

  auto take = [](const xml::Element& e, const char* attr, Data& into) {
    if (const Data* v = e.attribute(attr)) into = *v;
  };
  for (const xml::Element& child : root.children) {
    if (child.name != "dialog") continue;
    Dialog d;
    if (const Data* v = child.attribute("id")) d.id = *v;
    else SIPSTACK_DEBUG(Subsystem::CONTENTS, "no dialog id!");
    take(child, "call-id", d.callId);
    take(child, "local-tag", d.localTag);
    take(child, "remote-tag", d.remoteTag);
    take(child, "direction", d.direction);
    for (const xml::Element& s : child.children) {
      if (s.name != "state") continue;
      take(s, "event", d.event);
      take(s, "code", d.code);
      d.state = s.text;
    }
    mDialogs.push_back(std::move(d));
  }
}

std::ostream& operator<<(std::ostream& s, const DialogInfo::Dialog& dialog) {
  s << "Dialog [" << " id=" << dialog.id << " state=" << dialog.state;
  if (!dialog.event.empty()) s << " event=" << dialog.event;
  if (!dialog.code.empty()) s << " code=" << dialog.code;
  return s << " ]";
}

}  // namespace sipstack
