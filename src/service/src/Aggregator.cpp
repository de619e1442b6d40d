#include "service/Aggregator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <new>
#include <utility>

#include "TelemetryCommonUtils/ConfigAccess.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/test_hooks.h"
#include "service/CollectionSchedule.h"
#include "service/CommonUtilsContext.h"
#include "service/HandOverQueue.h"
#include "service/ServiceLog.h"
#include "service/TelemetryDataSender.h"

namespace Telemetry {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

namespace {

constexpr unsigned int kDefaultMaxSize = 102400;
// New batch windows are cut and recorded in the backlog a group at a time,
// each group in one commit, and then enveloped and handed over one by one,
// each as soon as its envelope is made. The first group is small so that the
// hand-overs start early; later ones grow, so a long run commits seldom.
constexpr std::size_t kFirstBacklogGroup = 4;
constexpr std::size_t kLargestBacklogGroup = 32;
// Batch windows recorded and waiting for an envelope worker, per worker.
constexpr std::size_t kWindowsWaitingPerWorker = 2;

// The first group is enveloped while it is being cut: its batches must fit
// the workers' queues without waiting, since the workers hold them until the
// group is recorded.
static_assert(kFirstBacklogGroup <= 2 * kWindowsWaitingPerWorker, "the first group waits");

// The order in which the run's batches reach the hand-over queue: turn n goes
// after every turn before it, and only once its backlog row is recorded; a
// batch that will not be recorded is dropped in its turn.
class HandOverOrder {
 public:
  // Waits for turn `turn`: true with its backlog id once it is recorded,
  // false when it never will be.
  bool Wait(std::size_t turn, int* id) {
    vp::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() VEXA_REQUIRES(mu_) {
      return next_ == turn && (turn < ids_.size() || closed_);
    });
    if (turn >= ids_.size()) return false;
    *id = ids_[turn];
    return true;
  }
  // The turn that waited is over.
  void Done() {
    vp::MutexLock lock(mu_);
    ++next_;
    changed_.NotifyAll();
  }
  // The backlog ids of the next turns, in order.
  void Record(const std::vector<int>& ids) {
    vp::MutexLock lock(mu_);
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    changed_.NotifyAll();
  }
  // Nothing more will be recorded.
  void Close() {
    vp::MutexLock lock(mu_);
    closed_ = true;
    changed_.NotifyAll();
  }
  // Whether the run's first batch could be enveloped: told by its worker,
  // awaited before anything is recorded.
  void FirstEnveloped(bool ok) {
    vp::MutexLock lock(mu_);
    first_ = ok ? 1 : 0;
    changed_.NotifyAll();
  }
  bool WaitFirstEnveloped() {
    vp::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return first_ >= 0; });
    return first_ == 1;
  }

 private:
  vp::Mutex mu_;
  vp::ConditionVariable changed_;
  std::size_t next_ VEXA_GUARDED_BY(mu_) = 0;
  std::vector<int> ids_ VEXA_GUARDED_BY(mu_);
  bool closed_ VEXA_GUARDED_BY(mu_) = false;
  int first_ VEXA_GUARDED_BY(mu_) = -1;
};

#if VEXA_TEST_HOOKS
std::atomic<int> g_failBacklogInsertAt{0};

// The injected failure of the nth backlog insert, counted down.
bool BacklogInsertFailsForTesting() {
  const int failAt = g_failBacklogInsertAt.load();
  return failAt > 0 && g_failBacklogInsertAt.fetch_sub(1) == 1;
}
#endif

const WorkingConfigTexts kAggregatorConfigTexts = {
    L"Config file doesn't exist, trying to copy over the config.xml",
    L"Copying the latest config file from the installation directory",
    L"Failed to copy over the Config file", false};

// A value of "/settings/Upload" as an unsigned decimal.
bool ReadUploadSize(tcu::IConfigReader& reader, const wchar_t* name, unsigned int& out) {
  const auto value = ReadConfigInteger(reader, L"/settings/Upload", name);
  if (!value) return false;
  out = static_cast<unsigned int>(*value);
  return true;
}

// Lets go of the store's objects (the store closes with the last of them);
// the formatter and the library stay.
void ReleaseStore(Aggregator& aggregator) {
  if (aggregator.m_clientDAO != nullptr) aggregator.m_clientDAO->release();
  if (aggregator.m_backlogDAO != nullptr) aggregator.m_backlogDAO->release();
  if (aggregator.m_daoFactory != nullptr) aggregator.m_daoFactory->destroy();
  if (aggregator.m_dataAccessLayer != nullptr) aggregator.m_dataAccessLayer->release();
  aggregator.m_clientDAO = nullptr;
  aggregator.m_backlogDAO = nullptr;
  aggregator.m_daoFactory = nullptr;
  aggregator.m_dataAccessLayer = nullptr;
}

}  // namespace

#if VEXA_TEST_HOOKS
void Aggregator::FailBacklogInsertForTesting(int nth) { g_failBacklogInsertAt.store(nth); }
#endif

std::int32_t Aggregator::initDAL() {
  releaseDAL();  // a second call (two purges on one aggregator) starts afresh
  m_commonUtils = LoadCommonUtilsLibrary(m_hCommonUtilsLibrary);
  if (m_commonUtils == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to do the upload with error %ld", std::int32_t{-7});
    return -7;
  }
  m_dataAccessLayer = m_commonUtils->getDataAccessLayer();
  if (m_dataAccessLayer == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed upload the data with error %ld", std::int32_t{-17});
    return -17;
  }
  if (m_dataAccessLayer->getDAOFactory("SQLITE", &m_daoFactory) != 0 || m_daoFactory == nullptr) {
    m_daoFactory = nullptr;
    VEXA_LOG(Error, nullptr, L"Failed to store data with error %ld", std::int32_t{-18});
    return -18;
  }
  tcu::IDAO* dao = nullptr;
  if (m_daoFactory->getDAO("ClientDAO", &dao) == 0) {
    m_clientDAO = tcu::DataAccessAs<tcu::IClientDAO>(dao);
  }
  if (m_clientDAO == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to upload the data %ld", std::int32_t{-20});
    return -20;
  }
  dao = nullptr;
  if (m_daoFactory->getDAO("uploadbacklogdao", &dao) == 0) {
    m_backlogDAO = tcu::DataAccessAs<tcu::IUploadBacklogDAO>(dao);
  }
  if (m_backlogDAO == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to upload the data with error %ld", std::int32_t{-29});
    return -29;
  }
  m_formatterFactory = m_commonUtils->getTeleDataFormatterFactory();
  if (m_formatterFactory == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to upload the data with error %ld", std::int32_t{-34});
    return -34;
  }
  if (m_formatterFactory->createFormatter(tcu::kTelemetryJsonFormatterType, &m_formatter) != 0 ||
      m_formatter == nullptr) {
    m_formatter = nullptr;
    VEXA_LOG(Error, nullptr, L"Failed to upload the data with error %ld", std::int32_t{-35});
    return -35;
  }
  return 0;
}

std::int32_t Aggregator::initUploader() {
  m_uploader = nullptr;
  ITelemetryDataSender* sender = nullptr;
  Uploader::IUploaderFactory* factory = nullptr;
  std::int32_t result = 0;
  try {
    if (vp::Module::Load(Uploader::kUploaderLibraryName, m_hUploaderLibrary) != vp::kErrorSuccess) {
      VEXA_LOG(Error, nullptr, L"Failed to load the Uploader");
      return -31;
    }
    auto getFactory = m_hUploaderLibrary->GetExportAs<Uploader::GetUploaderFactoryFunction>(
        Uploader::kGetUploaderFactoryExport);
    if (getFactory == nullptr) {
      VEXA_LOG(Error, nullptr, L"Failed to locate the UploaderFactory");
      return 1;
    }
    sender = new TelemetryDataSender();
    if (getFactory(&factory) != 0 || factory == nullptr) {
      VEXA_LOG(Error, nullptr, L"Failed to create the UploaderFactory");
      result = -32;
    } else if (factory->createUploader(Uploader::kEnterpriseUploaderType, sender, &m_uploader) !=
                   0 ||
               m_uploader == nullptr) {
      m_uploader = nullptr;
      VEXA_LOG(Error, nullptr, L"Failed to create the UploaderFactory");
      result = -32;
    }
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"Exception occured while processing Ack");
    result = -23;
  }
  // The factory goes on every path, also one handed out with a failure; the
  // sender stays ours unless an uploader took it.
  if (factory != nullptr) factory->release();
  if (m_uploader == nullptr && sender != nullptr) sender->release();
  return result;
}

std::int32_t Aggregator::loadConfig() {
  tcu::IConfigAccessFactory* factory =
      m_commonUtils != nullptr ? m_commonUtils->getConfigAccessFactory() : nullptr;
  if (factory == nullptr) return -30;
  tcu::IConfigReader* reader = nullptr;
  if (factory->getConfigReader("xml", &reader) != 0 || reader == nullptr) {
    factory->destroy();
    return -28;
  }
  std::int32_t result = 0;
  if (RefreshWorkingConfig(kAggregatorConfigTexts) == WorkingConfigRefresh::kMissing ||
      reader->load(WorkingConfigPath().c_str()) != 0) {
    result = -28;
  } else {
    unsigned int value = 0;
    if (ReadUploadSize(*reader, L"MaxSize", value)) {
      m_maxSize = value == 0 || value > kDefaultMaxSize ? kDefaultMaxSize : value;
    }
    if (ReadUploadSize(*reader, L"MaxServerSize", value) && value != 0 && value < m_maxSize) {
      m_maxSize = value;
    }
  }
  reader->destroy();
  factory->destroy();
  return result;
}

void Aggregator::run() {
  if (initDAL() != 0) {
    VEXA_LOG(Error, nullptr, L"Failed to do the upload since DAL initialization failed");
    return;
  }
  if (initUploader() != 0) {
    VEXA_LOG(Error, nullptr, L"Failed to do the upload since m_uploader initialization failed");
    return;
  }
  (void)loadConfig();  // a failure keeps the default budget

  // Resend the backlog. New rows start behind the last backlog row read.
  int lastEnd = 0;
  // The batches are handed over in order while the next ones are read.
  HandOverQueue resend([this](const std::string& text, int id) {
    (void)uploadBatch(text, id);  // a failed hand-over is resent by the next run
    VEXA_LOG(Debug, nullptr, L"Uploaded the batch with id %d", id);
  });
  int n = m_backlogDAO->getUploadGroupCount();
  for (int i = 0; i < n; ++i) {
    // An acknowledgement may purge rows between the count and these reads:
    // an id without a row is skipped and moves nothing.
    int id = -1;
    if (m_backlogDAO->getUploadGroupIdAt(i, &id) != 0 || id < 0) continue;
    tcu::IUploadBacklogData* group = nullptr;
    if (m_backlogDAO->getUploadGroup(id, &group) != 0 || group == nullptr) continue;
    int start = 0, end = -1;
    (void)group->getRange(&start, &end);  // always true
    group->destroy();
    lastEnd = end;

    std::list<boost::any> body = buildBatchBody(start, end);
    if (body.empty()) {
      (void)m_backlogDAO->purgeByUploadGroupId(id);  // a failure leaves it for the next run
      if (m_backlogDAO->getUploadGroupCount() < n) {
        --i;
        --n;
      }
      VEXA_LOG(Error, nullptr, L"client data empty for batch id %d", id);
      continue;
    }
    std::string text;
    // A batch that cannot be formatted keeps its backlog row for the next run.
    if (formatBatch(std::move(body), text) != 0) continue;
    resend.Push(std::move(text), id);
  }
  resend.Finish();
  uploadNewRows(lastEnd + 1, m_maxSize);
}

void Aggregator::uploadNewRows(int start, unsigned int budget) {
  const int limit = static_cast<int>(budget);
  (void)m_clientDAO->deleteClientDataLargerThan(limit);  // no batch could hold them
  // This thread cuts the batches and records them; two workers read and
  // envelope every other batch each, side by side; the batches are handed
  // over in order on a thread of their own.
  HandOverQueue handOvers([this](const std::string& text, int id) {
    (void)uploadBatch(text, id);  // a failed hand-over is resent by the next run
  });
  std::atomic<bool> failed{false};
  HandOverOrder order;
  const auto envelope = [&](EnvelopeJob& job) {
    bool ok = job.enveloped;
    if (!ok && !failed.load()) {
      try {
        ok = formatBatch(buildBatchBody(job.window.first, job.window.last), job.text) == 0;
      } catch (...) {
        ok = false;  // as a batch that cannot be formatted
      }
    }
    if (job.turn == 0) {
      order.FirstEnveloped(ok);
      // The hand-over thread starts while the first group is recorded, so
      // that its start adds nothing to the first hand-over's wait.
      if (ok) (void)handOvers.Threaded();
    }
    int id = 0;
    if (order.Wait(job.turn, &id)) {
      // After a batch that could not be formatted the rest are not sent:
      // they keep their backlog rows, and the next run resends them.
      if (ok && !failed.load()) {
        try {
          handOvers.Push(std::move(job.text), id);
        } catch (...) {
          ok = false;
        }
      }
      if (!ok) failed.store(true);
    }
    order.Done();
  };
  const auto one = [](const EnvelopeJob&) { return std::size_t{1}; };
  OrderedQueue<EnvelopeJob> workers[] = {{envelope, kWindowsWaitingPerWorker, one},
                                         {envelope, kWindowsWaitingPerWorker, one}};
  // The first group goes to the workers as it is cut, when they run on
  // threads of their own (a worker without one would wait for the group's
  // commit on this thread); the first starts with the first window.
  bool early = false;
  std::size_t turn = 0;
  std::vector<BatchWindow> group;
  std::vector<int> ids;
  std::size_t groupSize = kFirstBacklogGroup;
  int next = start;
  bool more = true;
  for (bool firstGroup = true; more; firstGroup = false) {
    // Up to a group of windows is cut and recorded in the backlog in one
    // commit; each batch is handed over only after that commit, so a stop at
    // any moment leaves no batch sent without its backlog row. A recorded
    // batch not handed over yet is resent from the backlog by the next run,
    // and new rows start behind the last recorded window, so none is skipped.
    group.clear();
    while (group.size() < groupSize) {
      int first = 0, last = 0;
      if (m_clientDAO->getBatchRange(next, limit, &first, &last) != 0) {
        more = false;
        break;
      }
      if (static_cast<unsigned>(last) < static_cast<unsigned>(first)) {
        VEXA_LOG(Error, nullptr, L"Invalid upload batch");
        more = false;
        break;
      }
      group.push_back(BatchWindow{first, last});
      next = last + 1;
      if (firstGroup && group.size() == 1) early = workers[0].Threaded();
      if (firstGroup && early) {
        workers[turn % 2].Push(EnvelopeJob{group.back(), {}, false, turn});
        ++turn;
        // The second worker starts while the first envelope is made. Without
        // it the first group ends here: a window pushed to it would be
        // enveloped on this thread and wait there for the group's commit.
        if (turn == 1 && !workers[1].Threaded()) break;
      }
    }
    if (group.empty()) break;
    groupSize = std::min(groupSize * 2, kLargestBacklogGroup);
    // The run's first batch is enveloped before anything is recorded: when it
    // cannot be formatted at all (no machine identifier), nothing is.
    EnvelopeJob job;
    if (firstGroup) {
      bool enveloped = false;
      if (early) {
        enveloped = order.WaitFirstEnveloped();
      } else {
        enveloped = formatBatch(buildBatchBody(group[0].first, group[0].last), job.text) == 0;
        job.enveloped = true;
      }
      if (!enveloped) break;
    }
    if (!createBacklogEntries(group, ids)) more = false;
    order.Record(ids);
    for (std::size_t i = 0; !(firstGroup && early) && i < ids.size() && !failed.load(); ++i) {
      job.window = group[i];
      job.turn = turn++;
      workers[job.turn % 2].Push(std::move(job));
      job = EnvelopeJob();
    }
    if (failed.load()) more = false;
  }
  // Batches cut but not recorded are dropped in their turn.
  order.Close();
  for (auto& worker : workers) worker.Finish();
  // Every envelope is made: the store is let go of now, so that its close
  // (the log copied into the file, its sync, the file's stamp) runs beside
  // the last hand-overs instead of after them.
  ReleaseStore(*this);
  handOvers.Finish();
}

std::list<boost::any> Aggregator::buildBatchBody(int first, int last) {
  VEXA_LOG(Debug, nullptr, L"processing range of rows between %d and %d ", first, last);
  std::list<boost::any> body;
  std::list<tcu::IClientData*> rows;
  (void)m_clientDAO->getClientDataRange(first, last, rows);  // a failed read gives fewer rows
  for (tcu::IClientData* row : rows) {
    std::map<std::string, boost::any> record;
    record.emplace("rule", row->getKey());
    record.emplace("result", row->getValue());
    body.emplace_back(std::move(record));
    row->destroy();
  }
  return body;
}

std::int32_t Aggregator::formatBatch(std::list<boost::any> body, std::string& text) {
  text.clear();
  std::int32_t result = -1;
  try {
    // The body is moved, never copied, into the envelope.
    result = m_formatter->formatToString(boost::any(std::move(body)), text);
  } catch (...) {
    result = -1;
  }
  if (result == 0 && text.empty()) result = -1;
  if (result != 0) {
    text.clear();
    VEXA_LOG(Error, nullptr, L"Failed to format the batch with error %ld", result);
  }
  return result;
}

bool Aggregator::createBacklogEntries(const std::vector<BatchWindow>& windows,
                                      std::vector<int>& ids) {
  ids.clear();
  std::size_t count = windows.size();
  int rc = 0;
#if VEXA_TEST_HOOKS
  // The injected failure of one insert: the windows before it are recorded.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (BacklogInsertFailsForTesting()) {
      count = i;
      rc = 1;  // SQLITE_ERROR, injected
      break;
    }
  }
#endif
  if (count > 0) {
    std::vector<int> starts, ends;
    starts.reserve(count);
    ends.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      starts.push_back(windows[i].first);
      ends.push_back(windows[i].last);
    }
    ids.resize(count);
    const int added = m_backlogDAO->addUploadGroups(starts.data(), ends.data(),
                                                     static_cast<int>(count), ids.data());
    if (added != 0) {
      ids.clear();
      rc = added;
    }
  }
  if (rc != 0) {
    VEXA_LOG(Error, nullptr,
             L"Failed to upload the data with error %ld because upload backlog could not be "
             L"created",
             static_cast<std::int32_t>(rc));
    return false;
  }
  return true;
}

std::int32_t Aggregator::uploadBatch(const std::string& text, int id) {
  try {
    return m_uploader->uploadData(text.data(), static_cast<unsigned int>(text.size()),
                                  static_cast<std::uint32_t>(id));
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"Exception occured while processing Ack");
    return -1;
  }
}

std::int32_t Aggregator::purge(int id) {
  if (initDAL() != 0) {
    VEXA_LOG(Error, nullptr, L"Failed to do the purge since DAL initialization failed");
    return -1;
  }
  // Only a batch this process handed over and whose confirmation it has not
  // honoured yet: a confirmation of a batch recorded but never handed over
  // (or handed over before a restart) would delete rows the agent may never
  // have had. Such a batch stays in the backlog and is sent again.
  const auto correlationId = static_cast<std::uint32_t>(id);
  tcu::IUploadBacklogData* group = nullptr;
  if (id < 0 || !TelemetryDataSender::AwaitsConfirmation(correlationId) ||
      m_backlogDAO->getUploadGroup(id, &group) != 0 || group == nullptr) {
    if (group != nullptr) group->destroy();
    VEXA_LOG(Error, nullptr, L"Failed to do the delete the record with batchID %d", id);
    return -37;
  }
  int start = 0, end = -1;
  (void)group->getRange(&start, &end);  // always true
  group->destroy();
  const std::int32_t rc = m_clientDAO->deleteClientDataRange(start, end);
  // The rows go first: a stop between the two leaves a backlog row whose
  // rows are gone, which the next run purges.
  (void)m_backlogDAO->purgeByUploadGroupId(id);
  TelemetryDataSender::ConfirmationHonoured(correlationId);
  return rc;
}

void Aggregator::cleanup() {
  releaseDAL();
  if (m_uploader != nullptr) m_uploader->release();
  m_uploader = nullptr;
  m_hUploaderLibrary.reset();
}

void Aggregator::releaseDAL() {
  ReleaseStore(*this);
  if (m_formatterFactory != nullptr) m_formatterFactory->destroy();
  if (m_formatter != nullptr) m_formatter->destroy();
  if (m_commonUtils != nullptr) m_commonUtils->release();
  m_formatterFactory = nullptr;
  m_formatter = nullptr;
  m_commonUtils = nullptr;
  m_hCommonUtilsLibrary.reset();
}

}  // namespace Telemetry
