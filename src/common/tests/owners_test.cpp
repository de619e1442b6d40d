// The owners of objects that go back to their maker (Owned) and of cJSON
// trees (JsonTree): each gives its object back exactly once, through the
// operation or function it names, and never one it has handed on.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "common/json_tree.h"
#include "common/owned.h"

namespace TelemetryCommonUtils {
namespace {

// An object of a library: it records which of its operations freed it.
class Lent {
 public:
  explicit Lent(std::vector<std::string>& log) : log_(log) {}
  void destroy() { log_.push_back("destroy"); }
  long release() {  // a count, as reference-counted objects return
    log_.push_back("release");
    return 0;
  }
  void Release() { log_.push_back("Release"); }

 private:
  std::vector<std::string>& log_;
};

TEST(OwnedTest, GivesTheObjectBackOnceThroughItsOwnOperation) {
  std::vector<std::string> log;
  Lent a(log), b(log), c(log);
  {
    Destroying<Lent> destroyed(&a);
    Releasing<Lent> released(&b);
    Owned<Lent, &Lent::Release> capital(&c);
    EXPECT_TRUE(log.empty());
  }
  // Last declared goes first.
  EXPECT_EQ(log, (std::vector<std::string>{"Release", "release", "destroy"}));

  log.clear();
  {
    Releasing<Lent> handedOn(&a);
    Lent* kept = handedOn.release();  // the caller's again: not given back here
    EXPECT_EQ(kept, &a);
    Releasing<Lent> empty;
    Destroying<Lent> replaced(&b);
    replaced.reset(&c);  // b goes back now, c at the end of the scope
    EXPECT_EQ(log, std::vector<std::string>{"destroy"});
  }
  EXPECT_EQ(log, (std::vector<std::string>{"destroy", "destroy"}));
}

std::vector<cJSON*> g_deleted;
void RecordingDelete(cJSON* tree) {
  g_deleted.push_back(tree);
  cJSON_Delete(tree);
}

TEST(JsonTreeTest, DeletesThroughTheFunctionItWasGiven) {
  g_deleted.clear();
  cJSON* made = cJSON_CreateObject();
  ASSERT_NE(made, nullptr);
  {
    JsonTree tree(made, JsonDelete{&RecordingDelete});
    ASSERT_NE(cJSON_AddStringToObject(tree.get(), "key", "value"), nullptr);
    JsonTree moved(std::move(tree));  // the deleter travels with the tree
  }
  EXPECT_EQ(g_deleted, std::vector<cJSON*>{made});

  // Handed on into another tree: the new parent deletes it, not the owner.
  g_deleted.clear();
  JsonTree parent(cJSON_CreateObject());
  {
    JsonTree child(cJSON_CreateArray(), JsonDelete{&RecordingDelete});
    cJSON_AddItemToObject(parent.get(), "child", child.release());
  }
  EXPECT_TRUE(g_deleted.empty());
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(parent.get(), "child")));
}

}  // namespace
}  // namespace TelemetryCommonUtils
