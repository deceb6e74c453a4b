#pragma once
// application/simple-message-summary (RFC 3842): the Messages-Waiting flag, the Message-Account
// URI and per message class new/old counts with optional urgent counts.
#include <map>
#include <optional>

#include "sipstack/Contents.h"
#include "sipstack/Uri.h"

namespace sipstack {

class MessageWaitingContents : public Contents {
public:
  enum HeaderType { Voice = 0, Fax, Pager, Multimedia, Text, None, MAX_HEADER };

  struct Header {
    unsigned int newCount = 0;
    unsigned int oldCount = 0;
    bool hasUrgent = false;
    unsigned int urgentNewCount = 0;
    unsigned int urgentOldCount = 0;
  };

  MessageWaitingContents() : Contents(getStaticType()) {}
  MessageWaitingContents(const Data& body, const Mime& type) : Contents(type, body) {}
  static const Mime& getStaticType();
  Contents* clone() const override { return new MessageWaitingContents(*this); }

  bool& hasMessages() {
    markChanged();
    return mHasMessages;
  }
  bool hasMessages() const {
    checkParsed();
    return mHasMessages;
  }
  // Message-Account; empty URI when absent.
  Uri& account() {
    markChanged();
    return mAccount;
  }
  const Uri& account() const {
    checkParsed();
    return mAccount;
  }
  bool exists(HeaderType type) const {
    checkParsed();
    return mHeaders[type].has_value();
  }
  Header& header(HeaderType type);
  const Header& header(HeaderType type) const;
  void remove(HeaderType type) {
    markChanged();
    mHeaders[type].reset();
  }
  // Other "name: value" lines, kept in order.
  const std::vector<std::pair<Data, Data>>& extensions() const {
    checkParsed();
    return mExtensions;
  }

  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  bool mHasMessages = false;
  Uri mAccount;
  std::optional<Header> mHeaders[MAX_HEADER];
  std::vector<std::pair<Data, Data>> mExtensions;
};

}  // namespace sipstack
