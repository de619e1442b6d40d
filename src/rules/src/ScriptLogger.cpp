// "logger": five functions by which scripts write log lines with a topic of
// their own, one per severity.
#include <luabind/luabind.hpp>

#include <stdexcept>
#include <string>

#include "RulesLog.h"
#include "ScriptModules.h"
#include "platform/text.h"

namespace Telemetry {

namespace {

struct logger {};

// Text of a script argument: nil is the empty text; strings and numbers
// are taken as Lua writes them; anything else is refused.
std::string ArgumentText(const luabind::object& value, const char* what) {
  switch (luabind::type(value)) {
    case LUA_TNIL:
      return std::string();
    case LUA_TSTRING:
      return luabind::object_cast<std::string>(value);
    case LUA_TNUMBER: {
      // As Lua prints a number, without asking the interpreter to convert
      // (which could raise an error inside this C++ frame).
      char buffer[64];
      vexa::platform::Format(buffer, sizeof buffer, LUA_NUMBER_FMT,
                             luabind::object_cast<lua_Number>(value));
      return buffer;
    }
    default:
      throw std::invalid_argument(std::string("logger: the ") + what + " must be a string");
  }
}

template <LogUtils::Severity severity>
void Log(const luabind::object& topic, const luabind::object& text) {
  const std::wstring wideTopic = vexa::platform::Utf8ToWide(ArgumentText(topic, "topic"));
  const std::string message = ArgumentText(text, "text");
  // The text is an argument, never the format: a '%' in it stays as it is.
  LogUtils::LogEvent(__FILE__, __LINE__, severity, kRulesComponent, getLogManager(),
                     LogUtils::GlobalMode)(wideTopic.c_str(), "%s", message.c_str());
}

}  // namespace

void RegisterLogger(lua_State* L) {
  luabind::module(
      L)[luabind::class_<logger>("logger").scope[luabind::def("log_err", &Log<LogUtils::Error>),
                                                 luabind::def("log_warn", &Log<LogUtils::Warning>),
                                                 luabind::def("log_notice", &Log<LogUtils::Notice>),
                                                 luabind::def("log_info", &Log<LogUtils::Info>),
                                                 luabind::def("log_dbg", &Log<LogUtils::Debug>)]];
}

}  // namespace Telemetry
