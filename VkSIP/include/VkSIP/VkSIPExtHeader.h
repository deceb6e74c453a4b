// Typed access to the server's own extension headers of a SIP message.
#pragma once

#include <string>

#include "sipstack/SipMessage.h"

namespace VkSIP {

// The server's extension header names.
namespace ExtHeader {
inline constexpr char CallType[] = "X-TARVOCallType";
inline constexpr char SuppressRedialListEntry[] = "X-TARVOSuppressRedialListEntry";
inline constexpr char CallingUserID[] = "X-TARVOCallingUserID";
inline constexpr char CalledExtension[] = "X-TARVOCalledExtension";
inline constexpr char CalledUserID[] = "X-TARVOCalledUserID";
inline constexpr char Redirected[] = "X-TARVORedirected";
inline constexpr char RedirectingNumber[] = "X-TARVORedirectingNumber";
inline constexpr char RedirectingName[] = "X-TARVORedirectingName";
inline constexpr char ServerCallId[] = "X-TARVOServerCallId";
inline constexpr char CalledNumber[] = "X-TARVOCalledNumber";
inline constexpr char CalledName[] = "X-TARVOCalledName";
inline constexpr char AlertType[] = "X-TARVOAlertType";
inline constexpr char HoldMusicId[] = "X-TARVOHoldMusicId";
inline constexpr char CallbackType[] = "X-TARVOCallbackType";
inline constexpr char CallbackResult[] = "X-TARVOCallbackResult";
inline constexpr char CallbackOnBusy[] = "X-TARVOCallbackOnBusy";
inline constexpr char UserDataChange[] = "X-TARVOUserDataChange";
inline constexpr char UserLogoff[] = "X-TARVOUserLogoff";
inline constexpr char IsKeepAlive[] = "X-TARVOIsKeepAlive";
inline constexpr char OrigIP[] = "X-TARVOOrigIP";
inline constexpr char DestIP[] = "X-TARVODestIP";
inline constexpr char OrigUserID[] = "X-TARVOOrigUserID";
inline constexpr char DestUserID[] = "X-TARVODestUserID";
inline constexpr char AOC[] = "AOC";
}  // namespace ExtHeader

// A view of one message, built on the stack only to reach its extension headers.
class VkSIPExtHeader {
public:
  // One extension header of the bound message. Names compare without regard to case (a received
  // x-tarvocalltype is X-TARVOCallType); a header that is written gets the name in the case given
  // here. Reading never adds a header line.
  class VkSIPExtHeaderField {
  public:
    VkSIPExtHeaderField(sipstack::SipMessage& message, const std::string& name) : message(&message), name(name) {}

    bool Exists() const;
    std::string GetValue() const;
    int GetIntValue() const;
    bool GetBoolValue() const;
    void SetValue(const std::string& value);
    void SetWideValue(const std::wstring& value);
    void SetIntValue(int value);
    void SetBoolValue(bool value);

  private:
    sipstack::SipMessage* message;
    sipstack::ExtensionHeader name;
  };

  explicit VkSIPExtHeader(sipstack::SipMessage& message) : message(&message) {}
  VkSIPExtHeaderField GetExtHeaderField(const std::string& name) const { return VkSIPExtHeaderField(*message, name); }

private:
  sipstack::SipMessage* message;
};

}  // namespace VkSIP
