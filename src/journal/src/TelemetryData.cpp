// The telemetry record channel. Part of vexajournal.so only.
#include "LogUtils/TelemetryData.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LogUtils/LogEvent.h"
#include "platform/clock.h"

namespace LogUtils {
namespace Telemetry {

#if VEXA_TEST_HOOKS
// Called while a record line is built; tests make it throw. Null when unused.
void (*g_recordLineHookForTesting)() = nullptr;
#endif

namespace {
constexpr char kSource[] = "Source\\TelemetryLogUtils";
constexpr char kComponent[] = "TelemetryPPData";

// The record tree, its nodes held flat so that neither building, writing nor
// freeing a deep tree recurses.
class SectionsData final : public ITelemetryData {
 public:
  SectionsData() { clear(); }

  void set(const wchar_t* path, const wchar_t* value) override {
    if (path == nullptr || value == nullptr) return;
    try {
      std::wstring_view rest(path);
      std::size_t node = 0;
      for (;;) {
        const std::size_t slash = rest.find(L'/');
        const std::wstring_view head = rest.substr(0, slash);
        const std::wstring_view tail =
            slash == std::wstring_view::npos ? std::wstring_view() : rest.substr(slash + 1);
        std::size_t child = kNone;
        for (const std::size_t candidate : nodes_[node].children) {
          if (nodes_[candidate].name == head) {
            child = candidate;
            break;
          }
        }
        if (child == kNone) {
          child = nodes_.size();
          nodes_.push_back(Node{std::wstring(head), std::wstring(), false, {}});
          nodes_[node].children.push_back(child);
          if (tail.empty()) {
            nodes_[child].value = value;
            nodes_[child].hasValue = true;
            return;
          }
        } else if (tail.empty()) {
          return;  // the first value set for a path stays
        }
        node = child;
        rest = tail;
      }
    } catch (...) {
      // A value that cannot be stored is left out of the record.
    }
  }

  void release() override { delete this; }

  // "{"Owner":"<owner>", "Timestamp": <seconds>, <tree>}", then the builder
  // starts again from an empty tree, however the logging ended.
  void log(const wchar_t* owner) {
    struct Emptier {
      SectionsData& data;
      ~Emptier() { data.clear(); }
    } emptier{*this};
    text_.clear();
    writeTree();
#if VEXA_TEST_HOOKS
    if (g_recordLineHookForTesting) g_recordLineHookForTesting();
#endif
    std::wstring line = L"{\"Owner\":\"";
    line += owner ? owner : L"";
    line += L"\", \"Timestamp\": ";
    line += std::to_wstring(vexa::platform::UnixTime());
    line += L", ";
    line += text_;
    line += L"}";
    LogEvent(kSource, __LINE__, Info, kComponent, getLogManager(), GlobalMode)(owner ? owner : L"",
                                                                               L"%s", line.c_str());
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Node {
    std::wstring name;
    std::wstring value;
    bool hasValue;
    std::vector<std::size_t> children;
  };

  void clear() {
    nodes_.clear();
    nodes_.push_back(Node{L"teledata", std::wstring(), false, {}});
    text_.clear();
    text_.shrink_to_fit();
  }

  // The tree text, without white space or escaping.
  void writeTree() {
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next child
    auto open = [this, &stack](std::size_t index) {
      const Node& node = nodes_[index];
      text_ += L'"';
      text_ += node.name;
      text_ += L"\":";
      if (!node.children.empty()) {
        text_ += L'{';
        stack.emplace_back(index, 0);
      } else if (node.hasValue) {
        text_ += L'"';
        text_ += node.value;
        text_ += L'"';
      }
    };
    open(0);
    while (!stack.empty()) {
      auto& [index, next] = stack.back();
      const Node& node = nodes_[index];
      if (next == node.children.size()) {
        text_ += L'}';
        stack.pop_back();
        continue;
      }
      if (next > 0) text_ += L',';
      const std::size_t child = node.children[next++];
      open(child);  // may grow the stack: `index` and `next` are not used after
    }
  }

  std::vector<Node> nodes_;  // nodes_[0] is the root, "teledata"
  std::wstring text_;
};
}  // namespace

}  // namespace Telemetry
}  // namespace LogUtils

using LogUtils::Telemetry::ITelemetryData;

ITelemetryData* getITelemetryData() {
  try {
    return new (std::nothrow) LogUtils::Telemetry::SectionsData();
  } catch (...) {
    return nullptr;
  }
}

void log_telemetry_data(const wchar_t* owner, ITelemetryData* data) {
  if (data == nullptr) return;
  try {
    static_cast<LogUtils::Telemetry::SectionsData*>(data)->log(owner);
  } catch (...) {
    // The line is dropped; the builder was emptied all the same.
  }
}

void log_telemetry_dataW(const wchar_t* topic, const wchar_t* text) {
  if (text == nullptr) return;
  try {
    LogUtils::LogEvent(LogUtils::Telemetry::kSource, __LINE__, LogUtils::Info,
                       LogUtils::Telemetry::kComponent, getLogManager(),
                       LogUtils::GlobalMode)(topic, L"%s", text);
  } catch (...) {
  }
}

void log_telemetry_dataA(const wchar_t* topic, const char* text) {
  if (text == nullptr) return;
  try {
    LogUtils::LogEvent(LogUtils::Telemetry::kSource, __LINE__, LogUtils::Info,
                       LogUtils::Telemetry::kComponent, getLogManager(),
                       LogUtils::GlobalMode)(topic, "%s", text);
  } catch (...) {
  }
}
