// One Lua 5.1 interpreter for the translation system: runs the language folder's script, the
// small code parts inside translated texts, and lets Lua call named functions of the program.
// Used on one thread only; it takes no lock.
#pragma once

#include "runtime/Types.h"

#include <map>
#include <string>
#include <vector>

struct lua_State;

namespace Utils {
class RandomAccessStream;
}

namespace LUA {

enum LUAValueType : i32 {
    lvtNil = 0,
    lvtString = 1,
    lvtInteger = 2,
    lvtFloat = 3,
};

// One argument or result crossing between Lua and the program.
struct LUAValue {
    LUAValueType type = lvtNil;
    std::string text;
    i32 integer = 0;
    float floatValue = 0;

    static LUAValue nil() { return LUAValue(); }
    static LUAValue fromText(const std::string& text);
    static LUAValue fromInteger(i32 value);
    static LUAValue fromFloat(float value);
};

// A function of the program that Lua code calls as a global function.
class LUACallback {
public:
    virtual ~LUACallback();
    virtual LUAValue invoke(const std::vector<LUAValue>& arguments) = 0;
};

class LUAVM {
public:
    // Lua instructions one evaluation may run (a loaded chunk, a one-shot function, a call),
    // counting those of nested evaluations started from it through a callback. Code that runs
    // longer ends with an error, as any failing code does, instead of hanging its caller.
    static constexpr int kInstructionBudget = 10'000'000;

    LUAVM();
    ~LUAVM();
    LUAVM(const LUAVM&) = delete;
    LUAVM& operator=(const LUAVM&) = delete;

    // Closes the state and opens a fresh one; every callback is forgotten.
    void reset();

    // The budget of the evaluations started from now on (kInstructionBudget unless set); kept
    // across reset(). At least 1.
    void setInstructionBudget(int instructions) { m_instructionBudget = instructions < 1 ? 1 : instructions; }
    int instructionBudget() const { return m_instructionBudget; }

    // Loads and runs a whole chunk of Lua source; the globals it defines stay. An empty stream
    // is accepted without running anything.
    bool loadSource(Utils::RandomAccessStream& source);

    // Makes the callback (not owned) callable from Lua as the global function `name`. False
    // when the name is registered already.
    bool registerCallback(const std::string& name, LUACallback* callback);
    // Removes the global and the entry; false when the name is not registered.
    bool unregisterCallback(const std::string& name);

    // Runs the code as the body of a function and answers its result as text (a string, a
    // number in Lua's own form, else empty). When the code raises an error or runs past the
    // instruction budget, the result is the error message and the answer false; when it does
    // not compile, the result is unchanged.
    bool oneShotFunction(const std::string& code, std::string& result);

    // Calls the global function with text arguments and one result, as oneShotFunction does.
    bool callFunction(const std::string& name, const std::vector<std::string>& arguments, std::string& result);

    lua_State* state() const { return m_state; }
    // The callback registered under the name, or null.
    LUACallback* callback(const std::string& name) const;

private:
    void open();
    void close();
    // lua_pcall under the instruction budget: the outermost call starts the count, nested
    // calls go on counting against it.
    int budgetedCall(int arguments, int results);

    lua_State* m_state = nullptr;
    int m_callDepth = 0;
    int m_instructionBudget = kInstructionBudget;
    std::map<std::string, LUACallback*> m_callbacks;
};

}  // namespace LUA
