// The row objects of the four tables. Fields are plain values; LastModified is
// never filled (the tables keep it).
#pragma once

#include <string>

#include "TelemetryCommonUtils/DataAccess.h"

namespace TelemetryCommonUtils {
namespace store {

// Each row object frees itself in destroy(), which deletes this. So it must come from new, as the
// rows of getStaticData do, and must not be used after that call.
class ClientData final : public IClientData, public IDataObject {
 public:
  // common_ is never set in the code shown, so every row type here answers 0.
  int getCommonField() override { return common_; }
  std::string getKey() override { return key_; }
  std::string getValue() override { return value_; }
  int getValueSize() override { return valueSize_; }
  std::string getLastModified() override { return lastModified_; }
  void setKey(const char* key) override { key_ = key != nullptr ? key : ""; }
  // A null pointer or a length of zero or less stores an empty value; otherwise exactly length
  // bytes are copied, zero bytes included. valueSize_ takes length as passed either way, so
  // setValue(nullptr, 5) leaves the value empty and the size 5.
  void setValue(const char* data, int length) override {
    value_.assign(data != nullptr && length > 0 ? data : "",
                  data != nullptr && length > 0 ? length : 0);
    valueSize_ = length;
  }
  // This sets the size alone and leaves value_ as it was, so the two can disagree.
  void setValueSize(int size) override { valueSize_ = size; }
  void destroy() override { delete this; }

  // Direct access for the data-access object.
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  // The strings are taken by value and moved in, so temporaries are not copied. The size is stored
  // as given and not checked against value.size().
  void assign(std::string key, std::string value, int valueSize) {
    key_ = std::move(key);
    value_ = std::move(value);
    valueSize_ = valueSize;
  }

 private:
  int common_ = 0;
  std::string key_;
  std::string value_;
  std::string lastModified_;
  int valueSize_ = 0;
};

class RuleData final : public IRuleData, public IDataObject {
 public:
  int getCommonField() override { return common_; }
  std::string getRuleId() override { return ruleId_; }
  std::string getBookmarkData() override { return bookmark_; }
  std::string getLastModified() override { return lastModified_; }
  std::string getLastRunStatus() override { return lastRunStatus_; }
  std::string getLastSuccessfulRunTime() override { return lastSuccessfulRunTime_; }
  void setRuleId(const std::string& value) override { ruleId_ = value; }
  void setBookmarkData(const std::string& value) override { bookmark_ = value; }
  void setLastRunStatus(const std::string& value) override { lastRunStatus_ = value; }
  void setLastSuccessfulRunTime(const std::string& value) override {
    lastSuccessfulRunTime_ = value;
  }
  void destroy() override { delete this; }

 private:
  int common_ = 0;
  std::string ruleId_;
  std::string bookmark_;
  std::string lastModified_;
  std::string lastRunStatus_;
  std::string lastSuccessfulRunTime_;
};

class StaticData final : public IStaticData, public IDataObject {
 public:
  int getCommonField() override { return common_; }
  std::string getKey() override { return key_; }
  std::string getValue() override { return value_; }
  std::string getLastModified() override { return lastModified_; }
  void setKey(const char* key) override { key_ = key != nullptr ? key : ""; }
  // This follows the same rule as ClientData::setValue but has no size field, so the stored length
  // is the size.
  void setValue(const char* data, int length) override {
    value_.assign(data != nullptr && length > 0 ? data : "",
                  data != nullptr && length > 0 ? length : 0);
  }
  void destroy() override { delete this; }

 private:
  int common_ = 0;
  std::string key_;
  std::string value_;
  std::string lastModified_;
};

class UploadBacklogData final : public IUploadBacklogData, public IDataObject {
 public:
  int getCommonField() override { return common_; }
  // Either pointer may be null and is then skipped. The answer is always true, even for a row
  // whose range was never set (0 and 0).
  bool getRange(int* start, int* end) override {
    if (start != nullptr) *start = start_;
    if (end != nullptr) *end = end_;
    return true;
  }
  std::string getLastModified() override { return lastModified_; }
  // Both ends are stored as given, and start is not checked against end.
  void setRange(int start, int end) override {
    start_ = start;
    end_ = end;
  }
  void destroy() override { delete this; }

 private:
  int common_ = 0;
  int start_ = 0;
  int end_ = 0;
  std::string lastModified_;
};

}  // namespace store
}  // namespace TelemetryCommonUtils
