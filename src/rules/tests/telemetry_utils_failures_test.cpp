// "telemetryutils" when the store or the configuration cannot be had: each
// piece the common utilities library may fail to hand out gives its own code
// and line, and nothing is stored. Also the purge's 30-day cap.
#include "Engine.h"
#include "aged_rows_fixture.h"
#include "TelemetryCommonUtils/ConfigAccess.h"
#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"
#include "TelemetryUtilsImpl.h"
#include "common/stricmp.h"

namespace rules_test {
namespace {

namespace tcu = TelemetryCommonUtils;
using AnyMapInput = Telemetry::AnyMap;

// What the wrapped entry object keeps back.
enum class Withheld {
  kDataAccessLayer,    // getDataAccessLayer gives null
  kDaoFactory,         // getDAOFactory "SQLITE" fails
  kDataObjectFactory,  // getDataObjectFactory "SQLITE_OBJECT" fails
  kRuleDataObject,     // createDataObject of RuleData fails (other rows are made)
  kConfigFactory,      // getConfigAccessFactory gives null
};

class WithholdingObjectFactory final : public tcu::IDataObjectFactory {
 public:
  explicit WithholdingObjectFactory(tcu::IDataObjectFactory* real) : real_(real) {}
  int createDataObject(const char* name, tcu::IDataObject** out) override {
    if (name != nullptr && tcu::_stricmp(name, "RuleData") == 0) {
      if (out != nullptr) *out = nullptr;
      return tcu::kDataAccessUnknownType;
    }
    return real_->createDataObject(name, out);
  }
  void destroy() override {
    real_->destroy();
    delete this;
  }

 private:
  tcu::IDataObjectFactory* real_;
};

class WithholdingLayer final : public tcu::IDataAccessLayer {
 public:
  WithholdingLayer(tcu::IDataAccessLayer* real, Withheld withheld)
      : real_(real), withheld_(withheld) {}
  int getDAOFactory(const char* type, tcu::IDAOFactory** out) override {
    if (withheld_ == Withheld::kDaoFactory) {
      *out = nullptr;
      return tcu::kDataAccessNotConstructed;
    }
    return real_->getDAOFactory(type, out);
  }
  int getDataObjectFactory(const char* type, tcu::IDataObjectFactory** out) override {
    if (withheld_ == Withheld::kDataObjectFactory) {
      *out = nullptr;
      return tcu::kDataAccessNotConstructed;
    }
    const int result = real_->getDataObjectFactory(type, out);
    if (result == 0 && withheld_ == Withheld::kRuleDataObject) {
      *out = new WithholdingObjectFactory(*out);
    }
    return result;
  }
  void release() override {
    real_->release();
    delete this;
  }

 private:
  tcu::IDataAccessLayer* real_;
  Withheld withheld_;
};

// The library's real entry object, less one piece.
class WithholdingUtils final : public tcu::ITelemetryCommonUtils {
 public:
  WithholdingUtils(tcu::ITelemetryCommonUtils* real, Withheld withheld)
      : real_(real), withheld_(withheld) {}
  tcu::IDataAccessLayer* getDataAccessLayer() override {
    if (withheld_ == Withheld::kDataAccessLayer) return nullptr;
    tcu::IDataAccessLayer* layer = real_->getDataAccessLayer();
    return layer == nullptr ? nullptr : new WithholdingLayer(layer, withheld_);
  }
  void* reservedGetter1() override { return nullptr; }
  void* reservedGetter2() override { return nullptr; }
  void* reservedGetter3() override { return nullptr; }
  tcu::IConfigAccessFactory* getConfigAccessFactory() override {
    return withheld_ == Withheld::kConfigFactory ? nullptr : real_->getConfigAccessFactory();
  }
  tcu::IDataSerializerFactory* getDataSerializerFactory() override {
    return real_->getDataSerializerFactory();
  }
  tcu::ITeleDataFormatterFactory* getTeleDataFormatterFactory() override {
    return real_->getTeleDataFormatterFactory();
  }
  tcu::crypto::ICryptoAPI* getCryptoAPI() override { return real_->getCryptoAPI(); }
  void release() override {}  // the test owns it

 private:
  tcu::ITelemetryCommonUtils* real_;
  Withheld withheld_;
};

class UtilsFailureTest : public PluginsTest {
 protected:
  void SetUp() override {
    PluginsTest::SetUp();
    WriteInstalledConfig({}, "  <purge daysAfter=\"7\"/>\n");
    fs::create_directories(WorkingConfig().parent_path());
    fs::copy_file(program_ / "Config.xml", WorkingConfig());
  }
  void TearDown() override {
    Restore();
    PluginsTest::TearDown();
  }
  // From now on, new "telemetryutils" objects get the entry object less `withheld`.
  void Withhold(Withheld withheld) {
    Restore();
    real_ = Telemetry::Engine().commonUtils;
    ASSERT_NE(real_, nullptr);
    wrapper_ = std::make_unique<WithholdingUtils>(real_, withheld);
    Telemetry::Engine().commonUtils = wrapper_.get();
  }
  void Restore() {
    if (real_ != nullptr) Telemetry::Engine().commonUtils = real_;
    real_ = nullptr;
    wrapper_.reset();
  }

  struct Called {
    std::int32_t code;
    std::string result;  // "result" of the output, or "<none>"
  };
  // One call on a new object, as a script's request makes one.
  static Called Call(const char* method, AnyMapInput input) {
    Telemetry::TelemetryUtilsImpl* utils = new Telemetry::TelemetryUtilsImpl();
    Telemetry::AnyMap output;
    Called called{utils->invokeMethod(method, input, output), "<none>"};
    utils->release();
    auto found = output.find("result");
    if (found != output.end()) called.result = boost::any_cast<std::string>(found->second);
    return called;
  }
  static std::int32_t DeleteOld() {
    Telemetry::TelemetryUtilsImpl* utils = new Telemetry::TelemetryUtilsImpl();
    const std::int32_t code = utils->deleteOldClientData(30);
    utils->release();
    return code;
  }

  static AnyMapInput Key(const std::string& key) { return {{"key", key}}; }
  static AnyMapInput Bookmark(const std::string& key, const std::string& value) {
    return {{"key", key}, {"value", value}};
  }
  static AnyMapInput PurgeSetting() {
    return {{"sectionPath", std::string("/settings/purge")}, {"key", std::string("daysAfter")}};
  }

  tcu::ITelemetryCommonUtils* real_ = nullptr;
  std::unique_ptr<WithholdingUtils> wrapper_;
};

// Each piece kept back: the code every method that needs it returns, the
// line it logs, and what stays usable.
TEST_F(UtilsFailureTest, EachMissingPieceHasItsCode) {
  ASSERT_EQ(Telemetry::initCryptoAPI(), 0) << AllLines();
  // "known" has a row before anything is withheld.
  ASSERT_EQ(Call("setbookmarkdata", Bookmark("known", "b0")).code, 0);

  struct Step {
    const char* method;
    AnyMapInput input;
    std::int32_t code;
    std::string result;
  };
  struct Case {
    const char* label;
    Withheld withheld;
    const char* line;  // the Error line logged by the object (with its code)
    std::vector<Step> steps;
    std::int32_t deleteOld;
  } cases[] = {
      {"no data-access layer",
       Withheld::kDataAccessLayer,
       "Failed to get the Data Access Layer interface with error -17",
       {{"setbookmarkdata", Bookmark("r1", "x"), -18, "<none>"},
        {"getbookmarkdata", Key("known"), -18, "<none>"},
        {"getlastsuccessfulruntime", Key("known"), -18, "<none>"},
        {"setlastsuccessfulruntime", Key("r1"), -18, "<none>"},
        // Nothing after the layer is asked for, the configuration neither.
        {"getconfigvalue", PurgeSetting(), -30, "<none>"}},
       -18},
      {"no access-object factory",
       Withheld::kDaoFactory,
       "Failed to get Sqlite DAO Factory with error -18",
       {{"setbookmarkdata", Bookmark("r1", "x"), -18, "<none>"},
        {"getbookmarkdata", Key("known"), -18, "<none>"},
        {"setlastsuccessfulruntime", Key("known"), -18, "<none>"},
        {"getconfigvalue", PurgeSetting(), 0, "7"}},
       -18},
      {"no data-object factory",
       Withheld::kDataObjectFactory,
       "Failed to get Sqlite DataObject Factory with error -19",
       {{"setbookmarkdata", Bookmark("r1", "x"), -19, "<none>"},
        {"setbookmarkdata", Bookmark("known", "x"), -19, "<none>"},
        {"setlastsuccessfulruntime", Key("r1"), -19, "<none>"},
        // A rule with a row needs no row object.
        {"setlastsuccessfulruntime", Key("known"), 0, "<none>"},
        {"getbookmarkdata", Key("known"), 0, "b0"}},
       0},
      {"no RuleData row object",
       Withheld::kRuleDataObject,
       "Failed to get DataObject with error -22",
       {{"setbookmarkdata", Bookmark("r1", "x"), -22, "<none>"},
        {"setbookmarkdata", Bookmark("known", "x"), -22, "<none>"},
        // The twin reports the same fault as -18, with its own line.
        {"setlastsuccessfulruntime", Key("r1"), -18, "<none>"},
        {"getbookmarkdata", Key("known"), 0, "b0"}},
       0},
      {"no configuration factory",
       Withheld::kConfigFactory,
       "Failed to get Config Factory with error -30",
       {{"getconfigvalue", PurgeSetting(), -30, "<none>"},
        {"getbookmarkdata", Key("known"), 0, "b0"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Withhold(c.withheld);
    const int before = Count("Error", c.line);
    for (const Step& step : c.steps) {
      const Called called = Call(step.method, step.input);
      EXPECT_EQ(called.code, step.code) << step.method;
      EXPECT_EQ(called.result, step.result) << step.method;
    }
    EXPECT_GE(Count("Error", c.line), before + 1) << AllLines();
    EXPECT_EQ(DeleteOld(), c.deleteOld);
    Restore();
    // Nothing was stored: "r1" has no row, "known" kept its bookmark.
    EXPECT_EQ(Call("getbookmarkdata", Key("r1")).result, "");
    EXPECT_EQ(Call("getlastsuccessfulruntime", Key("r1")).result, "");
    EXPECT_EQ(Call("getbookmarkdata", Key("known")).result, "b0");
  }
  EXPECT_EQ(Count("Error", "Failed to store data with error -18"), 1) << AllLines();
}

// A store that cannot hold the tables: the access object is not made (-20).
TEST_F(UtilsFailureTest, AStoreWithoutTablesHasNoAccessObject) {
  fs::create_directories(root_ / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db");
  ASSERT_EQ(Telemetry::initCryptoAPI(), 0) << AllLines();
  for (const char* method : {"setbookmarkdata", "getbookmarkdata", "getlastsuccessfulruntime",
                             "setlastsuccessfulruntime"}) {
    EXPECT_EQ(Call(method, Bookmark("r1", "x")).code, -20) << method;
  }
  EXPECT_EQ(DeleteOld(), -20);
  EXPECT_EQ(Telemetry::cleanOldClientData(), -20);
  EXPECT_EQ(Count("Error", "Failed to get DAO with error -20"), 6) << AllLines();
  // The configuration does not need the store.
  EXPECT_EQ(Call("getconfigvalue", PurgeSetting()).result, "7");
}

// Without the common utilities library (the start-up could not load it) the
// store methods and the purge answer -7; the configuration is out of reach.
TEST_F(UtilsFailureTest, WithoutTheCommonUtilitiesLibrary) {
  fs::remove(program_ / "vexashared.so");
  ASSERT_EQ(Telemetry::initCryptoAPI(), -7);
  ASSERT_EQ(Telemetry::Engine().commonUtils, nullptr);
  for (const char* method : {"setbookmarkdata", "getbookmarkdata", "getlastsuccessfulruntime",
                             "setlastsuccessfulruntime"}) {
    EXPECT_EQ(Call(method, Bookmark("r1", "x")).code, -7) << method;
  }
  EXPECT_EQ(DeleteOld(), -7);
  EXPECT_EQ(Telemetry::cleanOldClientData(), -7);
  EXPECT_EQ(Call("getconfigvalue", PurgeSetting()).code, -30);
  EXPECT_EQ(Count("Error", "Failed to load commonutils with error -7"), 8) << AllLines();
}

// Rows around the 30-day cap: no setting keeps a row past 30 days, and the
// default (no setting, or one out of range) is 30 days, not more.
TEST_F(AgedRowsTest, PurgeKeepsNoRowPastThirtyDays) {
  const char* const kNoFile = "(no Config.xml)";
  struct Case {
    const char* setting;  // null: no purge element
    std::vector<std::string> left;
  } cases[] = {
      {nullptr, {"29d"}},      {kNoFile, {"29d"}},    {"", {"29d"}},
      {"30", {"29d"}},         {"31", {"29d"}},       {"45", {"29d"}},
      {"0", {"29d"}},          {"4294967326", {"29d"}}, {"31days", {"29d"}},
      {"junk", {"29d"}},       {"28", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(absent)");
    fs::remove(root_ / "ProgramData/Corvane/Telemetry/TelemetryClientDB.db");
    SeedAged({{"46d", 46}, {"31d", 31}, {"29d", 29}});
    fs::remove(WorkingConfig());
    if (c.setting != kNoFile) WritePurgeSetting(c.setting);
    // As a run does: start-up (which opens the store for the run), purge,
    // tear-down; the next case deletes the file only once it is closed.
    ASSERT_EQ(Telemetry::initCryptoAPI(), 0);
    EXPECT_EQ(Telemetry::cleanOldClientData(), 0) << AllLines();
    Telemetry::uninitCryptoAPI();
    EXPECT_EQ(Keys(), c.left);
  }
}

}  // namespace
}  // namespace rules_test
