// Turning an event into one narrow line of text, following a line format:
//   %D date (%+D with year), %d ISO-like date, %T 12-hour time (%+T with ms),
//   %P process name, %p process id (%+p hex), %t thread id (%+t hex),
//   %L source line, %s source file name (%+s whole path), %f component,
//   %F topic, %l severity name, %m message and status text, %U user name,
//   %i session id, %w window station, %% a percent sign.
#pragma once

#include <cstddef>

#include "LogUtils/LogEvent.h"

namespace LogUtils {

// Encodings of a configuration section.
enum Encoding : int {
  EncodingAnsi = 0,
  EncodingUtf8 = 1,
  EncodingUnicode = 2,
};

template <class Char>
class OStream {
 public:
  virtual void write(const Char* begin, const Char* end) = 0;
  virtual void write(const Char* text) = 0;
  virtual void write(const Char* data, std::size_t count) = 0;

 protected:
  ~OStream() = default;
};

class ILogFormatter {
 public:
  // Always succeeds.
  virtual bool format(OStream<char>& stream, const wchar_t* format, const LogEvent& event,
                      int encoding) const = 0;

 protected:
  ~ILogFormatter() = default;
};

}  // namespace LogUtils
