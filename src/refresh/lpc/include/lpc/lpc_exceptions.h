// The LPC layer's exceptions: each carries a fixed English text; a numeric
// code from the runtime or the call engine becomes one of them by one mapping.
#pragma once

#include <cstdint>
#include <string>

namespace corvane_com::KV::LPC {

class IObjectConnector;

class LPCException {
 public:
  explicit LPCException(std::string message) : message_(std::move(message)) {}
  virtual ~LPCException() = default;
  virtual const char* what() const { return message_.c_str(); }

 private:
  std::string message_;
};

class LPCError : public LPCException {
 public:
  using LPCException::LPCException;
};
class ApplicationError : public LPCException {
 public:
  using LPCException::LPCException;
};
class UnknownError : public LPCException {
 public:
  using LPCException::LPCException;
};
class SerializationError : public LPCException {
 public:
  using LPCException::LPCException;
};
class LogicError : public LPCException {
 public:
  using LPCException::LPCException;
};
class ServiceError : public LPCException {
 public:
  using LPCException::LPCException;
};
class CommunicationError : public LPCException {
 public:
  CommunicationError(std::string message, std::int32_t code)
      : LPCException(std::move(message)), code_(code) {}
  virtual std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

// Raises the exception of `code`.
[[noreturn]] void raiseForCode(std::int32_t code);
// Raises the exception of the connector's last error; code 10 is not its own
// row here and gives UnknownError.
[[noreturn]] void raiseForConnector(const IObjectConnector* connector);

}  // namespace corvane_com::KV::LPC
