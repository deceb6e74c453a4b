#include "asn/AsnChoice.h"

#include "asn/AsnBmpString.h"
#include "asn/AsnInteger.h"
#include "asn/AsnObjectId.h"
#include "asn/AsnOctetString.h"
#include "asn/AsnStream.h"
#include "asn/AsnString.h"

#include "velklib/StandardAssert.h"
#include "velklib/String.h"

#include <typeinfo>

SAsnChoice::SAsnChoice(unsigned tag, int tagClass, unsigned rootCount, bool extendable, const char* names)
    : SAsnObject(tag, tagClass, extendable), rootCount(rootCount), names(names ? names : "") {}

SAsnChoice::SAsnChoice(const SAsnChoice& other)
    : SAsnObject(other),
      rootCount(other.rootCount),
      choice(other.choice ? static_cast<SAsnObject*>(other.choice->Clone()) : nullptr),
      names(other.names) {}

SAsnChoice& SAsnChoice::operator=(const SAsnChoice& other) {
  if (this == &other) return *this;
  // Cloned before the old value goes: the source may lie inside it.
  SAsnObject* copy = other.choice ? static_cast<SAsnObject*>(other.choice->Clone()) : nullptr;
  SAsnObject::operator=(other);
  rootCount = other.rootCount;
  names = other.names;
  DeleteChoice();
  choice = copy;
  return *this;
}

SAsnChoice::~SAsnChoice() { DeleteChoice(); }

void SAsnChoice::DeleteChoice() {
  delete choice;
  choice = nullptr;
}

int SAsnChoice::GetContentLength() const { return choice ? choice->GetContentLength() : 0; }
bool SAsnChoice::IsPrimitive() const { return choice ? choice->IsPrimitive() : false; }
bool SAsnChoice::Decode(SAsnStream& stream) { return stream.DecodeChoice(*this); }
void SAsnChoice::Encode(SAsnStream& stream) const { stream.EncodeChoice(*this); }

namespace {

// How deep a selection is passing its index on into nested CHOICE values on this thread.
thread_local unsigned t_selectionDepth = 0;

}  // namespace

void SAsnChoice::SetTag(unsigned index, int newClass) {
  SAsnObject::SetTag(index, newClass);
  DeleteChoice();
  if (!CreateAlternative() || !choice) return;
  // A CHOICE whose alternative is a CHOICE of its own type (or that comes back to it) would select
  // without end; such an alternative keeps its own initial index.
  if (typeid(*choice) == typeid(*this) || t_selectionDepth >= SAsnStream::MaxNesting) return;
  ++t_selectionDepth;
  choice->SetTag(index, newClass);
  --t_selectionDepth;
}

SAsnObject& SAsnChoice::GetObject() const {
  if (!choice) throw Tools::StandardAssertNoObject;
  return *choice;
}

template <class T>
T& SAsnChoice::GetAs() const {
  if (!choice) throw Tools::StandardAssertNoObject;
  T* typed = dynamic_cast<T*>(choice);
  if (!typed) throw Tools::StandardAssertBadArgument;
  return *typed;
}

SAsnInteger& SAsnChoice::GetAsInteger() const { return GetAs<SAsnInteger>(); }
SAsnObjectId& SAsnChoice::GetAsObjectId() const { return GetAs<SAsnObjectId>(); }
SAsnIA5String& SAsnChoice::GetAsIA5String() const { return GetAs<SAsnIA5String>(); }
SAsnGeneralString& SAsnChoice::GetAsGeneralString() const { return GetAs<SAsnGeneralString>(); }
SAsnBmpString& SAsnChoice::GetAsBmpString() const { return GetAs<SAsnBmpString>(); }

std::string SAsnChoice::GetTagName() const {
  if (tag == NoIndex) return "<uninitialised>";
  std::string name;
  if (AsnFindName(names, tag, name)) return name;
  const auto* nested = dynamic_cast<const SAsnChoice*>(choice);
  if (nested && nested->tag == tag && nested->tagClass == tagClass)
    return std::string(AsnObjectPointerTypeName) + "->" + nested->GetTagName();
  return Tools::FormatString("<%u>", tag);
}

void SAsnChoice::PrintOn(std::ostream& out) const {
  out << GetTagName();
  if (!choice) {
    out << " (0)";
    return;
  }
  out << ' ';
  choice->PrintOn(out);
}

bool SAsnChoice::DecodePer(SAsnStream& stream) {
  DeleteChoice();
  if (stream.IsAtEnd()) return stream.Fail("end of data before a choice");
  const SAsnStream::Nesting nested(stream);
  if (!nested.Entered()) return false;
  unsigned extension = 0;
  if (extendable && !stream.ReadBits(1, extension)) return false;
  if (!extension) {
    unsigned index = 0;
    if (rootCount >= 2 && stream.DecodeConstrainedNumber(0, int(rootCount - 1), index) < 0) return false;
    tag = index;
    bool created;
    {
      SAsnStream::ChargeScope charge(stream);
      created = CreateAlternative();
    }
    if (!stream.WithinBudget()) return false;
    if (!created || !choice) return stream.Fail("choice index without an alternative");
    return choice->Decode(stream);
  }
  unsigned n = 0;
  if (!stream.DecodeSmallNumber(n)) return false;
  if (n >= NoIndex - rootCount) return stream.Fail("choice extension index out of range");
  tag = rootCount + n;
  unsigned length = 0;
  if (stream.DecodeLength(0, SAsnStream::NoUpperBound, length) < 0) return false;
  bool created;
  {
    SAsnStream::ChargeScope charge(stream);
    created = CreateAlternative();
  }
  if (!stream.WithinBudget()) return false;
  if (created && choice) return stream.DecodeOpenTypeWindow(length, *choice);
  // An alternative this type does not know: its octets kept as they came.
  if (length == 0) return stream.Fail("empty choice extension");
  auto* raw = new SAsnOctetString(4, AsnUniversal);
  raw->SetSizeConstraint(AsnFixedRange, int(length), int(length));
  choice = raw;
  return raw->Decode(stream);
}

void SAsnChoice::EncodePer(SAsnStream& stream) const {
  if (tag == NoIndex) {
    stream.FailEncoding("choice without a chosen alternative");
    return;
  }
  if (extendable) {
    const bool extension = tag >= rootCount;
    stream.WriteBit(extension);
    if (extension) {
      stream.EncodeSmallNumber(tag - rootCount);
      if (choice)
        stream.EncodeOpenType(choice);
      else
        stream.FailEncoding("choice extension without a value");
      return;
    }
  } else if (tag >= rootCount) {
    stream.FailEncoding("choice index beyond the alternatives");
    return;
  }
  if (rootCount > 1) stream.EncodeConstrainedNumber(tag, 0, int(rootCount - 1));
  if (choice) choice->Encode(stream);
}
