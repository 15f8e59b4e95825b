// Code from a language file that never ends must not hang the translation that runs it.
#include "framework/LUAVM.h"
#include "framework/TranslationManager.h"
#include "framework/TranslationTestSupport.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace LUABudgetTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

const char* const kStopped = "ran longer than its instruction budget";

// Each case loops for ever in its own way; every one ends with the budget's error, and the VM
// runs the next code as before.
TEST(LUABudget, EndlessCodeEndsWithAnError)
{
    const char* const cases[] = {
        "while true do end",
        "local function f() return f() end return f()",  // a tail call loops without a stack
        "while true do pcall(function() while true do end end) end",  // catches the first error
        "for i = 1, 1e300 do local t = {} end",
    };
    LUA::LUAVM vm;
    for (const char* code : cases) {
        TestSupport::CaptureLog log;
        std::string result;
        EXPECT_FALSE(vm.oneShotFunction(code, result)) << code;
        EXPECT_NE(result.find(kStopped), std::string::npos) << code << ": " << result;
        ASSERT_TRUE(vm.oneShotFunction("local n = 0 for i = 1, 1000 do n = n + i end return n", result));
        EXPECT_EQ(result, "500500");
    }

    // A chunk that never ends does not hang loading.
    TestSupport::CaptureLog log;
    Utils::MemoryRandomAccessStream chunk;
    const std::string endless = "x = 1 while true do x = x + 1 end";
    chunk.write(endless.data(), static_cast<u32>(endless.size()));
    EXPECT_FALSE(vm.loadSource(chunk));
    EXPECT_TRUE(log.contains(Log::llError, kStopped));
}

// Nested translations share the budget of the code that started them: a loop that keeps
// expanding short texts ends as well. A small budget proves the rule as well as the default one
// and keeps the test short (each nested translation costs far more than its Lua instructions).
TEST(LUABudget, NestedTranslationsCountAgainstTheOutermostCode)
{
    TestSupport::TempFolder folder;
    std::filesystem::create_directories(folder / "lng");
    folder.write("lng/functions.lua", "-- expand is registered beside these functions\n");
    folder.write("lng/en.lng", TestSupport::languageXML("en", "", {
                                                                      {"Short", "${return 'x'}"},
                                                                      {"Loop", "${while true do expand('Short') end}"},
                                                                      {"Hang", "${while true do end}"},
                                                                  }));
    Translation::TranslationManager manager;
    ASSERT_TRUE(manager.load(folder / "lng", false));
    ASSERT_TRUE(manager.setLanguage("en"));
    manager.vm().setInstructionBudget(200'000);
    TestSupport::CaptureLog log;
    EXPECT_NE(manager.translate("Hang").find(kStopped), std::string::npos);
    const std::string loop = manager.translate("Loop");
    EXPECT_NE(loop.find(kStopped), std::string::npos) << loop;
    EXPECT_EQ(manager.translate("Short"), "x");
}

}  // namespace

}  // namespace LUABudgetTestUnit
