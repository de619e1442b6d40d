// hlxmgmtextn.so: the management agent's extension framework, as a client of
// the agent stand-in (`vexa-agent serve`). A product creates the process-wide
// agent instance, registers its endpoint objects with it and then receives the
// agent's calls on the framework's own threads, one thread per call.
//
// Names chosen here (the agent's interface leaves them to us):
// - HlxAgent accessors: getDataChannel, getPropertyCollectionService,
//   getDataChannelService, getPolicyEnforcementService,
//   getTaskEnforcementService, getUpdateService.
// - IHlxAgentPolicyEnforcement::validatePolicy and
//   IHlxAgentDataChannelEndpoint::onDataRequest: the six-argument slots the
//   agent stand-in never calls.
// - IHlxTaskScheduleInfo::setMaxRunMinutes (the integer after "enabled") and
//   setStartSecond (the integer after the start minute).
// - The unnamed IHlxAgentUpdate slots are showUpdateDialog, setUpdateProgress,
//   setUpdateStateEvent and endUpdateDialog, as the updater's own callback
//   names them.
//
// Lifetime: every object this library hands out (the instance, its data
// channel, agent information and scheduler) stays allocated for the life of
// the process. After releaseInstance every call on them fails cleanly (false,
// null or HLX_E_RELEASED), so a thread still holding a pointer from
// getInstance never meets freed memory.
//
// Threads: deregistration waits until the agent's calls in flight on that
// endpoint have returned and refuses new ones; releaseInstance waits for every
// call in both directions. Neither waits while holding a lock that endpoint
// code can take, so an endpoint may call getInstance and the data channel.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#if defined(HLXMGMTEXTN_BUILD)
#define HLX_EXPORT __attribute__((visibility("default")))
#else
#define HLX_EXPORT
#endif

namespace HLXExtension {

// Results of the data channel's operations.
enum HlxResult : int {
  HLX_OK = 0,
  HLX_E_NOT_CONNECTED = -1,  // no connection to the agent (lost, or never made)
  HLX_E_RELEASED = -2,       // the instance was released
  HLX_E_FILE = -3,           // iSendFile: the file cannot be read
  HLX_E_TOO_LARGE = -4,      // the data does not fit in one message (16 MiB)
  HLX_E_REFUSED = -5,        // the agent refused the call
};

// Task status values.
enum HA_TaskStatus : int {
  HA_TaskRunning = 0,
  HA_TaskFinished = 1,
  HA_TaskStopped = -2,
  HA_TaskNotRunning = -5,
};

// Category of a framework log line: 0 is an error.
enum AgentLogCategory : int {
  AgentLogError = 0,
  AgentLogWarning = 1,
  AgentLogInfo = 2,
  AgentLogDebug = 3,
};

// Called on the framework's threads; the text is the framework's own and must
// be printed as an argument, never used as a format.
using AgentLogCallback = void (*)(AgentLogCategory category, const std::wstring& text);

// A task cookie handed out by runTask.
using HlxCookie = std::int32_t;

// Sections of named values (properties, policies).
class HLX_EXPORT SectionsHandle {
 public:
  virtual ~SectionsHandle() = default;
  // false when the section or the key is absent (out is then unchanged).
  virtual bool getPropValue(const std::wstring& section, const std::wstring& key,
                            std::wstring& out) const = 0;
  // Inserts or replaces; false for an empty section or key.
  virtual bool insert(const std::wstring& section, const std::wstring& key,
                      const std::wstring& value) = 0;
};

// Data attached to a scheduled task (the agent keeps it with the task).
struct TaskData {
  std::wstring section;
  std::wstring key;
  std::wstring value;
};

// Schedule of a task. Setters in slot order, then the start hour and minute
// getters, then the remaining getters the framework reads.
class IHlxTaskScheduleInfo {
 public:
  virtual ~IHlxTaskScheduleInfo() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual void setMaxRunMinutes(int minutes) = 0;  // 0: no limit
  virtual void setStartHour(int hour) = 0;
  virtual void setStartMinute(int minute) = 0;
  virtual void setStartDay(int day) = 0;
  virtual void setStartMonth(int month) = 0;  // 1 to 12
  virtual void setStartYear(int year) = 0;    // four digits
  virtual void setStartSecond(int second) = 0;
  virtual void setRepeatable(bool repeatable) = 0;
  virtual void setRepeatOption(int option) = 0;
  virtual void setRepeatInterval(int interval) = 0;
  virtual void setRandomizationEnabled(bool enabled) = 0;
  virtual void setRandomizationMinutes(int minutes) = 0;
  virtual void setScheduleType(int type) = 0;
  virtual void setRepeatDays(int days) = 0;
  virtual void setRunIfMissed(bool runIfMissed) = 0;
  virtual int getStartHour() const = 0;
  virtual int getStartMinute() const = 0;

  virtual bool getEnabled() const = 0;
  virtual int getMaxRunMinutes() const = 0;
  virtual int getStartDay() const = 0;
  virtual int getStartMonth() const = 0;
  virtual int getStartYear() const = 0;
  virtual int getStartSecond() const = 0;
  virtual bool getRepeatable() const = 0;
  // false when the option or interval was never set.
  virtual bool getRepeatOption(int& option) const = 0;
  virtual bool getRepeatInterval(int& interval) const = 0;
  virtual bool getRandomizationEnabled() const = 0;
  virtual int getRandomizationMinutes() const = 0;
  virtual int getScheduleType() const = 0;
  virtual int getRepeatDays() const = 0;
  virtual bool getRunIfMissed() const = 0;
};

// The schedule description a product fills in; plain data, no library calls.
class HlxTaskScheduleInfoImpl : public IHlxTaskScheduleInfo {
 public:
  void setEnabled(bool v) override { enabled_ = v; }
  void setMaxRunMinutes(int v) override { maxRunMinutes_ = v; }
  void setStartHour(int v) override { startHour_ = v; }
  void setStartMinute(int v) override { startMinute_ = v; }
  void setStartDay(int v) override { startDay_ = v; }
  void setStartMonth(int v) override { startMonth_ = v; }
  void setStartYear(int v) override { startYear_ = v; }
  void setStartSecond(int v) override { startSecond_ = v; }
  void setRepeatable(bool v) override { repeatable_ = v; }
  void setRepeatOption(int v) override {
    repeatOption_ = v;
    hasRepeatOption_ = true;
  }
  void setRepeatInterval(int v) override {
    repeatInterval_ = v;
    hasRepeatInterval_ = true;
  }
  void setRandomizationEnabled(bool v) override { randomizationEnabled_ = v; }
  void setRandomizationMinutes(int v) override { randomizationMinutes_ = v; }
  void setScheduleType(int v) override { scheduleType_ = v; }
  void setRepeatDays(int v) override { repeatDays_ = v; }
  void setRunIfMissed(bool v) override { runIfMissed_ = v; }
  int getStartHour() const override { return startHour_; }
  int getStartMinute() const override { return startMinute_; }

  bool getEnabled() const override { return enabled_; }
  int getMaxRunMinutes() const override { return maxRunMinutes_; }
  int getStartDay() const override { return startDay_; }
  int getStartMonth() const override { return startMonth_; }
  int getStartYear() const override { return startYear_; }
  int getStartSecond() const override { return startSecond_; }
  bool getRepeatable() const override { return repeatable_; }
  bool getRepeatOption(int& option) const override {
    if (hasRepeatOption_) option = repeatOption_;
    return hasRepeatOption_;
  }
  bool getRepeatInterval(int& interval) const override {
    if (hasRepeatInterval_) interval = repeatInterval_;
    return hasRepeatInterval_;
  }
  bool getRandomizationEnabled() const override { return randomizationEnabled_; }
  int getRandomizationMinutes() const override { return randomizationMinutes_; }
  int getScheduleType() const override { return scheduleType_; }
  int getRepeatDays() const override { return repeatDays_; }
  bool getRunIfMissed() const override { return runIfMissed_; }

 private:
  bool enabled_ = false;
  int maxRunMinutes_ = 0;
  int startHour_ = 0;
  int startMinute_ = 0;
  int startDay_ = 1;
  int startMonth_ = 1;
  int startYear_ = 1970;
  int startSecond_ = 0;
  bool repeatable_ = false;
  int repeatOption_ = 0;
  bool hasRepeatOption_ = false;
  int repeatInterval_ = 0;
  bool hasRepeatInterval_ = false;
  bool randomizationEnabled_ = false;
  int randomizationMinutes_ = 0;
  int scheduleType_ = 0;
  int repeatDays_ = 0;
  bool runIfMissed_ = false;
};

// Endpoints a product implements. The agent calls them on framework threads,
// possibly several at once. Operations in slot order after the destructor.

class IHlxAgentPropertyCollection {
 public:
  virtual ~IHlxAgentPropertyCollection() = default;
  // `reason` is the agent's request number; the product fills `sections`.
  virtual bool collectProperties(int reason, SectionsHandle* sections) = 0;
  virtual bool isSoftwareExists(const std::wstring& softwareId) = 0;
};

class IHlxAgentPolicyEnforcement {
 public:
  virtual ~IHlxAgentPolicyEnforcement() = default;
  virtual bool validatePolicy(const std::wstring& policyId, const std::wstring& policyType,
                              const std::wstring& version, int flags, void* context,
                              SectionsHandle* sections) = 0;
  // `reason` is the agent's request number.
  virtual bool enforcePolicy(int reason, SectionsHandle* sections) = 0;
};

class IHlxAgentDataChannelEndpoint {
 public:
  virtual ~IHlxAgentDataChannelEndpoint() = default;
  virtual int onDataRequest(const std::wstring& messageType, const std::string& data,
                            std::uint32_t correlationId, int flags, int reserved,
                            void* context) = 0;
  virtual void DeliveryConfirmed(std::uint32_t correlationId, const std::wstring& subscriberId) = 0;
  virtual void PurgedNotDelivered(std::uint32_t correlationId) = 0;
  virtual void NameValueNotification(const std::wstring& name, const std::string& value) = 0;
};

class IHlxAgentTaskEnforcement {
 public:
  virtual ~IHlxAgentTaskEnforcement() = default;
  // `taskData` is what the task was scheduled with (empty for a direct run).
  virtual int runTask(const std::wstring& taskId, HlxCookie* cookie) = 0;
  virtual HA_TaskStatus getTaskStatus(HlxCookie cookie) = 0;
  virtual HA_TaskStatus stopTask(HlxCookie cookie) = 0;
  virtual int freeCookie(HlxCookie cookie) = 0;
  virtual int removeTask(HlxCookie cookie) = 0;
};

class IHlxAgentUpdate {
 public:
  virtual ~IHlxAgentUpdate() = default;
  virtual bool showUpdateDialog(const std::wstring& title, const std::wstring& message,
                                const std::wstring& productId, const std::wstring& updateType,
                                const std::wstring& newVersion, std::int32_t timeoutSeconds,
                                int cookie) = 0;
  virtual bool setUpdateProgress(std::uint32_t done, std::uint32_t total,
                                 const std::wstring& message, int cookie) = 0;
  virtual bool setUpdateStateEvent(std::int32_t eventId, int severity,
                                   const std::wstring& productId, const std::wstring& locale,
                                   const std::wstring& updateType, int updateState, int updateError,
                                   const std::wstring& newVersion,
                                   const std::wstring& dateTime) = 0;
  virtual bool endUpdateDialog(const std::wstring& title, const std::wstring& message,
                               const std::wstring& countdownMessage, std::int32_t countdownValue,
                               int cookie) = 0;
  virtual std::int32_t UpdateNotify(const std::wstring& updateType, const std::wstring& extraInfo,
                                    const std::wstring& message, int* currentState) = 0;
  virtual std::int32_t GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                                      std::wstring& value) = 0;
  virtual std::int32_t SetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                                      const std::wstring& value) = 0;
};

// The agent's data channel of an instance.
class HLX_EXPORT HlxAgentDataChannel {
 public:
  // 0 on success.
  virtual int iSubscribe(const std::wstring& name) = 0;
  virtual int iUnSubscribe(const std::wstring& name) = 0;
  // The agent has stored the data when these return 0.
  virtual int iSend(const std::wstring& messageType, const std::string& data,
                    std::uint32_t correlationId, int flags, int reserved) = 0;
  // The agent has stored the whole file when this returns: the caller may
  // delete it at once.
  virtual int iSendFile(const std::wstring& messageType, const std::wstring& path,
                        std::uint32_t correlationId, int flags, int reserved) = 0;

 protected:
  ~HlxAgentDataChannel() = default;
};

class HLX_EXPORT HlxAgentInfo {
 public:
  // Kind 0: "1" managed, "0" not managed. false when the agent has no text of
  // that kind or cannot be asked.
  virtual bool getAgentInformation(int kind, std::wstring& out) = 0;

 protected:
  ~HlxAgentInfo() = default;
};

class HLX_EXPORT HlxScheduler {
 public:
  // Stores or replaces the task under `taskId`; the agent runs it through the
  // task endpoint of this process when due. Throws std::runtime_error when the
  // agent reports a scheduler failure.
  virtual bool addOrUpdateTask(const std::wstring& taskId, const std::wstring& name,
                               const std::wstring& type, const IHlxTaskScheduleInfo* schedule,
                               const TaskData& data, int flags) = 0;

 protected:
  ~HlxScheduler() = default;
};

class HLX_EXPORT HlxAgent {
 public:
  // Connects to the agent and presents the passphrase (its bytes, zero bytes
  // included). Gives the process-wide instance, the existing one when there
  // is one, or null (the reason goes to `log` as an error line).
  static HlxAgent* createInstance(const std::string& productId, const std::string& agentId,
                                  const std::string& processName, const std::string& passphrase,
                                  const std::wstring& tempFolder, AgentLogCallback log);
  // Null before createInstance and after releaseInstance.
  static HlxAgent* getInstance();
  // Waits for every call in flight in both directions, then disconnects.
  static void releaseInstance();
#if VEXA_TEST_HOOKS
  // Test builds: the bound on one call to the agent for connections made from
  // now on (0: the default of 60 s).
  static void setCallTimeoutForTesting(int ms);
#endif

  // Null when the agent offers no data channel, and after release.
  virtual HlxAgentDataChannel* getDataChannel() = 0;
  virtual HlxAgentInfo* getAgentInfoInstance() = 0;
  virtual HlxScheduler* getSchedulerInstance() = 0;

  // The registered endpoints (null when none).
  virtual IHlxAgentPropertyCollection* getPropertyCollectionService() = 0;
  virtual IHlxAgentDataChannelEndpoint* getDataChannelService() = 0;
  virtual IHlxAgentPolicyEnforcement* getPolicyEnforcementService() = 0;
  virtual IHlxAgentTaskEnforcement* getTaskEnforcementService() = 0;
  virtual IHlxAgentUpdate* getUpdateService() = 0;

  // The agent may call an endpoint as soon as its registration starts.
  virtual bool registerPropertyCollectionService(IHlxAgentPropertyCollection* endpoint) = 0;
  virtual bool registerDataChannelService(IHlxAgentDataChannelEndpoint* endpoint) = 0;
  virtual bool registerPolicyEnforcementService(IHlxAgentPolicyEnforcement* endpoint) = 0;
  virtual bool registerTaskEnforcementService(IHlxAgentTaskEnforcement* endpoint) = 0;
  virtual bool registerUpdateService(IHlxAgentUpdate* endpoint) = 0;

  // When these return, no agent call is inside the endpoint and none will
  // enter it: the caller may delete it. false when none was registered.
  virtual bool deregisterPropertyCollectionService() = 0;
  virtual bool deregisterDataChannelService() = 0;
  virtual bool deregisterTaskEnforcementService() = 0;
  virtual bool deregisterUpdateService() = 0;

 protected:
  ~HlxAgent() = default;
};

}  // namespace HLXExtension
