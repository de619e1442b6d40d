// The rule engine's Lua host: one interpreter state per collection run, the
// load hook that checks every content file, the module search paths, the
// scripting interface and the run of the main script.
#pragma once

#include <cstdint>

#include "luahook/luahook.h"
#include "platform/sync.h"

namespace Telemetry {

// Slots in this order; no virtual destructor (Release destroys).
class IContentProcessor {
 public:
  virtual std::int32_t Eval(const char* text) = 0;
  virtual std::int32_t InitScriptEngine() = 0;
  virtual std::int32_t UninitScriptEngine() = 0;
  virtual void Release() = 0;

 protected:
  ~IContentProcessor() = default;
};

class ContentProcessor final : public IContentProcessor {
 public:
  // The process-wide instance, made on first use (null when it cannot be
  // allocated).
  static ContentProcessor* GetInstance();
  // The lock that guards the instance pointer.
  static vexa::platform::CriticalSection& Lock();

  std::int32_t Eval(const char* text) override;
  std::int32_t InitScriptEngine() override;
  std::int32_t UninitScriptEngine() override;
  void Release() override;

  // The interpreter state; null outside InitScriptEngine..UninitScriptEngine.
  lua_State* state() const { return state_; }

  // The load hook: checks a content file and hands back its bytes and the
  // offset of its chunk. 0 accepts, -19 refuses, 1 refuses a call without a
  // file name.
  static int VerifyIntegrity(const char* fileName, LuaHookFile* file, std::int32_t* chunkOffset);

 private:
  ContentProcessor() = default;
  ~ContentProcessor() = default;

  // Used by one collection run at a time: the run lock (RuleEngine.cpp)
  // serialises InitScriptEngine, Eval and UninitScriptEngine.
  lua_State* state_ = nullptr;
};

}  // namespace Telemetry
