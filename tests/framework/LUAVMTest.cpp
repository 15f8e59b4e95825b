/*
 * Tests the LUAVM wrapper around a Lua state: running one-off snippets into a result string,
 * loading source from a stream, calling named global functions, and exposing C++ callbacks to Lua
 * under global names. Snippet results are compared with the stand-alone interpreter through
 * luaOracle. Several tests check that the Lua stack is empty afterwards, so every call must pop
 * what it pushes. RecordingCallback stores the converted arguments of each call and returns a
 * fixed LUAValue, which lets the tests check conversion in both directions.
 */
#include "framework/LUAVM.h"

#include "framework/TranslationTestSupport.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>
#include <lua.hpp>

namespace LUAVMTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using LUA::LUAValue;
using LUA::LUAVM;

// Records every call and answers a fixed value.
class RecordingCallback : public LUA::LUACallback {
public:
    // Stores the arguments after their conversion to LUAValue; answer is returned for every call,
    // and a test may change it between calls.
    LUAValue invoke(const std::vector<LUAValue>& arguments) override
    {
        calls.push_back(arguments);
        return answer;
    }
    std::vector<std::vector<LUAValue>> calls;
    LUAValue answer = LUAValue::fromText("answer");
};

void fill(Utils::MemoryRandomAccessStream& stream, const std::string& text)
{
    // The stream takes its byte count as u32; the texts used here are short.
    stream.write(text.data(), static_cast<u32>(text.size()));
}

// Snippets whose results the stand-alone interpreter must give too: numbers in Lua's own form,
// strings, values that give no text, the libraries, and memory that grows and shrinks.
TEST(LUAVMTest, SnippetResultsMatchTheInterpreter)
{
    TestSupport::TempFolder folder;
    // Covers number formatting (1/3, 2^53, a negative exponent), table and boolean results, the
    // string, math and table libraries, a 300000-byte string built from 'xyz' repeated 100000
    // times, and a comparison of two NaN texts.
    const std::vector<std::string> snippets = {
        "return 1+1",
        "return nil",
        "return 1/3",
        "return 2^53",
        "return -0.5e-3",
        "return 'a' .. 'b' .. 3",
        "return string.format('%5.2f|%x|%q', 3.14159, 255, 'a\"b')",
        "return math.floor(7.9) + math.max(1, 9)",
        "return {}",
        "return true",
        "local t = {} for i = 1, 5 do t[#t + 1] = i * i end return table.concat(t, ',')",
        "local s = string.rep('xyz', 100000) return #s .. s:sub(-4)",
        "return ('%d files'):format(12)",
        "return string.upper('\xc3\xa4" "bc')",
        "return tostring(0/0) == tostring(0/0)",
        "return select('#', 1, 2, 3)",
    };
    LUAVM vm;
    for (const std::string& code : snippets) {
        // Preset so that a snippet which left result alone would fail the comparison with the
        // interpreter.
        std::string result = "unchanged";
        EXPECT_TRUE(vm.oneShotFunction(code, result)) << code;
        EXPECT_EQ(result, TestSupport::luaOracle(folder, "", code)) << code;
        // An empty stack after each snippet shows the call popped its function and its result.
        EXPECT_EQ(lua_gettop(vm.state()), 0) << code;
    }
}

TEST(LUAVMTest, SnippetThatDoesNotCompileLeavesTheResultAndLogsTheWrappedCode)
{
    TestSupport::CaptureLog log;
    LUAVM vm;
    std::string result = "unchanged";
    // A compile error leaves result untouched.
    EXPECT_FALSE(vm.oneShotFunction("return 1 +", result));
    EXPECT_EQ(result, "unchanged");
    EXPECT_TRUE(log.contains(Log::llError, "Error loading lua buffer"));
    // The log shows the snippet wrapped in a function named oneShotFunction, with the header, the
    // body and end each on its own line.
    EXPECT_TRUE(log.contains(Log::llError, "function oneShotFunction()\nreturn 1 +\nend\n"));
    EXPECT_EQ(lua_gettop(vm.state()), 0);
}

TEST(LUAVMTest, SnippetRaisingAnErrorAnswersTheMessage)
{
    TestSupport::CaptureLog log;
    LUAVM vm;
    std::string result;
    EXPECT_FALSE(vm.oneShotFunction("error('boom')", result));
    EXPECT_NE(result.find("boom"), std::string::npos) << result;
    // 2 is Lua's LUA_ERRRUN status for a runtime error; the error message itself goes into result.
    EXPECT_TRUE(log.contains(Log::llError, "Lua result: 2"));
    EXPECT_TRUE(log.contains(Log::llError, "Return value: "));
    // An error raised by Lua itself, not by error(), is reported the same way.
    EXPECT_FALSE(vm.oneShotFunction("local t = nil return t.x", result));
    EXPECT_NE(result.find("attempt to index"), std::string::npos) << result;
    EXPECT_EQ(lua_gettop(vm.state()), 0);
}

TEST(LUAVMTest, CallbackArgumentsAreConvertedByKind)
{
    LUAVM vm;
    RecordingCallback callback;
    ASSERT_TRUE(vm.registerCallback("expand", &callback));
    std::string result;
    // The arguments cover a plain string, floats near to and far from a whole number, a table,
    // nil, a boolean and two numeric strings.
    ASSERT_TRUE(vm.oneShotFunction("return expand('X', 2.005, 2.5, {}, nil, true, -3.999, '4.5', '-7')", result));
    EXPECT_EQ(result, "answer");
    ASSERT_EQ(callback.calls.size(), 1u);
    const std::vector<LUAValue>& a = callback.calls[0];
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a[0].type, LUA::lvtString);
    EXPECT_EQ(a[0].text, "X");
    // 2.005 arrives as the integer 2, while 2.5 and -3.999 stay floats.
    EXPECT_EQ(a[1].type, LUA::lvtInteger);
    EXPECT_EQ(a[1].integer, 2);
    EXPECT_EQ(a[2].type, LUA::lvtFloat);
    EXPECT_FLOAT_EQ(a[2].floatValue, 2.5f);
    // Tables, nil and booleans all arrive as nil.
    EXPECT_EQ(a[3].type, LUA::lvtNil);
    EXPECT_EQ(a[4].type, LUA::lvtNil);
    EXPECT_EQ(a[5].type, LUA::lvtNil);
    EXPECT_EQ(a[6].type, LUA::lvtFloat);  // -3.999 is 0.999 away from its truncation
    // Numeric strings arrive as numbers: '4.5' as a float, '-7' as an integer, and '3' on its own
    // as an integer too.
    EXPECT_EQ(a[7].type, LUA::lvtFloat);
    EXPECT_EQ(a[8].type, LUA::lvtInteger);
    EXPECT_EQ(a[8].integer, -7);

    callback.calls.clear();
    ASSERT_TRUE(vm.oneShotFunction("return expand('3')", result));
    ASSERT_EQ(callback.calls.size(), 1u);
    EXPECT_EQ(callback.calls[0][0].type, LUA::lvtInteger);
    EXPECT_EQ(callback.calls[0][0].integer, 3);
}

TEST(LUAVMTest, CallbackResultsReachLuaByKind)
{
    LUAVM vm;
    RecordingCallback callback;
    ASSERT_TRUE(vm.registerCallback("f", &callback));
    std::string result;
    callback.answer = LUAValue::fromInteger(41);
    // An integer answer can be used in Lua arithmetic: 41 + 1 gives "42".
    ASSERT_TRUE(vm.oneShotFunction("return f() + 1", result));
    EXPECT_EQ(result, "42");
    callback.answer = LUAValue::fromFloat(0.5f);
    ASSERT_TRUE(vm.oneShotFunction("return f() * 4", result));
    // The float answer 0.5 times 4 comes back as "2".
    EXPECT_EQ(result, "2");
    callback.answer = LUAValue::nil();
    ASSERT_TRUE(vm.oneShotFunction("return tostring(f())", result));
    // A nil answer reaches Lua as nil.
    EXPECT_EQ(result, "nil");
}

TEST(LUAVMTest, CallbackRegistrationAndRemoval)
{
    LUAVM vm;
    RecordingCallback first, second;
    EXPECT_TRUE(vm.registerCallback("expand", &first));
    // A second registration under a name already taken fails and leaves the first callback in
    // place.
    EXPECT_FALSE(vm.registerCallback("expand", &second));
    std::string result;
    ASSERT_TRUE(vm.oneShotFunction("return expand('a')", result));
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());

    // A copy of the function that outlives its entry in the map answers nil.
    ASSERT_TRUE(vm.oneShotFunction("keep = expand return 1", result));
    EXPECT_TRUE(vm.unregisterCallback("expand"));
    // The second unregister of the same name answers false.
    EXPECT_FALSE(vm.unregisterCallback("expand"));
    ASSERT_TRUE(vm.oneShotFunction("return tostring(expand) .. tostring(keep('a'))", result));
    EXPECT_EQ(result, "nilnil");
    // Both the global and the kept copy gave nil without reaching first, which still has one call.
    EXPECT_EQ(first.calls.size(), 1u);

    // A reset forgets every callback: the new state has no such global.
    ASSERT_TRUE(vm.registerCallback("expand", &first));
    vm.reset();
    // After reset no callback is found and the global is gone, so the snippet fails; the name is
    // then free to register again.
    EXPECT_EQ(vm.callback("expand"), nullptr);
    EXPECT_FALSE(vm.oneShotFunction("return expand('a')", result));
    EXPECT_TRUE(vm.registerCallback("expand", &second));
}

TEST(LUAVMTest, LoadSourceDefinesGlobalsAndReportsErrors)
{
    TestSupport::CaptureLog log;
    LUAVM vm;
    Utils::MemoryRandomAccessStream empty;
    // An empty stream loads without error.
    EXPECT_TRUE(vm.loadSource(empty));

    Utils::MemoryRandomAccessStream source;
    fill(source, "function twice(s) return s .. s end\ncounter = 5\n");
    EXPECT_TRUE(vm.loadSource(source));
    std::string result;
    ASSERT_TRUE(vm.oneShotFunction("return twice('ab') .. counter", result));
    EXPECT_EQ(result, "abab5");
    // callFunction calls a global by name with string arguments and puts its result text in
    // result.
    EXPECT_TRUE(vm.callFunction("twice", {"xy"}, result));
    EXPECT_EQ(result, "xyxy");
    // An undefined function name fails.
    EXPECT_FALSE(vm.callFunction("missing", {}, result));
    EXPECT_EQ(lua_gettop(vm.state()), 0);

    Utils::MemoryRandomAccessStream broken;
    fill(broken, "function (");
    EXPECT_FALSE(vm.loadSource(broken));
    // A syntax error is reported as a loading error; a chunk that compiles but raises an error is
    // reported as an executing error with its message.
    EXPECT_TRUE(log.contains(Log::llError, "Error loading lua buffer: "));
    Utils::MemoryRandomAccessStream failing;
    fill(failing, "error('at load')");
    EXPECT_FALSE(vm.loadSource(failing));
    EXPECT_TRUE(log.contains(Log::llError, "Error executing lua buffer: "));
    EXPECT_TRUE(log.contains(Log::llError, "at load"));
    EXPECT_EQ(lua_gettop(vm.state()), 0);
}

}  // namespace

}  // namespace LUAVMTestUnit
