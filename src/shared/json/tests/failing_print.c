/* Test double of cjson.so whose printer fails, as cJSON's does when it cannot
   allocate: everything else comes from the real module's code. */
#include <cjson/cJSON.h>

__attribute__((visibility("default"))) char* cJSON_PrintUnformatted(const cJSON* item) {
  (void)item;
  return NULL;
}
