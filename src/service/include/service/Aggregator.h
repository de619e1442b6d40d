// The upload side of a collection: cuts the unsent ClientData rows into
// batches within a byte budget, records each batch in the upload backlog,
// wraps it in the upload envelope and hands it to the uploader with the
// backlog row's id as correlation id. Batches still in the backlog are sent
// again first. A delivery confirmation purges a batch's rows and backlog row.
//
// Delivery is at least once: every run resends every unacknowledged batch,
// and a stop between an upload and its acknowledgement sends it again.
//
// A run cuts and records new batches on the calling thread; two workers read
// and envelope them, and one more thread hands them over, in the order of
// their ids (without threads the calling thread does it all).
//
//   Aggregator aggregator;       // budget 102400
//   aggregator.run();            // or purge(id)
//   aggregator.cleanup();        // on every path
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"
#include "TelemetryCommonUtils/TeleDataFormatter.h"
#include "platform/module.h"
#include "sender/IUploader.h"

namespace Telemetry {

class Aggregator {
 public:
  Aggregator() = default;
  ~Aggregator() { cleanup(); }
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Initialise, resend the backlog, send new rows.
  void run();
  // Deletes the rows and the backlog row of batch `id`: the row deletion's
  // result, -1 when the store cannot be opened, -37 when `id` has no row or
  // was not handed over by this process (TelemetryDataSender).
  std::int32_t purge(int id);
  // Releases everything held; safe to call again.
  void cleanup();
  // Releases what initDAL took (the store and the formatter).
  void releaseDAL();

  // Inner steps.
  std::int32_t initDAL();
  std::int32_t initUploader();
  std::int32_t loadConfig();
  void uploadNewRows(int start, unsigned int budget);
  // The body of the rows [first, last]: one {"rule", "result"} map per row.
  std::list<boost::any> buildBatchBody(int first, int last);
  // The envelope text; a non-zero result (logged) leaves `text` empty.
  std::int32_t formatBatch(std::list<boost::any> body, std::string& text);
  // A batch window [first, last], cut and waiting for its backlog row.
  struct BatchWindow {
    int first;
    int last;
  };
  // A batch on its way to its envelope (or with it made already), and its
  // turn among the batches to hand over.
  struct EnvelopeJob {
    BatchWindow window{0, 0};
    std::string text;
    bool enveloped = false;
    std::size_t turn = 0;
  };
  // Records the windows' backlog rows in one transaction and fills `ids`
  // with the first windows recorded, in order: all of them (true) or, after
  // a failure (logged), those before it (false).
  bool createBacklogEntries(const std::vector<BatchWindow>& windows, std::vector<int>& ids);
  // The uploader's result.
  std::int32_t uploadBatch(const std::string& text, int id);

#if VEXA_TEST_HOOKS
  // Test seam: the `nth` backlog insert from now fails (0: none).
  static void FailBacklogInsertForTesting(int nth);
#endif

  TelemetryCommonUtils::ITelemetryCommonUtils* m_commonUtils = nullptr;
  vexa::platform::ModuleHandle m_hCommonUtilsLibrary;
  vexa::platform::ModuleHandle m_hUploaderLibrary;
  TelemetryCommonUtils::IDAOFactory* m_daoFactory = nullptr;
  TelemetryCommonUtils::IClientDAO* m_clientDAO = nullptr;
  TelemetryCommonUtils::IUploadBacklogDAO* m_backlogDAO = nullptr;
  TelemetryCommonUtils::IDataAccessLayer* m_dataAccessLayer = nullptr;
  Uploader::ITelemetryDataUploader* m_uploader = nullptr;
  TelemetryCommonUtils::ITeleDataFormatterFactory* m_formatterFactory = nullptr;
  TelemetryCommonUtils::ITeleDataFormatter* m_formatter = nullptr;
  unsigned int m_maxSize = 102400;
};

}  // namespace Telemetry
