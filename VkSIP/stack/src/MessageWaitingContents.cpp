#include "sipstack/MessageWaitingContents.h"

#include <cctype>

#include "ParseUtil.h"

namespace sipstack {

namespace {
const char* const kClassNames[] = {"Voice-Message", "Fax-Message", "Pager-Message", "Multimedia-Message",
                                   "Text-Message", "None"};

unsigned int count(std::string_view text, std::string_view line) {
  text = parse::trim(text);
  if (text.empty() || text.size() > 9) parse::fail("bad message count", line);
  unsigned int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') parse::fail("bad message count", line);
    v = v * 10 + unsigned(c - '0');
  }
  return v;
}

// "new/old".
std::pair<unsigned, unsigned> pairOf(std::string_view text, std::string_view line) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) parse::fail("message counts without '/'", line);
  return {count(text.substr(0, slash), line), count(text.substr(slash + 1), line)};
}
}  // namespace

const Mime& MessageWaitingContents::getStaticType() {
  static const Mime type("application", "simple-message-summary");
  return type;
}

MessageWaitingContents::Header& MessageWaitingContents::header(HeaderType type) {
  markChanged();
  if (!mHeaders[type]) mHeaders[type] = Header{};
  return *mHeaders[type];
}

const MessageWaitingContents::Header& MessageWaitingContents::header(HeaderType type) const {
  checkParsed();
  static const Header empty;
  return mHeaders[type] ? *mHeaders[type] : empty;
}

void MessageWaitingContents::encodeParsed(std::string& out) const {
  out += "Messages-Waiting: ";
  out += mHasMessages ? "yes" : "no";
  out += "\r\n";
  if (!mAccount.empty()) {
    out += "Message-Account: ";
    mAccount.encode(out);
    out += "\r\n";
  }
  for (int i = 0; i < MAX_HEADER; ++i) {
    if (!mHeaders[i]) continue;
    const Header& h = *mHeaders[i];
    out += kClassNames[i];
    out += ": " + std::to_string(h.newCount) + "/" + std::to_string(h.oldCount);
    if (h.hasUrgent) out += " (" + std::to_string(h.urgentNewCount) + "/" + std::to_string(h.urgentOldCount) + ")";
    out += "\r\n";
  }
  for (auto& [name, value] : mExtensions) out += name + ": " + value + "\r\n";
}

void MessageWaitingContents::parse(const Data& raw) {
  bool sawFlag = false;
  bool hasMessages = false;
  Uri account;
  std::optional<Header> headers[MAX_HEADER];
  std::vector<std::pair<Data, Data>> extensions;
  parse::forEachLine(raw, [&](std::string_view line) {
    if (parse::trim(line).empty()) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) parse::fail("message summary line without colon", line);
    std::string_view name = parse::trim(line.substr(0, colon));
    std::string_view value = parse::trim(line.substr(colon + 1));
    if (isEqualNoCase(name, "Messages-Waiting")) {
      if (isEqualNoCase(value, "yes")) hasMessages = true;
      else if (!isEqualNoCase(value, "no")) parse::fail("Messages-Waiting neither yes nor no", line);
      sawFlag = true;
      return;
    }
    if (isEqualNoCase(name, "Message-Account")) {
      account = Uri(value);
      return;
    }
    int type = -1;
    for (int i = 0; i < MAX_HEADER; ++i)
      if (isEqualNoCase(name, kClassNames[i])) type = i;
    if (type < 0) {
      extensions.emplace_back(Data(name), Data(value));
      return;
    }
    Header h;
    size_t paren = value.find('(');
    std::tie(h.newCount, h.oldCount) = pairOf(value.substr(0, paren), line);
    if (paren != std::string_view::npos) {
      size_t close = value.find(')', paren);
      if (close == std::string_view::npos) parse::fail("unterminated urgent counts", line);
      std::tie(h.urgentNewCount, h.urgentOldCount) = pairOf(value.substr(paren + 1, close - paren - 1), line);
      h.hasUrgent = true;
    }
    headers[type] = h;
  });
  if (!sawFlag) parse::fail("message summary without Messages-Waiting", raw.substr(0, 40));
  mHasMessages = hasMessages;
  mAccount = account;
  for (int i = 0; i < MAX_HEADER; ++i) mHeaders[i] = headers[i];
  mExtensions = std::move(extensions);
}

}  // namespace sipstack
