#include "asn/AsnArray.h"

#include "asn/AsnStream.h"
#include "AsnSpareBuffers.h"

#include "velklib/TraceUtil.h"

#include <iomanip>
#include <stdexcept>

SAsnArray::SAsnArray(unsigned tag, int tagClass) : SAsnConstrainedObject(tag, tagClass) {}

SAsnArray::SAsnArray(const SAsnArray& other) : SAsnConstrainedObject(other) {
  AsnInternal::ReserveSpare(elements, other.elements.size());
  for (const SAsnObject* e : other.elements) elements.push_back(e ? static_cast<SAsnObject*>(e->Clone()) : nullptr);
}

SAsnArray& SAsnArray::operator=(const SAsnArray& other) {
  if (this == &other) return *this;
  // Cloned before the old elements go: the source may be one of them.
  std::vector<SAsnObject*> copies;
  copies.reserve(other.elements.size());
  for (const SAsnObject* e : other.elements) copies.push_back(e ? static_cast<SAsnObject*>(e->Clone()) : nullptr);
  SAsnConstrainedObject::operator=(other);
  RemoveAll();
  elements = std::move(copies);
  return *this;
}

SAsnArray::~SAsnArray() {
  RemoveAll();
  AsnInternal::KeepSpare(elements);
}

SAsnObject& SAsnArray::GetAt(size_t i) const {
  if (i >= elements.size() || !elements[i]) throw std::out_of_range("invalid vector<T> subscript");
  return *elements[i];
}

void SAsnArray::SetSize(size_t n) {
  while (elements.size() > n) {
    delete elements.back();
    elements.pop_back();
  }
  if (elements.empty())
    AsnInternal::ReserveSpare(elements, n);
  else
    elements.reserve(n);
  while (elements.size() < n) elements.push_back(CreateElement());
}

void SAsnArray::RemoveAll() {
  for (SAsnObject* e : elements) delete e;
  elements.clear();
}

void SAsnArray::SetConstraintBounds(int kind, int lower, int upper) {
  SetBounds(kind, lower, upper);
  if (kind == AsnUnconstrained) return;
  if (elements.size() < unsigned(lowerBound))
    SetSize(unsigned(lowerBound));
  else if (elements.size() > unsigned(upperBound))
    SetSize(unsigned(upperBound));
}

int SAsnArray::GetContentLength() const {
  int length = 0;
  for (const SAsnObject* e : elements)
    if (e) length += e->GetEncodedLength();
  return length;
}

bool SAsnArray::Decode(SAsnStream& stream) { return stream.DecodeArray(*this); }
void SAsnArray::Encode(SAsnStream& stream) const { stream.EncodeArray(*this); }

void SAsnArray::PrintOn(std::ostream& out) const {
  const int p = int(out.precision());
  out << elements.size() << " entries {\n" << Tools::TraceContinuationChar;
  for (size_t i = 0; i < elements.size(); ++i) {
    out << std::setw(p + 3) << "[" << i << "]=";
    out.precision(p + 2);
    if (elements[i]) elements[i]->PrintOn(out);
    out << Tools::TraceNewLine;
  }
  out << std::setw(p + 1) << "}";
}
