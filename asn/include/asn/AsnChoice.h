// CHOICE values: the chosen index (kept in the tag), the owned value of the chosen alternative, the
// number of root alternatives and the alternatives' names.
#pragma once

#include "asn/AsnObject.h"

#include <string>

class SAsnInteger;
class SAsnObjectId;
class SAsnIA5String;
class SAsnGeneralString;
class SAsnBmpString;

class SAsnChoice : public SAsnObject {
public:
  // No alternative is chosen; `tag` is the initial index. `names` holds the alternatives' names in
  // index order, each followed by a blank ("a b=5 c" numbers b 5 and c 6); it is kept by pointer: a
  // literal, or text that outlives the value and its copies.
  SAsnChoice(unsigned tag, int tagClass, unsigned rootCount, bool extendable, const char* names);
  SAsnChoice(const SAsnChoice& other);
  SAsnChoice& operator=(const SAsnChoice& other);
  ~SAsnChoice() override;

  void PrintOn(std::ostream& out) const override;
  std::string GetTypeName() const override { return "Choice"; }
  int GetContentLength() const override;
  bool IsPrimitive() const override;
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;
  // Selects: stores the index (and the class unless 4), deletes the chosen value, creates the
  // alternative and hands it the same index and class.
  void SetTag(unsigned index, int tagClass) override;
  // Creates the value of the alternative named by the present index and makes it the chosen value;
  // false (nothing chosen) for an index without an alternative.
  virtual bool CreateAlternative() = 0;
  virtual bool DecodePer(SAsnStream& stream);
  virtual void EncodePer(SAsnStream& stream) const;

  SAsnObject* GetObjectPtr() const { return choice; }
  // The chosen value; Tools::SStandardAssertMessage 2 when there is none.
  SAsnObject& GetObject() const;
  // The chosen value as that class: 2 when there is none, 8 when it is of another class.
  SAsnInteger& GetAsInteger() const;
  SAsnObjectId& GetAsObjectId() const;
  SAsnIA5String& GetAsIA5String() const;
  SAsnGeneralString& GetAsGeneralString() const;
  SAsnBmpString& GetAsBmpString() const;
  std::string GetTagName() const;

  unsigned GetRootCount() const { return rootCount; }
  const char* GetNames() const { return names; }

  // The index that means nothing is chosen.
  static constexpr unsigned NoIndex = 0xFFFFFFFFu;

protected:
  template <class T>
  T& GetAs() const;
  void DeleteChoice();

  unsigned rootCount;
  SAsnObject* choice = nullptr;
  const char* names;

  friend class SPerStream;
  friend class SBerStream;
};
