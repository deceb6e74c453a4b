/*
 * Keeps a numbered table of capabilities and a nested set that groups them into descriptors and
 * alternatives. The table owns its objects, while the set holds plain pointers to the same
 * objects, so the two have to be filled and cleared together. Objects come in through Add or as
 * clones, made from a received TerminalCapabilitySet, by Merge or by assignment; BuildPDU writes
 * both structures back into such a message. The searches by H.245 element reduce it to a main type
 * and subtype and end in FindCapability6, where table order decides between several matches.
 */
#include "h323/H323Capabilities.h"

#include "h323/H323Capability.h"
#include "h323/H323Connection.h"
#include "h323/H323Module.h"

#include "asn/H245.h"

#include "velklib/Trace.h"

#include <algorithm>
#include <string>

namespace {

using Counterparts = std::vector<std::pair<const H323Capability*, H323Capability*>>;

template <class T>
const T* ChosenAs(const SAsnChoice& choice) {
  // The result is null both when nothing has been chosen and when the chosen value has another
  // type, so callers need a single check.
  return dynamic_cast<const T*>(choice.GetObjectPtr());
}

// The alternative chosen inside the value of a chosen alternative, -1 when there is none.
int InnerTag(const SAsnChoice& choice) {
  const auto* inner = dynamic_cast<const SAsnChoice*>(choice.GetObjectPtr());
  return inner != nullptr && inner->GetObjectPtr() != nullptr ? int(inner->GetTag()) : -1;
}

H323Capability* CounterpartOf(const Counterparts& list, const H323Capability* capability) {
  for (const auto& [other, mine] : list)
    if (other == capability) return mine;
  return nullptr;
}

}  // namespace

H323Capabilities::H323Capabilities(void* owner) { connection = owner; }

H323Capabilities::H323Capabilities(const H323Capabilities& local, const H245_TerminalCapabilitySet& pdu,
                                   void* owner) {
  connection = owner;
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::H323Capabilities", "(conn, pdu)");
  if (pdu.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable)) {
    for (size_t i = 0; i < pdu.capabilityTable.GetSize(); ++i) {
      const auto* entry = dynamic_cast<const H245_CapabilityTableEntry*>(&pdu.capabilityTable[i]);
      if (entry == nullptr || !entry->HasOptionalField(H245_CapabilityTableEntry::e_capability)) continue;
      // Our matching capability serves as the pattern for the peer's entry, because it has the
      // right class to read it. An entry that we have no pattern for is left out.
      const H323Capability* mine = local.FindCapability3(entry->capability);
      // The peer's telephone events are kept without a counterpart of ours: they open no channel,
      // they tell how the peer takes keys.
      const H323_TelephonyEventCapability events;
      if (mine == nullptr && entry->capability.GetTag() == H245_Capability::e_receiveRTPAudioTelephonyEventCapability)
        mine = &events;
      if (mine == nullptr) continue;
      // A clone is stored because the pattern belongs to the local set, or is the events object
      // that ends with this pass of the loop.
      H323Capability* remote = mine->CloneCapability();
      if (remote == nullptr) continue;
      // The peer's own number is kept, not a free one of ours, since the descriptors read further
      // down refer to entries by it.
      remote->SetCapabilityNumber(entry->capabilityTableEntryNumber.GetValue());
      if (remote->OnReceivedPDU(entry->capability))
        table.push_back(remote);
      else
        delete remote;
    }
  }
  const size_t descriptors = pdu.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors)
                                 ? pdu.capabilityDescriptors.GetSize()
                                 : 0;
  // Positions follow the message: a descriptor that is skipped below leaves an empty place, so
  // later ones don't move up.
  set.resize(descriptors);
  for (size_t d = 0; d < descriptors; ++d) {
    const auto* descriptor = dynamic_cast<const H245_CapabilityDescriptor*>(&pdu.capabilityDescriptors[d]);
    if (descriptor == nullptr || !descriptor->HasOptionalField(H245_CapabilityDescriptor::e_simultaneousCapabilities))
      continue;
    const auto& alternatives = descriptor->simultaneousCapabilities;
    set[d].resize(alternatives.GetSize());
    for (size_t s = 0; s < alternatives.GetSize(); ++s) {
      const auto& alternative = static_cast<const SAsnArray&>(alternatives[s]);
      for (size_t k = 0; k < alternative.GetSize(); ++k) {
        const auto* number = dynamic_cast<const SAsnInteger*>(&alternative[k]);
        if (number == nullptr) continue;
        // Numbers of entries that were left out are passed over. If the peer lists 1, 2 and 5 as
        // alternatives and 2 was not kept, the group holds two pointers.
        if (H323Capability* cap = FindCapability1(number->GetValue())) set[d][s].push_back(cap);
      }
    }
  }
}

H323Capabilities::H323Capabilities(const H323Connection& connection, const H245_TerminalCapabilitySet& pdu)
    : H323Capabilities(connection.GetLocalCapabilities(), pdu,
                       const_cast<void*>(static_cast<const void*>(&connection))) {}

H323Capabilities::H323Capabilities(const H323Capabilities& other) : Tools::SConnectionObject(other) {
  *this = other;
}

H323Capabilities& H323Capabilities::operator=(const H323Capabilities& other) {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::operator=", "(orig)");
  // Without this check RemoveAll would delete the very capabilities that are about to be copied.
  if (&other == this) return *this;
  RemoveAll();
  Counterparts copies;
  for (const H323Capability* cap : other.table)
    if (cap != nullptr) copies.emplace_back(cap, Copy(*cap));
  // The set can't be copied as it is: its pointers lead to the other object's capabilities. The
  // pairs collected above translate them to the copies.
  TakeDescriptors(other, copies);
  return *this;
}

H323Capabilities::~H323Capabilities() { RemoveAll(); }

void H323Capabilities::PrintOn(std::ostream& out) const {
  // The stream's precision is used as an indent, less one and at least 1. A stream with the
  // default precision of 6 gives five spaces.
  const std::streamsize indent = std::max<std::streamsize>(out.precision() - 1, 1);
  for (const H323Capability* cap : table) out << std::string(size_t(indent), ' ') << *cap << ' ';
}

unsigned H323Capabilities::NextFreeNumber(unsigned start) const {
  unsigned candidate = start == 0 ? 1 : start;
  // The scan starts over after each clash, because an entry already passed may hold the next
  // number. With entries numbered 2 and 1 and a start of 1, the second entry pushes the candidate
  // to 2, the new scan pushes it to 3, and 3 is free.
  for (bool taken = true; taken;) {
    taken = false;
    for (const H323Capability* cap : table) {
      if (cap->GetCapabilityNumber() == candidate) {
        ++candidate;
        taken = true;
        break;
      }
    }
  }
  return candidate;
}

void H323Capabilities::Append(H323Capability* capability, unsigned number) {
  capability->SetCapabilityNumber(number);
  table.push_back(capability);
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::Add",
           "() Added capability: " << *capability);
}

// Takes ownership: from here on RemoveAll or the destructor deletes the capability. Any number it
// had is replaced by the lowest free one.
void H323Capabilities::Add(H323Capability* capability) {
  if (capability == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323Capabilities::Add",
             "() capability invalid -> discard add operation!");
    return;
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::Add",
           "(cap=" << static_cast<const void*>(capability) << ", *cap=" << *capability << ")");
  // The same object twice in the table would be deleted twice. The test is on the pointer, so an
  // equal but separate capability is still added.
  if (std::find(table.begin(), table.end(), capability) != table.end()) return;
  Append(capability, NextFreeNumber(1));
}

H323Capability* H323Capabilities::Copy(const H323Capability& capability) {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::Copy",
           "(cap=" << capability << ", " << static_cast<const void*>(&capability) << ")");
  H323Capability* copy = capability.CloneCapability();
  if (copy == nullptr) return nullptr;
  // The copy keeps the original's number if it is free here, and otherwise takes the next free one
  // above it: 3 becomes 4 when 3 is taken. The original stays with its owner.
  Append(copy, NextFreeNumber(capability.GetCapabilityNumber()));
  return copy;
}

void H323Capabilities::SetCapability(unsigned descriptorNum, unsigned simultaneousNum, H323Capability* capability) {
  if (capability == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323Capabilities::SetCapability",
             "() capability invalid -> discard set operation!");
    return;
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::SetCapability",
           "(descriptorNum=" << descriptorNum << ", simultaneousNum=" << simultaneousNum
                             << ", cap=" << static_cast<const void*>(capability) << ", *cap=" << *capability << ")");
  // Adding comes first because the set may only point to what the table owns. For a capability
  // already in the table this does nothing, so one capability can be placed in several groups.
  Add(capability);
  // Both positions count from 0, and missing places before them are created empty. Position 2 in
  // an empty set gives three descriptors, the first two without content.
  if (set.size() < size_t(descriptorNum) + 1) set.resize(size_t(descriptorNum) + 1);
  Descriptor& descriptor = set[descriptorNum];
  if (descriptor.size() < size_t(simultaneousNum) + 1) descriptor.resize(size_t(simultaneousNum) + 1);
  descriptor[simultaneousNum].push_back(capability);
}

void H323Capabilities::TakeDescriptors(const H323Capabilities& other, const Counterparts& counterpart) {
  // Descriptors are joined by position: entries of the other's descriptor 0 are appended to our
  // descriptor 0, and nothing already there is removed.
  if (set.size() < other.set.size()) set.resize(other.set.size());
  for (size_t d = 0; d < other.set.size(); ++d) {
    if (set[d].size() < other.set[d].size()) set[d].resize(other.set[d].size());
    for (size_t s = 0; s < other.set[d].size(); ++s) {
      for (const H323Capability* theirs : other.set[d][s]) {
        if (theirs == nullptr) continue;
        // The pairing is asked before the number, because a number may mean something else here.
        // If the other's number 1 was copied in as 4, a search for 1 would find our own, different
        // capability.
        H323Capability* mine = CounterpartOf(counterpart, theirs);
        if (mine == nullptr) mine = FindCapability1(theirs->GetCapabilityNumber());
        if (mine != nullptr) set[d][s].push_back(mine);
      }
    }
  }
}

bool H323Capabilities::Merge(const H323Capabilities& other) {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::Merge",
           "(cap=" << other << ", " << static_cast<const void*>(&other) << ")");
  // A capability of the other set may get another number here than it has there; its descriptor
  // entries follow the capability, not the number.
  Counterparts counterpart;
  for (const H323Capability* cap : other.table) {
    if (cap == nullptr) continue;
    // A capability that compares equal to one of ours isn't copied; the other's descriptor entries
    // will point to ours.
    H323Capability* mine = FindCapability2(*cap);
    if (mine == nullptr) mine = Copy(*cap);
    if (mine != nullptr) counterpart.emplace_back(cap, mine);
  }
  TakeDescriptors(other, counterpart);
  // The result depends on the table after merging, so it is false only when neither side
  // contributed a capability.
  const bool accepted = !table.empty();
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Capabilities::Merge",
           "() Received capability set, is " << (accepted ? "accepted" : "rejected"));
  return accepted;
}

void H323Capabilities::RemoveAll() {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::RemoveAll", "()");
  for (H323Capability* cap : table) {
    if (cap == nullptr) continue;
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::RemoveAll",
             "() deleting table entry (" << static_cast<const void*>(cap) << ")=" << *cap);
    delete cap;
  }
  table.clear();
  // The pointers in the set lead to the objects just deleted, so it has to be emptied in the same
  // call.
  set.clear();
}

// Forgets the capabilities without freeing them. The caller must have another owner for them, as
// the destructor will find an empty table.
void H323Capabilities::RemoveAllWithoutDel() {
  ClearTableWithoutDelete();
  ClearSetWithoutDelete();
}

void H323Capabilities::ClearTableWithoutDelete() { table.clear(); }

void H323Capabilities::ClearSetWithoutDelete() { set.clear(); }

H323Capability* H323Capabilities::FindCapability1(unsigned capabilityNumber) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
           "(cap num=" << capabilityNumber << ")");
  for (H323Capability* cap : table) {
    if (cap->GetCapabilityNumber() == capabilityNumber) {
      VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
               "() Found capability: " << *cap);
      return cap;
    }
  }
  return nullptr;
}

H323Capability* H323Capabilities::FindCapability2(const H323Capability& capability) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
           "(" << capability << ")");
  for (H323Capability* cap : table) {
    // Equality is whatever the capability's own Compare reports as 0; numbers play no part in this
    // search. The pointer returned still belongs to the table.
    if (cap->Compare(capability) == 0) {
      VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
               "() Found capability: " << *cap);
      return cap;
    }
  }
  return nullptr;
}

H323Capability* H323Capabilities::FindCapability3(const H245_Capability& cap) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
           "(" << cap.GetTagName() << ")");
  const unsigned tag = cap.GetTag();
  // H.245 has three neighbouring tags per medium, for receiving, transmitting and both. They are
  // treated alike, so the direction has no influence on the match.
  if (tag >= 1 && tag <= 3) return FindCapability6(H323Capability::Video, InnerTag(cap));
  if (tag >= 4 && tag <= 6) return FindCapability6(H323Capability::Audio, InnerTag(cap));
  if (tag >= 7 && tag <= 9) {
    // For data the subtype sits one level deeper, in the application field of a structure, where
    // InnerTag can't reach it.
    const auto* data = ChosenAs<H245_DataApplicationCapability>(cap);
    if (data == nullptr || data->application.GetObjectPtr() == nullptr) return nullptr;
    return FindCapability6(H323Capability::Data, int(data->application.GetTag()));
  }
  if (tag >= 15 && tag <= 17) return FindCapability6(H323Capability::UserInput, InnerTag(cap));
  if (tag == 22) return FindCapability6(H323Capability::TelephonyEvent, -1);  // receiveRTPAudioTelephonyEvent
  return nullptr;
}

H323Capability* H323Capabilities::FindCapability4(const H245_DataType& dataType) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
           "(" << dataType.GetTagName() << ")");
  switch (dataType.GetTag()) {
    case H245_DataType::e_videoData: return FindCapability6(H323Capability::Video, InnerTag(dataType));
    case H245_DataType::e_audioData: return FindCapability6(H323Capability::Audio, InnerTag(dataType));
    case H245_DataType::e_data: {
      const auto* data = ChosenAs<H245_DataApplicationCapability>(dataType);
      if (data == nullptr || data->application.GetObjectPtr() == nullptr) return nullptr;
      return FindCapability6(H323Capability::Data, int(data->application.GetTag()));
    }
    default: return nullptr;
  }
}

H323Capability* H323Capabilities::FindCapability5(const H245_ModeElement& modeElement) const {
  const H245_ModeElementType& type = modeElement.type;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
           "(" << type.GetTagName() << ")");
  switch (type.GetTag()) {
    case H245_ModeElementType::e_videoMode: return FindCapability6(H323Capability::Video, InnerTag(type));
    case H245_ModeElementType::e_audioMode: {
      const int mode = InnerTag(type);
      // The value -1 must be caught before the cast to unsigned. Audio modes are numbered
      // differently from audio capabilities, hence the translation into a subtype in the next
      // step.
      if (mode < 0) return nullptr;
      return FindCapability6(H323Capability::Audio, H323AudioCapability::SubTypeOfAudioMode(unsigned(mode)));
    }
    case H245_ModeElementType::e_dataMode: {
      const auto* data = ChosenAs<H245_DataMode>(type);
      if (data == nullptr || data->application.GetObjectPtr() == nullptr) return nullptr;
      return FindCapability6(H323Capability::Data, int(data->application.GetTag()));
    }
    default: return nullptr;
  }
}

H323Capability* H323Capabilities::FindCapability6(int mainType, int subType) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
           "(mainType=" << H323Capability::GetMainTypeName(mainType) << ", subtype=" << subType << ")");
  for (H323Capability* cap : table) {
    // A subtype of -1 accepts any capability of the main type, as the search for telephone events
    // uses it. The first match in table order wins.
    if (int(cap->GetMainType()) == mainType && (subType == -1 || int(cap->GetSubType()) == subType)) {
      VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Capabilities::FindCapability",
               "() Found capability: " << *cap);
      return cap;
    }
  }
  return nullptr;
}

void H323Capabilities::BuildPDU(H245_TerminalCapabilitySet& pdu) const {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Capabilities::BuildPDU", "(pdu)");
  pdu.IncludeOptionalField(H245_TerminalCapabilitySet::e_capabilityTable);
  pdu.capabilityTable.SetSize(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    auto& entry = static_cast<H245_CapabilityTableEntry&>(pdu.capabilityTable[i]);
    // This number is what ties the two halves of the message together: the descriptors below
    // repeat it in place of the capability, so it has to be unique within the table.
    entry.capabilityTableEntryNumber.SetValue(table[i]->GetCapabilityNumber());
    entry.IncludeOptionalField(H245_CapabilityTableEntry::e_capability);
    table[i]->OnSendingPDU(entry.capability);
  }
  pdu.IncludeOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors);
  pdu.capabilityDescriptors.SetSize(set.size());
  for (size_t d = 0; d < set.size(); ++d) {
    auto& descriptor = static_cast<H245_CapabilityDescriptor&>(pdu.capabilityDescriptors[d]);
    // Descriptors are numbered from 1 while the set counts from 0, so the one at position 0 goes
    // out as number 1.
    descriptor.capabilityDescriptorNumber.SetValue(unsigned(d + 1));
    descriptor.IncludeOptionalField(H245_CapabilityDescriptor::e_simultaneousCapabilities);
    descriptor.simultaneousCapabilities.SetSize(set[d].size());
    for (size_t s = 0; s < set[d].size(); ++s) {
      auto& alternative = static_cast<SAsnArray&>(descriptor.simultaneousCapabilities[s]);
      alternative.SetSize(set[d][s].size());
      // The pointers are used without a test. This relies on the places that fill the set, which
      // leave out null and store only capabilities held in the table.
      for (size_t k = 0; k < set[d][s].size(); ++k)
        static_cast<SAsnInteger&>(alternative[k]).SetValue(set[d][s][k]->GetCapabilityNumber());
    }
  }
}
