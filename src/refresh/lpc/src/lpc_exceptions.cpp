/*
 * Maps an integer LPC error code to a thrown exception of a matching class. Both entry points end
 * in a throw: one takes the code directly, the other reads it from a connector.
 */
#include "lpc/lpc_exceptions.h"

#include "cvnlpc/cvnlpc.h"

namespace corvane_com::KV::LPC {

namespace {

// Codes 0 to 2 all become LPCError. Code 10 throws its own message only outside the connector
// path; there it breaks out, and like any unlisted code ends in UnknownError.
[[noreturn]] void Raise(std::int32_t code, bool fromConnector) {
  switch (code) {
    case 0:
    case 1:
    case 2:
      throw LPCError("LPC protocol error");
    case 3:
      throw ApplicationError("Remote application error");
    case 4:
      throw CommunicationError("Operation timed out", 4);
    case 5:
      throw CommunicationError("LPC Communication failed", 5);
    case 6:
      throw CommunicationError("KV failed to route LPC call", 6);
    case 8:
      throw CommunicationError(
          "Unexpected IPC error. Please ensure KV/Point Product service is running.", 8);
    case 10:
      if (!fromConnector) throw CommunicationError("Point product process is not running", 10);
      break;
    case 12:
      throw ServiceError("Requested service is not available");
    default:
      break;
  }
  throw UnknownError("Unknown error occured in LPC framework");
}

}  // namespace

void raiseForCode(std::int32_t code) { Raise(code, false); }

void raiseForConnector(const IObjectConnector* connector) {
  // A null connector is treated as code 1, so it raises LPCError.
  Raise(connector != nullptr ? connector->errorCode() : 1, true);
}

}  // namespace corvane_com::KV::LPC
