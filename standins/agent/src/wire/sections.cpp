/*
 * Holds named text values grouped into sections, as a map of maps keyed by wide strings, and
 * converts them to and from a JSON object of objects through UTF-8 conversion. insert refuses an
 * empty section or key name and overwrites any existing value. getPropValue leaves out untouched
 * when either name is absent. FromJson adds entries through insert, so it follows the same rules.
 */
#include "sections.h"

#include "platform/text.h"

namespace vexa::agentwire {

namespace vp = vexa::platform;

bool Sections::getPropValue(const std::wstring& section, const std::wstring& key,
                            std::wstring& out) const {
  const auto s = map_.find(section);
  if (s == map_.end()) return false;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return false;
  out = k->second;
  return true;
}

bool Sections::insert(const std::wstring& section, const std::wstring& key,
                      const std::wstring& value) {
  if (section.empty() || key.empty()) return false;
  map_[section][key] = value;
  return true;
}

JsonPtr Sections::ToJson() const {
  JsonPtr object(cJSON_CreateObject());
  // std::map iterates in key order, so sections and their keys come out sorted by their
  // wide-string names rather than in insertion order.
  for (const auto& [section, values] : map_) {
    cJSON* inner = cJSON_AddObjectToObject(object.get(), vp::WideToUtf8(section).c_str());
    for (const auto& [key, value] : values)
      cJSON_AddStringToObject(inner, vp::WideToUtf8(key).c_str(), vp::WideToUtf8(value).c_str());
  }
  return object;
}

Sections Sections::FromJson(const cJSON* object) {
  Sections sections;
  const cJSON* section = nullptr;
  cJSON_ArrayForEach(section, object) {
    if (!cJSON_IsObject(section) || section->string == nullptr) continue;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, section) {
      if (cJSON_IsString(entry) && entry->string != nullptr)
        (void)sections.insert(vp::Utf8ToWide(section->string), vp::Utf8ToWide(entry->string),
                              vp::Utf8ToWide(entry->valuestring));  // empty names are skipped
    }
  }
  return sections;
}

}  // namespace vexa::agentwire
