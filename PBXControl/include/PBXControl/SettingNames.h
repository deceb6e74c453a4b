// Local settings of call control, section "Options", and its trace tag.
#pragma once

namespace PBXCtl::Setting {
inline constexpr char TwoStageDialingPauseLength[] = "TwoStageDialingPauseLength";
inline constexpr char TwoStageDialingGapLength[] = "TwoStageDialingGapLength";
inline constexpr char DialTimeout[] = "DialTimeout";
inline constexpr char AmbiguousNumberTimeout[] = "AmbiguousNumberTimeout";
inline constexpr char OutgoingCallTimeout[] = "OutgoingCallTimeout";
inline constexpr char DisableAddressToNameMapping[] = "DisableAddressToNameMapping";
}  // namespace PBXCtl::Setting

namespace PBXCtl::TraceTag {
// Ten characters, padded with blanks, as every trace module tag.
inline constexpr char PbxControl[] = "SrvPBXCtl ";
}  // namespace PBXCtl::TraceTag
