#pragma once
// The header kinds the stack knows: canonical name, compact form, value type and whether values
// may be comma-separated. `h_X` objects select a header in SipMessage::header/exists/remove.
#include <string_view>

#include "sipstack/Data.h"

namespace sipstack {

class NameAddr;
class Via;
class Token;
class CallId;
class Auth;
class Mime;
class CSeqCategory;
class UInt32Category;
class StringCategory;

namespace Headers {
enum Type {
  UNKNOWN = -1,
  Via = 0,
  Route,
  RecordRoute,
  MaxForwards,
  From,
  To,
  CallID,
  CSeq,
  Contact,
  Expires,
  MinExpires,
  Allow,
  AllowEvents,
  Supported,
  Require,
  ProxyRequire,
  Unsupported,
  Accept,
  AcceptEncoding,
  AcceptLanguage,
  Event,
  SubscriptionState,
  ReferTo,
  ReferredBy,
  ReferSub,
  Replaces,
  Privacy,
  PAssertedIdentity,
  PPreferredIdentity,
  SessionExpires,
  MinSE,
  RetryAfter,
  UserAgent,
  Server,
  Subject,
  Organization,
  Date,
  Timestamp,
  Warning,
  WWWAuthenticate,
  ProxyAuthenticate,
  Authorization,
  ProxyAuthorization,
  AuthenticationInfo,
  CallInfo,
  AlertInfo,
  ErrorInfo,
  InReplyTo,
  ReplyTo,
  Priority,
  RSeq,
  RAck,
  Reason,
  Path,
  MimeVersion,
  ContentDisposition,
  ContentEncoding,
  ContentLanguage,
  ContentID,
  ContentDescription,
  ContentTransferEncoding,
  ContentType,
  ContentLength,
  MAX_HEADERS
};

enum class Kind { NameAddr, Via, Token, CallId, Auth, Mime, CSeq, UInt32, String };

struct Info {
  std::string_view name;  // canonical case
  char compact;           // 0 when none
  Kind kind;
  bool commaList;  // values may be comma-separated on one line
};

const Info& info(Type type);
// Name (any case, compact forms included) to kind; UNKNOWN for an extension header.
Type getType(std::string_view name);
}  // namespace Headers

template <class T>
struct SingleHeader {
  Headers::Type type;
};
template <class T>
struct MultiHeader {
  Headers::Type type;
};

// An extension header by name; values are kept as text.
class ExtensionHeader {
public:
  explicit ExtensionHeader(const Data& name) : mName(name) {}
  explicit ExtensionHeader(const char* name) : mName(name) {}
  const Data& getName() const { return mName; }

private:
  Data mName;
};

struct RequestLineTag {};
struct StatusLineTag {};
inline constexpr RequestLineTag h_RequestLine{};
inline constexpr StatusLineTag h_StatusLine{};

inline constexpr MultiHeader<Via> h_Vias{Headers::Via};
inline constexpr MultiHeader<NameAddr> h_Routes{Headers::Route};
inline constexpr MultiHeader<NameAddr> h_RecordRoutes{Headers::RecordRoute};
inline constexpr SingleHeader<UInt32Category> h_MaxForwards{Headers::MaxForwards};
inline constexpr SingleHeader<NameAddr> h_From{Headers::From};
inline constexpr SingleHeader<NameAddr> h_To{Headers::To};
inline constexpr SingleHeader<CallId> h_CallId{Headers::CallID};
inline constexpr SingleHeader<CallId> h_CallID{Headers::CallID};
inline constexpr SingleHeader<CSeqCategory> h_CSeq{Headers::CSeq};
inline constexpr MultiHeader<NameAddr> h_Contacts{Headers::Contact};
inline constexpr SingleHeader<UInt32Category> h_Expires{Headers::Expires};
inline constexpr SingleHeader<UInt32Category> h_MinExpires{Headers::MinExpires};
inline constexpr MultiHeader<Token> h_Allows{Headers::Allow};
inline constexpr MultiHeader<Token> h_AllowEvents{Headers::AllowEvents};
inline constexpr MultiHeader<Token> h_Supporteds{Headers::Supported};
inline constexpr MultiHeader<Token> h_Requires{Headers::Require};
inline constexpr MultiHeader<Token> h_ProxyRequires{Headers::ProxyRequire};
inline constexpr MultiHeader<Token> h_Unsupporteds{Headers::Unsupported};
inline constexpr MultiHeader<Mime> h_Accepts{Headers::Accept};
inline constexpr MultiHeader<Token> h_AcceptEncodings{Headers::AcceptEncoding};
inline constexpr MultiHeader<Token> h_AcceptLanguages{Headers::AcceptLanguage};
inline constexpr SingleHeader<Token> h_Event{Headers::Event};
inline constexpr SingleHeader<Token> h_SubscriptionState{Headers::SubscriptionState};
inline constexpr SingleHeader<NameAddr> h_ReferTo{Headers::ReferTo};
inline constexpr SingleHeader<NameAddr> h_ReferredBy{Headers::ReferredBy};
inline constexpr SingleHeader<Token> h_ReferSub{Headers::ReferSub};
inline constexpr SingleHeader<CallId> h_Replaces{Headers::Replaces};
inline constexpr MultiHeader<Token> h_Privacies{Headers::Privacy};
inline constexpr MultiHeader<NameAddr> h_PAssertedIdentities{Headers::PAssertedIdentity};
inline constexpr MultiHeader<NameAddr> h_PPreferredIdentities{Headers::PPreferredIdentity};
inline constexpr SingleHeader<UInt32Category> h_SessionExpires{Headers::SessionExpires};
inline constexpr SingleHeader<UInt32Category> h_MinSE{Headers::MinSE};
inline constexpr SingleHeader<UInt32Category> h_RetryAfter{Headers::RetryAfter};
inline constexpr SingleHeader<StringCategory> h_UserAgent{Headers::UserAgent};
inline constexpr SingleHeader<StringCategory> h_Server{Headers::Server};
inline constexpr SingleHeader<StringCategory> h_Subject{Headers::Subject};
inline constexpr SingleHeader<StringCategory> h_Organization{Headers::Organization};
inline constexpr SingleHeader<StringCategory> h_Date{Headers::Date};
inline constexpr SingleHeader<StringCategory> h_Timestamp{Headers::Timestamp};
inline constexpr MultiHeader<StringCategory> h_Warnings{Headers::Warning};
inline constexpr MultiHeader<Auth> h_WWWAuthenticates{Headers::WWWAuthenticate};
inline constexpr MultiHeader<Auth> h_ProxyAuthenticates{Headers::ProxyAuthenticate};
inline constexpr MultiHeader<Auth> h_Authorizations{Headers::Authorization};
inline constexpr MultiHeader<Auth> h_ProxyAuthorizations{Headers::ProxyAuthorization};
inline constexpr SingleHeader<StringCategory> h_AuthenticationInfo{Headers::AuthenticationInfo};
inline constexpr MultiHeader<StringCategory> h_CallInfos{Headers::CallInfo};
inline constexpr MultiHeader<StringCategory> h_AlertInfos{Headers::AlertInfo};
inline constexpr MultiHeader<StringCategory> h_ErrorInfos{Headers::ErrorInfo};
inline constexpr SingleHeader<StringCategory> h_InReplyTo{Headers::InReplyTo};
inline constexpr SingleHeader<NameAddr> h_ReplyTo{Headers::ReplyTo};
inline constexpr SingleHeader<Token> h_Priority{Headers::Priority};
inline constexpr SingleHeader<UInt32Category> h_RSeq{Headers::RSeq};
inline constexpr SingleHeader<StringCategory> h_RAck{Headers::RAck};
inline constexpr MultiHeader<StringCategory> h_Reasons{Headers::Reason};
inline constexpr MultiHeader<NameAddr> h_Paths{Headers::Path};
inline constexpr SingleHeader<StringCategory> h_MimeVersion{Headers::MimeVersion};
inline constexpr SingleHeader<Token> h_ContentDisposition{Headers::ContentDisposition};
inline constexpr MultiHeader<Token> h_ContentEncodings{Headers::ContentEncoding};
inline constexpr MultiHeader<Token> h_ContentLanguages{Headers::ContentLanguage};
inline constexpr SingleHeader<Token> h_ContentID{Headers::ContentID};
inline constexpr SingleHeader<StringCategory> h_ContentDescription{Headers::ContentDescription};
inline constexpr SingleHeader<StringCategory> h_ContentTransferEncoding{Headers::ContentTransferEncoding};
inline constexpr SingleHeader<Mime> h_ContentType{Headers::ContentType};
inline constexpr SingleHeader<UInt32Category> h_ContentLength{Headers::ContentLength};

}  // namespace sipstack
