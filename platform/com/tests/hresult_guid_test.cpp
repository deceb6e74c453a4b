#include <gtest/gtest.h>

#include <string>

#include "com/ComError.h"
#include "com/Guid.h"
#include "com/HResult.h"

namespace {

constexpr GUID kSample = Com::GuidLiteral("{F8E55293-4C00-11D3-80BC-00105A653379}");

TEST(Guid, ParsesOnlyTheBracedForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{F8E55293-4C00-11D3-80BC-00105A653379}", true},
      {"{f8e55293-4c00-11d3-80bc-00105a653379}", true},
      {"{f8E55293-4c00-11D3-80bC-00105a653379}", true},
      {"F8E55293-4C00-11D3-80BC-00105A653379", false},      // no braces
      {"{F8E55293-4C00-11D3-80BC-00105A653379", false},     // no closing brace
      {"{F8E55293-4C00-11D3-80BC-00105A65337}", false},     // one digit short
      {"{F8E55293-4C00-11D3-80BC-00105A6533790}", false},   // one digit long
      {"{F8E55293-4C00-11D3-80BC-00105A65337G}", false},    // not a hex digit
      {"{F8E5529-34C00-11D3-80BC-00105A653379}", false},    // dash misplaced
      {"{F8E55293 4C00-11D3-80BC-00105A653379}", false},    // blank for a dash
      {"{F8E55293-4C00-11D3-80BC-00105A653379} ", false},   // trailing blank
      {"{+8E55293-4C00-11D3-80BC-00105A653379}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    GUID parsed = GUID_NULL;
    EXPECT_EQ(Com::ParseGuid(std::string(c.text), parsed), c.ok) << c.text;
    EXPECT_EQ(parsed, c.ok ? kSample : GUID_NULL) << c.text;

    std::string narrow(c.text);
    std::wstring wide(narrow.begin(), narrow.end());
    CLSID clsid = kSample;
    EXPECT_EQ(CLSIDFromString(wide.c_str(), &clsid), c.ok ? S_OK : CO_E_CLASSSTRING) << c.text;
    EXPECT_EQ(clsid, c.ok ? kSample : GUID_NULL) << c.text;
    IID iid = GUID_NULL;
    EXPECT_EQ(IIDFromString(wide.c_str(), &iid), c.ok ? S_OK : E_INVALIDARG) << c.text;
  }
  CLSID clsid;
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), CO_E_CLASSSTRING);
}

TEST(Guid, PrintsBracedInEitherCaseAndRoundTrips) {
  EXPECT_EQ(Com::GuidToString(kSample), "{F8E55293-4C00-11D3-80BC-00105A653379}");
  EXPECT_EQ(Com::GuidToWString(kSample, true), L"{f8e55293-4c00-11d3-80bc-00105a653379}");
  EXPECT_EQ(Com::GuidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");

  GUID odd;
  odd.Data1 = 0x0000000A;
  odd.Data2 = 0x00B0;
  odd.Data3 = 0xFFFF;
  for (int i = 0; i < 8; ++i) odd.Data4[i] = static_cast<uint8_t>(i * 37);
  GUID back;
  ASSERT_TRUE(Com::ParseGuid(Com::GuidToString(odd, true), back));
  EXPECT_EQ(back, odd);

  wchar_t buffer[39];
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  EXPECT_EQ(std::wstring(buffer), L"{F8E55293-4C00-11D3-80BC-00105A653379}");
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
}

TEST(HResult, Win32CodesTravelInFacilitySeven) {
  struct Case {
    long code;
    uint32_t hr;
  } cases[] = {{0, 0}, {5, 0x80070005u}, {2, 0x80070002u}, {1337, 0x80070539u}, {0x12345, 0x80072345u},
               {-5, static_cast<uint32_t>(-5)}, {static_cast<long>(static_cast<int32_t>(0x80004005u)), 0x80004005u}};
  for (const Case& c : cases) EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(c.code)), c.hr) << c.code;
  EXPECT_EQ(E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(E_OUTOFMEMORY, HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY));
  EXPECT_EQ(WIN32_FROM_HRESULT(E_INVALIDARG), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_ABORT));
}

TEST(HResult, ErrorTextsAndTheirFallbacks) {
  EXPECT_EQ(Com::GetErrorText(E_ACCESSDENIED), "Access is denied.");
  EXPECT_EQ(Com::GetErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
  EXPECT_EQ(Com::GetErrorText(E_FAIL), "Unspecified error");
  EXPECT_EQ(Com::GetErrorText(MakeHResult(0x80040205u)), "IDispatch error #5");
  EXPECT_EQ(Com::GetErrorText(MakeHResult(0x8004FFFFu)), "IDispatch error #65023");
  EXPECT_EQ(Com::GetErrorText(MakeHResult(0x87654321u)), "Unknown error 0x87654321");
  EXPECT_EQ(Com::GetErrorText(HRESULT_FROM_WIN32(4242)), "Unknown error 0x80071092");
  EXPECT_EQ(Com::FormatHResult(E_OUTOFMEMORY), "0x8007000E");
}

TEST(HResult, ComErrorCarriesItsResult) {
  try {
    Com::CheckHr(S_FALSE);
    Com::CheckHr(E_ABORT);
    FAIL() << "no exception";
  } catch (const Com::_com_error& e) {
    EXPECT_EQ(e.Error(), E_ABORT);
    EXPECT_EQ(e.ErrorMessage(), "Operation aborted");
  }
}

}  // namespace
