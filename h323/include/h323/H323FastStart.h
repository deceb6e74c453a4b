// The proposals of a fast-start list: each element an OpenLogicalChannel in aligned PER.
#pragma once

#include "asn/H225.h"
#include "asn/H245.h"
#include "asn/PerStream.h"

#include <exception>

// Each element that decodes, in order; the others are skipped. False, with the rest not visited, when
// the decoder throws.
template <class Visit>
bool ForEachFastStartProposal(const H225_ArrayOf_SAsnOctetString& fastStart, Visit&& visit) {
  for (size_t i = 0; i < fastStart.GetSize(); ++i) {
    H245_OpenLogicalChannel open(0, AsnUniversal);
    try {
      SPerStream stream(static_cast<const SAsnOctetString&>(fastStart[i]).GetValue());
      if (!open.Decode(stream)) continue;
    } catch (const std::exception&) {
      return false;
    }
    visit(open);
  }
  return true;
}
