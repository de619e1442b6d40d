// WQL queries through the WMI layer, on the fixture namespace whose instances
// hold every value type: the input is the query text, run as given and as the
// condition of "SELECT * FROM Vexa_Values WHERE ...". A query is refused as
// invalid or its rows read to the end; the same query gives the same rows,
// and every object is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/text.h"
#include "platform/wmi.h"

namespace {

namespace wmi = vexa::wmi;
namespace vp = vexa::platform;

wmi::WmiPtr<wmi::IWbemServices>& Services() {
  static wmi::WmiPtr<wmi::IWbemServices> services;
  return services;
}

// Every row of the query as "name=value;...", or nothing when the query is
// refused; `result` is the HRESULT of the query or of the Next that failed.
std::vector<std::string> Rows(const std::u16string& query, wmi::HRESULT& result) {
  std::vector<std::string> rows;
  wmi::WmiPtr<wmi::IEnumWbemClassObject> results;
  result = Services()->ExecQuery(u"WQL", query, 0x30, nullptr, results.put());
  if (result != wmi::kS_OK) {
    VEXA_FUZZ_CHECK(result == wmi::kWBEM_E_INVALID_QUERY);
    VEXA_FUZZ_CHECK(!results);
    return rows;
  }
  VEXA_FUZZ_CHECK(results);
  for (;;) {
    wmi::WmiPtr<wmi::IWbemClassObject> row;
    std::uint32_t returned = 7;
    result = results->Next(wmi::kWBEM_INFINITE, 1, row.put(), &returned);
    if (result != wmi::kS_OK) {
      VEXA_FUZZ_CHECK(returned == 0 && !row);
      if (result == wmi::kWBEM_S_FALSE) result = wmi::kS_OK;
      break;
    }
    VEXA_FUZZ_CHECK(returned == 1 && row);
    std::string text;
    for (const std::u16string& name : row->PropertyNames()) {
      wmi::Variant value;
      wmi::CIMTYPE type = 0;
      VEXA_FUZZ_CHECK(row->Get(name, 0, &value, &type, nullptr) == wmi::kS_OK);
      text += vp::Utf16ToUtf8(name) + "=" + wmi::VariantText(value) + ";";
    }
    rows.push_back(std::move(text));
    // The fixture's class has two instances.
    VEXA_FUZZ_CHECK(rows.size() <= 2);
  }
  return rows;
}

void Run(const std::u16string& query) {
  wmi::HRESULT first = 0, second = 0;
  const std::vector<std::string> rows = Rows(query, first);
  VEXA_FUZZ_CHECK(Rows(query, second) == rows);
  VEXA_FUZZ_CHECK(first == second);
}

// A query of at most this many bytes; the layer's own bound is far above.
constexpr std::size_t kMaxInput = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("wql");
  if (::setenv("VEXA_WMI_FIXTURE", VEXA_FUZZ_WMI_FIXTURE, 1) != 0) {
    vexa::fuzz::Fail("cannot set VEXA_WMI_FIXTURE");
  }
  wmi::WmiPtr<wmi::IWbemLocator> locator;
  if (wmi::CreateWbemLocator(locator.put()) != wmi::kS_OK ||
      locator->ConnectServer(u"root\\vexatest", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                             Services().put()) != wmi::kS_OK) {
    vexa::fuzz::Fail("cannot reach the fixture namespace");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  static const std::int64_t live = wmi::LiveObjectCount();
  const std::u16string text = vp::Utf8ToUtf16(std::string(vexa::fuzz::Bytes(data, size)));
  Run(text);
  Run(u"SELECT * FROM Vexa_Values WHERE " + text);
  VEXA_FUZZ_CHECK(wmi::LiveObjectCount() == live);
  return 0;
}
