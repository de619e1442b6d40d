// The platform's COM: GUID texts, BSTRs, per-thread initialisation and
// CoCreateInstance through the registry.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace {

namespace vp = vexa::platform;

// data1 comes from the first group, data2 from the second, and data4[0] from the first byte of the
// fourth group, 0x9A.
TEST(ComGuidTest, TextRoundTripAndRefusals) {
  const wchar_t* text = L"{50CCECAC-7286-4CA0-9AD0-E309A2318482}";
  vp::ComGuid g;
  ASSERT_TRUE(vp::ParseComGuid(text, g));
  EXPECT_EQ(g.data1, 0x50CCECACu);
  EXPECT_EQ(g.data2, 0x7286);
  EXPECT_EQ(g.data4[0], 0x9A);
  EXPECT_EQ(vp::ComGuidToText(g), text);
  vp::ComGuid lower;
  ASSERT_TRUE(vp::ParseComGuid(L"50ccecac-7286-4ca0-9ad0-e309a2318482", lower));
  EXPECT_EQ(lower, g);  // braces optional, either case; the text is braced upper case
  // The refused texts are, in order: empty, one digit short, a non-hex digit, parentheses instead
  // of braces, and a digit where a hyphen belongs.
  for (const wchar_t* bad :
       {L"", L"{50CCECAC-7286-4CA0-9AD0-E309A231848}", L"{50CCECAC-7286-4CA0-9AD0-E309A231848G}",
        L"(50CCECAC-7286-4CA0-9AD0-E309A2318482)", L"50CCECAC07286-4CA0-9AD0-E309A2318482"}) {
    EXPECT_FALSE(vp::ParseComGuid(bad, g)) << vexa::testkit::Narrow(bad);
  }
  EXPECT_EQ(vp::ComGuidToText(vp::kIID_IUnknown), L"{00000000-0000-0000-C000-000000000046}");
}

TEST(BstrTest, LengthPrefixedAndNullSafe) {
  vp::BSTR b = vp::SysAllocString(L"Grüße");
  ASSERT_NE(b, nullptr);
  // The length counts wide characters, not bytes: the five letters give 5.
  EXPECT_EQ(vp::SysStringLen(b), 5u);
  EXPECT_STREQ(b, L"Grüße");
  vp::SysFreeString(b);
  // A given length keeps the embedded null, and a terminator follows at index 3.
  vp::BSTR embedded = vp::SysAllocStringLen(L"a\0b", 3);
  EXPECT_EQ(vp::SysStringLen(embedded), 3u);
  EXPECT_EQ(embedded[3], L'\0');
  vp::SysFreeString(embedded);
  // A null source gives a null BSTR with length 0, and freeing null does nothing.
  EXPECT_EQ(vp::SysAllocString(nullptr), nullptr);
  EXPECT_EQ(vp::SysStringLen(nullptr), 0u);
  vp::SysFreeString(nullptr);
}

TEST(CoInitializeTest, CountsPerThread) {
  EXPECT_EQ(vp::CoInitializeCountForThread(), 0);
  // The first call on a thread gives S_OK and each repeat gives S_FALSE; the count is kept per
  // thread, so a new thread still sees 0.
  EXPECT_EQ(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded), vp::kS_OK);
  EXPECT_EQ(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded), vp::kS_FALSE);
  std::thread other([] { EXPECT_EQ(vp::CoInitializeCountForThread(), 0); });
  other.join();
  vp::CoUninitialize();
  vp::CoUninitialize();
  vp::CoUninitialize();  // one too many changes nothing
  EXPECT_EQ(vp::CoInitializeCountForThread(), 0);
}

class CoCreateTest : public vexa::testkit::MachineRootTest {};

TEST_F(CoCreateTest, ClassesComeFromTheRegistry) {
  const vp::ComGuid clsid = vp::ComGuidFromText(L"{50CCECAC-7286-4CA0-9AD0-E309A2318482}");
  // The out pointer starts non-null so the test can see that a failure sets it to nullptr.
  void* out = reinterpret_cast<void*>(1);
  // Before CoInitializeEx on this thread, creation is refused as not initialised.
  EXPECT_EQ(vp::CoCreateInstance(clsid, nullptr, vp::kClsctxAll, vp::kIID_IUnknown, &out),
            vp::kCO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
  ASSERT_GE(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded), 0);
  // The fresh machine root has no class registered under this CLSID.
  EXPECT_EQ(vp::CoCreateInstance(clsid, nullptr, vp::kClsctxAll, vp::kIID_IUnknown, &out),
            vp::kREGDB_E_CLASSNOTREG);
  // A registered module that cannot be loaded, or has no creation export.
  const std::wstring key =
      L"Software\\Classes\\CLSID\\{50CCECAC-7286-4CA0-9AD0-E309A2318482}\\InprocServer32";
  // The first module path cannot be loaded; libc.so.6 loads but has no creation export. Both give
  // E_FAIL, and the out pointer stays null.
  for (const std::wstring& module :
       {std::wstring(L"/nonexistent/server.so"), std::wstring(L"libc.so.6")}) {
    SetValue(key, L"", module);
    EXPECT_EQ(vp::CoCreateInstance(clsid, nullptr, vp::kClsctxAll, vp::kIID_IUnknown, &out),
              vp::kE_FAIL);
    EXPECT_EQ(out, nullptr);
  }
  // A null out pointer is refused with E_POINTER.
  EXPECT_EQ(vp::CoCreateInstance(clsid, nullptr, vp::kClsctxAll, vp::kIID_IUnknown, nullptr),
            vp::kE_POINTER);
  // Balances the single CoInitializeEx call of this test.
  vp::CoUninitialize();
}

}  // namespace
