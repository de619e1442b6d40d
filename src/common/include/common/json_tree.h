// One owner for cJSON trees. The deleter holds the cJSON_Delete it calls:
// the library's own unless the owner is given another, so a module that
// resolves cJSON's functions at run time passes the one it resolved (and then
// must always pass it: the default names the linked library's function).
//
//   JsonTree linked(cJSON_CreateObject());
//   JsonTree resolved(table.CreateObject(), JsonDelete{table.Delete});
#pragma once

#include <cjson/cJSON.h>

#include <memory>

namespace TelemetryCommonUtils {

struct JsonDelete {
  void (*deleteTree)(cJSON*) = &::cJSON_Delete;
  void operator()(cJSON* tree) const noexcept { deleteTree(tree); }
};

using JsonTree = std::unique_ptr<cJSON, JsonDelete>;

}  // namespace TelemetryCommonUtils
