// Scripting.Dictionary: keys in insertion order, any value but an array as a key, binary or text
// comparison of string keys.
#include "Dictionary.h"

#include <cstring>

#include "BuiltinHelpers.h"
#include "Text.h"

namespace Vbs {

namespace {

enum EDictionaryMember : DispId {
  kItem = DispIdValue,
  kAdd = 1,
  kCount,
  kExists,
  kItems,
  kKey,
  kKeys,
  kRemove,
  kRemoveAll,
  kCompareMode,
  kHashVal,
};

constexpr SMemberName kMembers[] = {
    {L"Item", kItem},     {L"Add", kAdd},         {L"Count", kCount},         {L"Exists", kExists},
    {L"Items", kItems},   {L"Key", kKey},         {L"Keys", kKeys},           {L"Remove", kRemove},
    {L"RemoveAll", kRemoveAll}, {L"CompareMode", kCompareMode}, {L"HashVal", kHashVal},
};


}  // namespace

SDictionary::SDictionary(const SRuntimeContext& ctx) : SLibraryObject(ctx, kMembers) {}

std::wstring SDictionary::NormalKey(const SVariant& key) const {
  // Numbers of any subtype with one value are one key; text, dates and objects are keys of their own.
  auto number = [](double d) {
    if (d == 0.0) d = 0.0;  // -0 and 0 are one key
    wchar_t bits[sizeof d / sizeof(wchar_t) + 1] = {};
    std::memcpy(bits, &d, sizeof d);
    return std::wstring(L"n") + std::wstring(bits, sizeof d / sizeof(wchar_t));
  };
  switch (key.Type()) {
    case EVarType::Empty: return L"e";
    case EVarType::Null: return L"z";
    case EVarType::String: return L"s" + (textCompare ? Text::Lower(key.StringValue()) : key.StringValue());
    case EVarType::Date: return L"d" + number(key.RealValue()).substr(1);
    case EVarType::Object: return L"o" + std::to_wstring(reinterpret_cast<uintptr_t>(key.ObjectRef().Get()));
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
    case EVarType::Boolean:
      return number(static_cast<double>(key.IntValue()));
    case EVarType::Currency: return number(static_cast<double>(key.IntValue()) / 10000.0);
    case EVarType::Single:
    case EVarType::Double:
      return number(key.RealValue());
    default: Raise(kErrTypeMismatch);
  }
}

SVariant SDictionary::Key(std::span<SVariant* const> args, size_t index) {
  if (index >= args.size() || !args[index]) Raise(kErrNotOptional);
  const SVariant& v = *args[index];
  if (v.IsArray()) Raise(kErrTypeMismatch);
  return v;  // objects are keys by identity, not by their default value
}

size_t SDictionary::Find(const SVariant& key) const {
  auto it = index.find(NormalKey(key));
  return it == index.end() ? npos : it->second;
}

size_t SDictionary::Insert(const SVariant& key, SVariant item) {
  index.emplace(NormalKey(key), keys.size());
  keys.push_back(key);
  items.push_back(std::move(item));
  return keys.size() - 1;
}

void SDictionary::Reindex() {
  index.clear();
  for (size_t i = 0; i < keys.size(); ++i) index.emplace(NormalKey(keys[i]), i);
}

SVariant SDictionary::Call(DispId id, unsigned kind, std::span<SVariant* const> args) {
  const bool put = kind & (InvokePut | InvokePutRef);
  switch (id) {
    case kItem: {
      if (put) {
        CheckCount(args, 2, 2);
        SVariant key = Key(args, 0);
        size_t at = Find(key);
        if (at == npos) Insert(key, *args[1]);
        else items[at] = *args[1];
        return SVariant();
      }
      CheckCount(args, 1, 1);
      SVariant key = Key(args, 0);
      size_t at = Find(key);
      // Reading a missing key adds it with an Empty item.
      if (at == npos) at = Insert(key, SVariant());
      return items[at];
    }
    case kAdd: {
      CheckCount(args, 2, 2);
      SVariant key = Key(args, 0);
      if (Find(key) != npos) Raise(kErrKeyExists);
      Insert(key, *args[1]);
      return SVariant();
    }
    case kCount:
      CheckCount(args, 0, 0);
      return SVariant::Long(static_cast<int32_t>(keys.size()));
    case kExists:
      CheckCount(args, 1, 1);
      return SVariant::Boolean(Find(Key(args, 0)) != npos);
    case kItems:
      CheckCount(args, 0, 0);
      return BuiltinImpl::MakeArray(items);
    case kKeys:
      CheckCount(args, 0, 0);
      return BuiltinImpl::MakeArray(keys);
    case kKey: {
      if (!put) Raise(kErrNoSuchMember);
      CheckCount(args, 2, 2);
      SVariant oldKey = Key(args, 0);
      SVariant newKey = Key(args, 1);
      size_t at = Find(oldKey);
      if (at == npos) Raise(kErrElementNotFound);
      size_t clash = Find(newKey);
      if (clash != npos && clash != at) Raise(kErrKeyExists);
      keys[at] = newKey;
      Reindex();
      return SVariant();
    }
    case kRemove: {
      CheckCount(args, 1, 1);
      size_t at = Find(Key(args, 0));
      if (at == npos) Raise(kErrElementNotFound);
      keys.erase(keys.begin() + static_cast<ptrdiff_t>(at));
      items.erase(items.begin() + static_cast<ptrdiff_t>(at));
      Reindex();
      return SVariant();
    }
    case kRemoveAll:
      CheckCount(args, 0, 0);
      keys.clear();
      items.clear();
      index.clear();
      return SVariant();
    case kCompareMode: {
      if (!put) {
        CheckCount(args, 0, 0);
        return SVariant::Long(textCompare ? 1 : 0);
      }
      CheckCount(args, 1, 1);
      int32_t mode = ToLong(Value(args, 0), ctx);
      // The mode is fixed once the dictionary holds anything.
      if (mode < 0 || !keys.empty()) Raise(kErrInvalidCall);
      textCompare = mode >= 1;
      return SVariant();
    }
    case kHashVal: {
      CheckCount(args, 1, 1);
      std::wstring normal = NormalKey(Key(args, 0));
      uint32_t hash = 0;
      for (wchar_t c : normal) hash = hash * 31 + static_cast<uint32_t>(c);
      return SVariant::Long(static_cast<int32_t>(hash % 1201));
    }
    default:
      Raise(kErrNoSuchMember);
  }
}

std::unique_ptr<SHostEnumerator> SDictionary::Enumerate(SHostError&) {
  return std::make_unique<SValueEnumerator>(keys);
}

}  // namespace Vbs
