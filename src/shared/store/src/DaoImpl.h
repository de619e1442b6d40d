// The data-access objects of the four tables. Each holds one reference on the
// SQLite manager for its life and makes its table when missing.
#pragma once

#include "BatchCut.h"
#include "DaoSupport.h"
#include "TelemetryCommonUtils/DataAccess.h"

namespace TelemetryCommonUtils {
namespace store {

// The statements that make the tables.
extern const char16_t kCreateClientData[];
extern const char16_t kCreateRuleData[];
extern const char16_t kCreateStaticData[];
extern const char16_t kCreateUploadbacklogData[];

// The batch window of getBatchRange as one statement: the largest AutoId at or
// after the first (bound 1) whose running total of ValueSize from the first
// stays within the budget (bound 2), totalled over every row to the end of the
// table. The cutter (BatchCut.h) gives the same answer reading only the rows
// the window can reach, and runs this for sizes it cannot add up itself.
extern const char16_t kBatchWindowSql[];
// The same answer as a correlated query that totals the rows before every
// candidate (quadratic); bound to first, budget, first. For comparisons.
extern const char16_t kBatchWindowCorrelatedSql[];

class ClientDAOImpl final : public IClientDAO, public IDAO {
 public:
  ClientDAOImpl();
  int insertClientData(IClientData* row) override;
  int getClientDataByKey(const std::string& key, std::list<IClientData*>& out) override;
  int getFirstClientData(int count, std::list<IClientData*>& out) override;
  int getClientDataRange(int first, int last, std::list<IClientData*>& out) override;
  int getBatchRange(int start, int budget, int* first, int* last) override;
  int deleteClientDataByKey(const std::string& key) override;
  int deleteFirstClientData(int count) override;
  int deleteClientDataRange(int first, int last) override;
  int deleteClientDataRangeLargerThan(int first, int last, int size) override;
  int getClientDataCount() override;
  int deleteAllClientData() override;
  int deleteClientDataOlderThan(unsigned days) override;
  int deleteClientDataLargerThan(int size) override;
  void release() override { delete this; }

 private:
  int ReadRows(const char16_t* sql, const Binder& bind, std::list<IClientData*>& out);
  DaoConnection mgr_;
  // Used only through Cut, which needs the connection lock of mgr_ held.
  BatchCutter cutter_;
  // The database's text encoding once read (0 before); with the connection
  // lock of mgr_ held.
  int textEncoding_ = 0;
};

class RuleDAOImpl final : public IRuleDAO, public IDAO {
 public:
  RuleDAOImpl();
  int insertRuleData(IRuleData* row) override;
  int getBookmarkData(const std::string& ruleId, std::string& out) override;
  int getLastSuccessfulRunTime(const std::string& ruleId, std::string& out) override;
  int getLastRunStatus(const std::string& ruleId, std::string& out) override;
  int updateBookmarkData(const std::string& ruleId, const std::string& bookmark) override;
  int updateLastRunStatus(const std::string& ruleId, const std::string& status) override;
  int updateLastSuccessfulRunTime(const std::string& ruleId) override;
  int deleteRuleData(const std::string& ruleId) override;
  int deleteAllRuleData() override;
  void release() override { delete this; }

 private:
  int ReadText(const char16_t* sql, const std::string& ruleId, std::string& out);
  DaoConnection mgr_;
};

class StaticDAOImpl final : public IStaticDAO, public IDAO {
 public:
  StaticDAOImpl();
  int insertStaticData(IStaticData* row) override;
  int getStaticData(const std::string& key, IStaticData** out) override;
  int updateStaticData(const std::string& key, const std::string& value) override;
  int deleteStaticData(const std::string& key) override;
  int deleteAllStaticData() override;
  void release() override { delete this; }

 private:
  DaoConnection mgr_;
};

class UploadBacklogDAOImpl final : public IUploadBacklogDAO, public IDAO {
 public:
  UploadBacklogDAOImpl();
  int addUploadGroup(IUploadBacklogData* range, int* id) override;
  int getUploadGroupIdAt(int offset, int* id) override;
  int getMaxEndId(int* out) override;
  int getUploadGroup(int id, IUploadBacklogData** out) override;
  int purgeByUploadGroupId(int id) override;
  int purgeAll() override;
  int getUploadGroupCount() override;
  void release() override { delete this; }
  int addUploadGroups(const int* starts, const int* ends, int count, int* ids) override;

 private:
  DaoConnection mgr_;
};

}  // namespace store
}  // namespace TelemetryCommonUtils
