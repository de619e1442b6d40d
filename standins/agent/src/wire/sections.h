// SectionsHandle as the framework and the agent pass it: sections of named
// text values, carried in a message header as {"section": {"key": "value"}}.
#pragma once

#include <map>
#include <string>

#include "hlxmgmtextn/hlx_agent.h"
#include "wire.h"

namespace vexa::agentwire {

class Sections : public HLXExtension::SectionsHandle {
 public:
  using Map = std::map<std::wstring, std::map<std::wstring, std::wstring>>;

  bool getPropValue(const std::wstring& section, const std::wstring& key,
                    std::wstring& out) const override;
  bool insert(const std::wstring& section, const std::wstring& key,
              const std::wstring& value) override;

  const Map& map() const { return map_; }
  JsonPtr ToJson() const;
  // Takes the string entries of an object of objects; anything else is skipped.
  static Sections FromJson(const cJSON* object);

 private:
  Map map_;
};

}  // namespace vexa::agentwire
