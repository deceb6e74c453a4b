// Names shared by the SIP side: the event packages and the null address.
#pragma once

#include "velklib/Address.h"

namespace VkSIP {

inline constexpr char EventPackageMessageSummary[] = "message-summary";
inline constexpr char EventPackagePresence[] = "presence";
inline constexpr char EventPackageDialog[] = "dialog";
inline constexpr char EventPackageTarvo[] = "x-tarvo";

// Subscription kinds.
enum SubscriptionKind : int { KindPresence = 1, KindDialog = 2, KindMessageSummary = 3, KindTarvo = 4 };

// 0.0.0.0 port 0: a configured address equal to it counts as not set.
const Tools::SIpAddress& NullIpAddress();

}  // namespace VkSIP
