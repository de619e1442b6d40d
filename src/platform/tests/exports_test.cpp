// vexaplatform.so exports the platform's API and nothing else: no internal
// helpers, no standard-library instantiations another library could bind to.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/exports.h"

namespace vexa::testkit {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(PlatformExportsTest, OnlyThePlatformApiIsExported) {
  const ExportList list = ListExports(VEXAPLATFORM_SO, SymbolNames::Demangled);
  ASSERT_TRUE(list.started);
  ASSERT_FALSE(list.names.empty());
  for (const std::string& name : list.names) {
    const bool api = StartsWith(name, "vexa::platform::") ||
                     StartsWith(name, "typeinfo for vexa::platform::") ||
                     StartsWith(name, "typeinfo name for vexa::platform::") ||
                     StartsWith(name, "vtable for vexa::platform::");
    EXPECT_TRUE(api) << "exported: " << name;
    EXPECT_EQ(name.find("vexa::platform::detail::"), std::string::npos) << "exported: " << name;
    EXPECT_EQ(name.find("(anonymous namespace)"), std::string::npos) << "exported: " << name;
  }
}

TEST(PlatformExportsTest, PublicEntriesAndClassDataStayExported) {
  const std::set<std::string> names = ListExports(VEXAPLATFORM_SO, SymbolNames::Demangled).names;
  // One of each kind: a free function, a member, a class's vtable and its
  // type information (other libraries derive from Waitable and cast to it).
  for (const std::string& wanted : {std::string("vexa::platform::WriteFileAtomically("),
                                    std::string("vexa::platform::AppendFile::Append("),
                                    std::string("vtable for vexa::platform::Event"),
                                    std::string("typeinfo for vexa::platform::Waitable")}) {
    bool found = false;
    for (const std::string& name : names) found = found || StartsWith(name, wanted);
    EXPECT_TRUE(found) << "not exported: " << wanted;
  }
}

}  // namespace
}  // namespace vexa::testkit
