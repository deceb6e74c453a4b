/*
 * Checks reference counting, the trace lines it writes, notifier handles and the type queries of
 * the object base. Counted reports its destruction through a flag owned by the test, which shows
 * the moment a release deletes it. Target records what a notifier delivered, while SNotifier
 * handles share the function objects that its macros make. The trace test changes process-wide
 * state, so it sets the module level to 0 and detaches its stream before it ends.
 */
#include "velklib/Object.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "velklib/Trace.h"

namespace {

// The flag must outlive the object, because the destructor writes through the pointer.
struct Counted : Tools::SRefCnt {
  explicit Counted(bool* deleted) : deleted(deleted) {}
  ~Counted() override { *deleted = true; }
  bool* deleted;
};

struct Target {
  int calls = 0, first = 0, second = 0, plain = 0;
  void OnEvent(int a, int b) { ++calls; first = a; second = b; }
  void OnPlain() { ++plain; }
  VK_NOTIFIER(Target, OnEvent);
  VK_NOTIFIER(Target, OnPlain);
};

struct Base : Tools::SObject {};
struct Derived : Base {};

TEST(RefCnt, CountsAndDeletesAtZero) {
  bool deleted = false;
  // A new object has count 0, so the first VK_INCREF takes the first reference. The VK_DECREF that
  // returns 0 has already deleted the object.
  auto* obj = new Counted(&deleted);
  EXPECT_EQ(obj->GetRefCount(), 0);
  EXPECT_EQ(VK_INCREF(obj), 1);
  EXPECT_EQ(VK_INCREF(obj), 2);
  EXPECT_EQ(VK_DECREF(obj), 1);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(VK_DECREF(obj), 0);
  EXPECT_TRUE(deleted);
}

TEST(RefCnt, DecRefWithoutDeleteKeepsObject) {
  bool deleted = false;
  // This object lives on the stack, so a deleting release must never bring it to zero.
  Counted obj(&deleted);
  obj.IncRef(__FILE__, __LINE__);
  EXPECT_EQ(obj.DecRefWithoutDelete(__FILE__, __LINE__), 0);
  EXPECT_FALSE(deleted);
}

TEST(RefCnt, TraceLinesFollowModuleLevel) {
  Tools::TraceInit();
  std::ostringstream sink;
  Tools::TraceSetStream(&sink);
  bool deleted = false;
  Counted obj(&deleted);  // registers the module once tracing is on
  unsigned module = Tools::RefCntTraceModule();
  ASSERT_NE(module, 0u);
  EXPECT_EQ(Tools::TraceGetModuleName(module), "RefCnt    ");

  struct Case { int level; std::string expected; };
  // Level 7 prints the count and the call's place, level 6 the count alone, level 5 nothing. Both
  // kinds of slash end a folder name, so "/x/y\callleg.src" is shortened to "callleg.src".
  for (const Case& c : {Case{7, "() 1 callleg.src(12)\n"}, Case{6, "() 1\n"}, Case{5, ""}}) {
    sink.str("");
    Tools::TraceSetModuleLevel(c.level, module);
    obj.IncRef("/x/y\\callleg.src", 12);
    const std::string text = sink.str();
    if (c.expected.empty()) {
      EXPECT_EQ(text, "") << "level " << c.level;
    } else {
      // Only the tail is compared. The size check must stop the test first, or the subtraction
      // below would wrap around.
      ASSERT_GE(text.size(), c.expected.size()) << "level " << c.level;
      EXPECT_EQ(text.substr(text.size() - c.expected.size()), c.expected) << "level " << c.level;
      EXPECT_NE(text.find("SRefCnt::IncRef"), std::string::npos);
    }
    // Returns the count to 0, so that each level prints the same count of 1.
    obj.DecRefWithoutDelete(nullptr, 0);
  }
  Tools::TraceSetModuleLevel(0, module);
  Tools::TraceSetStream(nullptr);
}

TEST(Notifier, CopiesShareOneFunctionObject) {
  Target target;
  Tools::SNotifier first(new Target::OnEvent_SNotifier(&target));
  EXPECT_EQ(first.GetRefCount(), 1);
  {
    Tools::SNotifier a(first), b(first);
    Tools::SNotifier c;
    c = b;
    // The four holders are first, a, b and c.
    EXPECT_EQ(first.GetRefCount(), 4);
    c = c;  // same object: no count change
    EXPECT_EQ(first.GetRefCount(), 4);
    c.Notify(3, 9);
  }
  EXPECT_EQ(first.GetRefCount(), 1);
  EXPECT_EQ(target.calls, 1);
  EXPECT_EQ(target.first, 3);
  EXPECT_EQ(target.second, 9);

  Tools::SNotifier plain(new Target::OnPlain_SNotifier(&target));
  plain.Notify(1, 2);
  EXPECT_EQ(target.plain, 1);

  Tools::SNotifier empty;
  empty.Notify(1, 2);  // does nothing
}

TEST(SmartPointer, CompareOrdersByAddress) {
  Target target;
  Tools::SNotifier a(new Target::OnEvent_SNotifier(&target));
  Tools::SNotifier b(new Target::OnEvent_SNotifier(&target));
  Tools::SNotifier a2(a);
  EXPECT_EQ(a.Compare(a2), 0);
  // Either allocation may get the lower address, so the expected sign is worked out at run time.
  const bool aLower = reinterpret_cast<uintptr_t>(a.GetObject()) < reinterpret_cast<uintptr_t>(b.GetObject());
  EXPECT_EQ(a.Compare(b), aLower ? -1 : 1);
  EXPECT_EQ(b.Compare(a), aLower ? 1 : -1);
}

TEST(Object, TypeQueries) {
  Derived d1, d2;
  Base b;
  EXPECT_EQ(d1.Compare(d2), 0);
  EXPECT_NE(d1.Compare(b), 0);
  // The order of two different types is left open; swapping the operands must only reverse the
  // sign.
  EXPECT_EQ(d1.Compare(b), -b.Compare(d1));
  EXPECT_EQ(d1.IsKindOf(typeid(Derived)), 1);
  EXPECT_STREQ(d1.GetClassName(), "class (anonymous namespace)::Derived");
  std::ostringstream out;
  out << b;
  EXPECT_EQ(out.str(), "class (anonymous namespace)::Base");
  EXPECT_EQ(b.Clone(), nullptr);
  EXPECT_EQ(b.HashFunction(), 0u);
}

}  // namespace
