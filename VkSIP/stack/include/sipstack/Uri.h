#pragma once
// A URI as SIP carries it: scheme, user info, host, port, ";" parameters and "?" headers.
// sip:, sips: and other schemes with "user@host" share one form; tel: keeps its number as the user.
#include <memory>

#include "sipstack/ParserCategory.h"

namespace sipstack {

class Uri : public ParserCategory {
public:
  Uri() = default;
  // Throws ParseException when the text is not a URI.
  explicit Uri(std::string_view text);
  static Uri parse(std::string_view text) { return Uri(text); }

  Data& scheme() { return mScheme; }
  const Data& scheme() const { return mScheme; }
  // User part as written (escaped).
  Data& user() { return mUser; }
  const Data& user() const { return mUser; }
  Data& password() { return mRare.get().password; }
  const Data& password() const { return mRare.find() ? mRare.find()->password : Data::Empty; }
  // Host without brackets for IPv6 references.
  Data& host() { return mHost; }
  const Data& host() const { return mHost; }
  // 0 when the URI names no port.
  int& port() { return mPort; }
  int port() const { return mPort; }
  // The "?" header part as written (without the '?').
  Data& embedded() { return mRare.get().embedded; }
  const Data& embedded() const { return mRare.find() ? mRare.find()->embedded : Data::Empty; }
  bool hasEmbedded() const { return !embedded().empty(); }
  // What follows "scheme:" for a scheme without user@host form ("soap.beep://h:1"); empty otherwise.
  const Data& opaque() const { return mRare.find() ? mRare.find()->opaque : Data::Empty; }

  // user@host:port (port only when set); user@host.
  Data getAor() const;
  Data getAorNoPort() const;
  bool empty() const { return mScheme.empty() && mHost.empty() && mUser.empty() && opaque().empty(); }

  void encode(std::string& out) const override;

  // RFC 3261 19.1.4 in the parts the server relies on: scheme, user and password exact; host
  // without case; port; the user, transport, method, ttl and maddr parameters when either has them.
  bool operator==(const Uri& other) const;
  bool operator!=(const Uri& other) const { return !(*this == other); }
  bool operator<(const Uri& other) const;

private:
  void parseSipForm(std::string_view rest, std::string_view text);

  // The password, the "?" headers and the opaque form: seldom present, so kept apart and made only
  // when set (a call leg keeps several addresses for its whole length).
  struct Rare {
    Data password;
    Data embedded;
    Data opaque;
  };
  class RareParts {
  public:
    RareParts() = default;
    RareParts(const RareParts& other) : mParts(other.mParts ? std::make_unique<Rare>(*other.mParts) : nullptr) {}
    RareParts(RareParts&&) noexcept = default;
    RareParts& operator=(const RareParts& other) {
      if (this != &other) mParts = other.mParts ? std::make_unique<Rare>(*other.mParts) : nullptr;
      return *this;
    }
    RareParts& operator=(RareParts&&) noexcept = default;
    Rare& get() {
      if (!mParts) mParts = std::make_unique<Rare>();
      return *mParts;
    }
    const Rare* find() const { return mParts.get(); }
    void reset() { mParts.reset(); }

  private:
    std::unique_ptr<Rare> mParts;
  };

  Data mScheme;
  Data mUser;
  Data mHost;
  int mPort = 0;
  RareParts mRare;
};

}  // namespace sipstack
