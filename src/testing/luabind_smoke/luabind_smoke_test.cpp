// Bindings through luabind on a Lua 5.1 state: free functions, a class with a
// constructor, a method and properties, object lifetime, and errors in both
// directions.
#include <luabind/class.hpp>
#include <luabind/function.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <lua.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Counts the Counter objects alive. Each constructor adds one and the destructor removes one, so a
// test can tell how many Lua-made counters have been destroyed. SetUp sets it back to zero for
// each test.
int g_live_counters = 0;

class Counter {
 public:
  explicit Counter(int start) : value_(start) { ++g_live_counters; }
  // The copy constructor must count as well. Without it, a destroyed copy would decrement the
  // count without ever having incremented it, and the count could go negative.
  Counter(const Counter& other) : label(other.label), value_(other.value_) { ++g_live_counters; }
  Counter& operator=(const Counter&) = default;
  ~Counter() { --g_live_counters; }

  int increment(int by) {
    value_ += by;
    return value_;
  }
  int value() const { return value_; }
  // Rejects negative values with std::invalid_argument. Through the "value" property setter, this
  // exception becomes the Lua error that CppExceptionsAndBadCallsBecomeLuaErrors checks.
  void set_value(int v) {
    if (v < 0) {
      throw std::invalid_argument("negative counter value");
    }
    value_ = v;
  }

  std::string label = "counter";

 private:
  int value_;
};

int add(int a, int b) { return a + b; }

std::string greet(const std::string& who) { return "hello " + who; }

// Always throws, so Lua sees a C++ exception turned into an error whose text carries the code. For
// example, refuse(42) gives "refused with code 42".
void refuse(int code) { throw std::runtime_error("refused with code " + std::to_string(code)); }

// One Lua 5.1 state with the base libraries and the test bindings.
class LuabindSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live_counters = 0;
    // Each test gets a brand-new state. luabind::open must run on it before module() registers
    // anything on it.
    L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    luabind::open(L);
    // "value" is a property backed by value() and set_value(), so c.value = -5 goes through the
    // range check. "label" maps straight onto the public field.
    luabind::module(L)[luabind::def("add", &add), luabind::def("greet", &greet),
                       luabind::def("refuse", &refuse),
                       luabind::class_<Counter>("Counter")
                           .def(luabind::constructor<int>())
                           .def("increment", &Counter::increment)
                           .property("value", &Counter::value, &Counter::set_value)
                           .def_readwrite("label", &Counter::label)];
  }

  // L is null when a test has already closed the state itself, so the state is not closed twice.
  void TearDown() override {
    if (L != nullptr) {
      lua_close(L);
    }
  }

  // Runs a chunk; on failure returns the Lua error text.
  std::string run(const std::string& chunk) {
    // On failure luaL_dostring leaves the error value on the stack. The message is copied into a
    // std::string before lua_pop removes it. An empty result means success, which is why callers
    // compare with "".
    if (luaL_dostring(L, chunk.c_str()) != 0) {
      // lua_tostring returns null when the error value is neither a string nor a number, hence the
      // fallback text.
      std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
      lua_pop(L, 1);
      return message;
    }
    return {};
  }

  lua_State* L = nullptr;
};

struct ChunkCase {
  const char* chunk;
  int expected;
};

// Each chunk stores its answer in the global "result", which is read back as a number. For
// example, Counter(1) set to 7 and then incremented by 1 gives 8. Two counters stay separate: 2 +
// 100 = 102. "hello lua" has 9 bytes.
TEST_F(LuabindSmoke, LuaCallsBoundFunctionsAndClass) {
  const std::vector<ChunkCase> cases = {
      {"result = add(2, 3)", 5},
      {"result = add(-7, 3)", -4},
      {"local c = Counter(10); result = c:increment(5)", 15},
      {"local c = Counter(10); c:increment(5); result = c.value", 15},
      {"local c = Counter(1); c.value = 7; result = c:increment(1)", 8},
      {"local a, b = Counter(1), Counter(100); a:increment(1); result = a.value + b.value", 102},
      {"result = #greet('lua')", 9},
  };
  for (const auto& c : cases) {
    // Names the chunk in any failure reported during this iteration.
    SCOPED_TRACE(c.chunk);
    ASSERT_EQ(run(c.chunk), "");
    luabind::object result = luabind::globals(L)["result"];
    ASSERT_EQ(luabind::type(result), LUA_TNUMBER);
    EXPECT_EQ(luabind::object_cast<int>(result), c.expected);
  }
}

TEST_F(LuabindSmoke, StringsAndPropertiesRoundTrip) {
  ASSERT_EQ(run("s = greet('world'); c = Counter(0); c.label = 'jobs'; l = c.label"), "");
  EXPECT_EQ(luabind::object_cast<std::string>(luabind::globals(L)["s"]), "hello world");
  EXPECT_EQ(luabind::object_cast<std::string>(luabind::globals(L)["l"]), "jobs");

  // The Lua-made object is the same C++ object seen from both sides.
  Counter* c = luabind::object_cast<Counter*>(luabind::globals(L)["c"]);
  // Changing the object through this pointer and then reading c.value from Lua checks that both
  // sides see the change: 0 + 41 = 41.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->label, "jobs");
  c->increment(41);
  ASSERT_EQ(run("v = c.value"), "");
  EXPECT_EQ(luabind::object_cast<int>(luabind::globals(L)["v"]), 41);
}

TEST_F(LuabindSmoke, CppCallsLuaFunctionWithBoundObject) {
  // bump increments and then doubles. With a start of 3 and a step of 4, the counter becomes 7 and
  // the result is 14.
  ASSERT_EQ(run("function bump(c, n) c:increment(n); return c.value * 2 end"), "");
  Counter counter(3);
  // Passed by reference: Lua changes the caller's object.
  int doubled = luabind::call_function<int>(L, "bump", boost::ref(counter), 4);
  EXPECT_EQ(doubled, 14);
  EXPECT_EQ(counter.value(), 7);
}

TEST_F(LuabindSmoke, LuaErrorSurfacesAsLuabindError) {
  ASSERT_EQ(run("function fails(what) error('boom: ' .. what) end"), "");
  // The stack height is taken before the failing call. Once the handler pops the error message,
  // this shows that nothing else was left on the stack.
  const int top = lua_gettop(L);
  try {
    luabind::call_function<void>(L, "fails", "disk");
    FAIL() << "expected luabind::error";
  } catch (const luabind::error& e) {
    // The error carries the state, with the Lua error message on top of that state's stack. The
    // handler reads it and must pop it itself.
    ASSERT_EQ(e.state(), L);
    const char* message = lua_tostring(e.state(), -1);
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find("boom: disk"), std::string::npos) << message;
    lua_pop(e.state(), 1);
  }
  EXPECT_EQ(lua_gettop(L), top);

  // The state stays usable after the error.
  ASSERT_EQ(run("result = add(1, 1)"), "");
  EXPECT_EQ(luabind::object_cast<int>(luabind::globals(L)["result"]), 2);
}

TEST_F(LuabindSmoke, WrongResultTypeIsCastFailure) {
  // t is a plain table, not a bound Counter, so casting it to Counter* must fail.
  ASSERT_EQ(run("function text() return 'not a number' end; t = {}"), "");
  // call_function returns a proxy that calls and converts when it is read.
  EXPECT_THROW(static_cast<void>(int(luabind::call_function<int>(L, "text"))),
               luabind::cast_failed);
  // Reading the proxy as Counter* fails the same way when the function returns a string.
  EXPECT_THROW(
      static_cast<void>(static_cast<Counter*>(luabind::call_function<Counter*>(L, "text"))),
      luabind::cast_failed);
  // Casts the function value itself, not its result. A function is not a number.
  EXPECT_THROW(luabind::object_cast<int>(luabind::globals(L)["text"]), luabind::cast_failed);
  EXPECT_THROW(luabind::object_cast<Counter*>(luabind::globals(L)["t"]), luabind::cast_failed);
}

TEST_F(LuabindSmoke, CppExceptionsAndBadCallsBecomeLuaErrors) {
  struct ErrorCase {
    const char* chunk;
    const char* message_part;
  };
  // Each chunk must fail with a message containing the given part. C++ exceptions pass on their
  // what() text. Arguments no overload accepts give "No matching overload". An unknown method's
  // name appears in its error.
  const std::vector<ErrorCase> cases = {
      {"refuse(42)", "refused with code 42"},
      {"local c = Counter(1); c.value = -5", "negative counter value"},
      {"add('x', {})", "No matching overload"},
      {"Counter('a', 'b')", "No matching overload"},
      {"local c = Counter(1); c:no_such_method()", "no_such_method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    const std::string message = run(c.chunk);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
  // Errors caught by pcall leave Lua running normally.
  ASSERT_EQ(run("ok, msg = pcall(refuse, 7); result = ok and 1 or 0"), "");
  // pcall catches the error: ok is false, so result is 0, and msg holds the exception text with
  // "code 7".
  EXPECT_EQ(luabind::object_cast<int>(luabind::globals(L)["result"]), 0);
  EXPECT_NE(luabind::object_cast<std::string>(luabind::globals(L)["msg"]).find("code 7"),
            std::string::npos);
}

TEST_F(LuabindSmoke, LuaOwnedObjectsAreDestroyedByGarbageCollection) {
  // Fifty counters are made as loop locals and dropped at once. Only keep stays referenced.
  ASSERT_EQ(run("keep = Counter(1); for i = 1, 50 do local t = Counter(i) end"), "");
  // Before a full collection, the dropped counters may still be alive, so only a lower bound holds
  // here.
  EXPECT_GE(g_live_counters, 1);
  ASSERT_EQ(run("collectgarbage('collect')"), "");
  EXPECT_EQ(g_live_counters, 1);  // only the one still referenced
  // Closing the state also destroys keep, bringing the count to 0. L is set to null so TearDown
  // skips lua_close.
  lua_close(L);
  L = nullptr;
  EXPECT_EQ(g_live_counters, 0);
}

// Runs three fresh states in turn and binds add only in the first. type(add) is therefore
// "function" there and "nil" in the next two, so a binding never carries over to a later state.
TEST(LuabindOpen, WorksOnEachFreshMainState) {
  // luabind keeps per-state registries; states must not see each other's.
  for (int i = 0; i < 3; ++i) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    // luabind::open must succeed on every new main state, not only on the first.
    ASSERT_NO_THROW(luabind::open(L));
    if (i == 0) {
      luabind::module(L)[luabind::def("add", &add)];
    }
    ASSERT_EQ(luaL_dostring(L, "result = type(add)"), 0);
    const std::string kind = luabind::object_cast<std::string>(luabind::globals(L)["result"]);
    EXPECT_EQ(kind, i == 0 ? "function" : "nil");
    lua_close(L);
  }
}

}  // namespace
