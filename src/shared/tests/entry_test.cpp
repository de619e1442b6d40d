// The entry object: one process-wide, reference-counted instance and the
// objects its slots hand out.
#include <atomic>
#include <thread>
#include <vector>

#include "EntryHandOuts.h"
#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/DataSerializer.h"
#include "TelemetryCommonUtils/TeleDataFormatter.h"
#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "TelemetryCommonUtilsImpl.h"
#include "shared_fixture.h"

namespace vexa::testkit {
namespace {

using TelemetryCommonUtils::ITelemetryCommonUtils;
using TelemetryCommonUtils::TelemetryCommonUtilsImpl;

class EntryObjectTest : public SharedLibraryTest {};

TEST_F(EntryObjectTest, NullOutPointerIsRefusedAndLogged) {
  EXPECT_EQ(GetTelemetryCommonUtils(nullptr), -1);
  EXPECT_TRUE(Logged("GetTelemetryCommonUtils called without an out pointer"))
      << ReadLog(L"telemetry.txt");
}

TEST_F(EntryObjectTest, SharedWhileHeldAndMadeAfreshAfterTheLastRelease) {
  ITelemetryCommonUtils* first = nullptr;
  ITelemetryCommonUtils* second = nullptr;
  ASSERT_EQ(GetTelemetryCommonUtils(&first), 0);
  const auto created = TelemetryCommonUtilsImpl::CreatedCount();
  ASSERT_EQ(GetTelemetryCommonUtils(&second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(TelemetryCommonUtilsImpl::CreatedCount(), created);

  second->release();
  // Still held once: the same object comes back.
  ITelemetryCommonUtils* third = nullptr;
  ASSERT_EQ(GetTelemetryCommonUtils(&third), 0);
  EXPECT_EQ(third, first);
  EXPECT_EQ(TelemetryCommonUtilsImpl::CreatedCount(), created);
  third->release();
  first->release();

  ITelemetryCommonUtils* fresh = nullptr;
  ASSERT_EQ(GetTelemetryCommonUtils(&fresh), 0);
  EXPECT_EQ(TelemetryCommonUtilsImpl::CreatedCount(), created + 1);
  fresh->release();
}

TEST_F(EntryObjectTest, SlotsHandOutWhatIsBuiltAndNullForTheRest) {
  ITelemetryCommonUtils* utils = nullptr;
  ASSERT_EQ(GetTelemetryCommonUtils(&utils), 0);
  EXPECT_EQ(utils->reservedGetter1(), nullptr);
  EXPECT_EQ(utils->reservedGetter2(), nullptr);
  EXPECT_EQ(utils->reservedGetter3(), nullptr);
  // Slot 0: the process-wide data-access layer, released by its own release.
  TelemetryCommonUtils::IDataAccessLayer* layer = utils->getDataAccessLayer();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(utils->getDataAccessLayer(), layer);
  layer->release();
  layer->release();
  // Slot 5: a new serialiser factory on every call, freed by its destroy.
  TelemetryCommonUtils::IDataSerializerFactory* serializers = utils->getDataSerializerFactory();
  ASSERT_NE(serializers, nullptr);
  TelemetryCommonUtils::IDataSerializer* json = nullptr;
  EXPECT_EQ(serializers->createSerializer("json", &json), 0);
  ASSERT_NE(json, nullptr);
  json->destroy();
  serializers->destroy();
  // Slot 6: a new envelope formatter factory on every call, freed by its destroy.
  TelemetryCommonUtils::ITeleDataFormatterFactory* formatters =
      utils->getTeleDataFormatterFactory();
  ASSERT_NE(formatters, nullptr);
  TelemetryCommonUtils::ITeleDataFormatterFactory* otherFormatters =
      utils->getTeleDataFormatterFactory();
  EXPECT_NE(otherFormatters, formatters);
  otherFormatters->destroy();
  TelemetryCommonUtils::ITeleDataFormatter* formatter = nullptr;
  EXPECT_EQ(formatters->createFormatter("TelemetryJSON", &formatter), 0);
  ASSERT_NE(formatter, nullptr);
  formatter->destroy();
  formatters->destroy();
  // The cryptography facade: one process-wide object, released by its own release.
  TelemetryCommonUtils::crypto::ICryptoAPI* crypto = utils->getCryptoAPI();
  ASSERT_NE(crypto, nullptr);
  TelemetryCommonUtils::crypto::ICryptoAPI* again = utils->getCryptoAPI();
  EXPECT_EQ(again, crypto);
  again->release();
  crypto->release();

  // A new, independent factory on every call.
  TelemetryCommonUtils::IConfigAccessFactory* a = utils->getConfigAccessFactory();
  TelemetryCommonUtils::IConfigAccessFactory* b = utils->getConfigAccessFactory();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a->destroy();
  // Releasing the entry object leaves what it handed out usable.
  utils->release();
  TelemetryCommonUtils::IConfigReader* reader = nullptr;
  EXPECT_EQ(b->getConfigReader("xml", &reader), 0);
  ASSERT_NE(reader, nullptr);
  reader->destroy();
  b->destroy();
}

TEST_F(EntryObjectTest, ConcurrentRequestsAndReleasesKeepOneInstance) {
  ITelemetryCommonUtils* held = nullptr;
  ASSERT_EQ(GetTelemetryCommonUtils(&held), 0);
  const auto created = TelemetryCommonUtilsImpl::CreatedCount();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ITelemetryCommonUtils* utils = nullptr;
        if (GetTelemetryCommonUtils(&utils) != 0 || utils != held) ++mismatches;
        if (utils) utils->release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(TelemetryCommonUtilsImpl::CreatedCount(), created);
  held->release();

  // Without a holder, racing first requests and last releases never hand out
  // a deleted object (the sanitizer build turns a use after free into a failure).
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ITelemetryCommonUtils* utils = nullptr;
        if (GetTelemetryCommonUtils(&utils) != 0) {
          ++mismatches;
          continue;
        }
        if (utils->reservedGetter1() != nullptr) ++mismatches;
        utils->release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vexa::testkit
