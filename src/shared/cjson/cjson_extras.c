/* The two functions this JSON library adds to cJSON. */
#include <cjson/cJSON.h>

#define CJSON_EXTRA_API __attribute__((visibility("default")))

/* A new parsed item when the whole text is one JSON object or one JSON array
   (white space around it allowed), null otherwise. Text after the value makes
   the text something else, so it is refused rather than silently dropped. */
CJSON_EXTRA_API cJSON* is_JSONobjectORlist(const char* text) {
  if (text == NULL) return NULL;
  const char* end = NULL;
  cJSON* item = cJSON_ParseWithOpts(text, &end, 1);
  if (item == NULL) return NULL;
  if (!cJSON_IsObject(item) && !cJSON_IsArray(item)) {
    cJSON_Delete(item);
    return NULL;
  }
  return item;
}

/* Frees a text printed by cJSON. */
CJSON_EXTRA_API void cJSON_FreeItem(void* printed) {
  if (printed != NULL) cJSON_free(printed);
}
