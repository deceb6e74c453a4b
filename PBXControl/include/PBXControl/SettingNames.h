// Local settings of call control, section "Options".
#pragma once

namespace PBXCtl::Setting {
inline constexpr char TwoStageDialingPauseLength[] = "TwoStageDialingPauseLength";
inline constexpr char TwoStageDialingGapLength[] = "TwoStageDialingGapLength";
inline constexpr char DialTimeout[] = "DialTimeout";
inline constexpr char AmbiguousNumberTimeout[] = "AmbiguousNumberTimeout";
inline constexpr char OutgoingCallTimeout[] = "OutgoingCallTimeout";
inline constexpr char DisableAddressToNameMapping[] = "DisableAddressToNameMapping";
}  // namespace PBXCtl::Setting
