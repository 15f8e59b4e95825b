#include "framework/LUAVM.h"

#include "runtime/Log.h"
#include "runtime/Stream.h"

#include <lua.hpp>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace LUA {

namespace {

// Every block of the Lua state starts with a header holding its capacity. The header takes a
// whole alignment unit, so the address handed to Lua keeps the global allocator's alignment
// (Lua stores doubles and pointers in these blocks). The capacity is kept at full width: a
// truncated one would let a later resize copy more bytes than the new block holds.
constexpr std::size_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= sizeof(std::size_t));

std::size_t& capacityOf(void* block)
{
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - kHeaderSize);
}

void* allocateBlock(std::size_t size)
{
    // operator new throws "bad allocation" when the global allocator has no memory left.
    char* raw = static_cast<char*>(::operator new(size + kHeaderSize));
    *reinterpret_cast<std::size_t*>(raw) = size;
    return raw + kHeaderSize;
}

void freeBlock(void* block)
{
    ::operator delete(static_cast<char*>(block) - kHeaderSize);
}

void* luaAllocate(void*, void* block, std::size_t oldSize, std::size_t newSize)
{
    if (newSize == 0) {
        if (block)
            freeBlock(block);
        return nullptr;
    }
    if (!block)
        return allocateBlock(newSize);
    // Blocks never shrink: the header keeps the larger capacity.
    if (capacityOf(block) >= newSize)
        return block;
    void* grown = allocateBlock(newSize);
    std::memcpy(grown, block, oldSize);
    freeBlock(block);
    return grown;
}

// The value at the index as text: a string as is, a number in Lua's own form, else empty.
std::string valueText(lua_State* L, int index)
{
    int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return std::string();
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return text ? std::string(text, length) : std::string();
}

// A Lua error outside a protected call: the error text leaves as an exception that nothing
// catches, which ends the program.
int panicHandler(lua_State* L)
{
    throw std::string(valueText(L, -1));
}

LUAValue argumentValue(lua_State* L, int index)
{
    int type = lua_type(L, index);
    if (type == LUA_TNUMBER || (type == LUA_TSTRING && lua_isnumber(L, index))) {
        lua_Number number = lua_tonumber(L, index);
        lua_Number truncated = std::trunc(number);
        if (std::fabs(number - truncated) < 0.01 && truncated >= -2147483648.0 && truncated <= 2147483647.0)
            return LUAValue::fromInteger(static_cast<i32>(truncated));
        return LUAValue::fromFloat(static_cast<float>(number));
    }
    if (type == LUA_TSTRING)
        return LUAValue::fromText(valueText(L, index));
    return LUAValue::nil();
}

void pushValue(lua_State* L, const LUAValue& value)
{
    switch (value.type) {
    case lvtInteger: lua_pushnumber(L, value.integer); break;
    case lvtFloat: lua_pushnumber(L, value.floatValue); break;
    case lvtString: lua_pushlstring(L, value.text.data(), value.text.size()); break;
    default: lua_pushnil(L); break;
    }
}

const char* const kBudgetExceeded = "Lua code stopped: it ran longer than its instruction budget";

// Fires once the budget is used up and ends the running code with an error. From then on it
// fires at every instruction, so that code which catches the error (a pcall in Lua, or a nested
// evaluation's caller) cannot run on; the outermost call removes the hook when it returns.
void budgetHook(lua_State* L, lua_Debug*)
{
    lua_sethook(L, budgetHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "%s", kBudgetExceeded);
}

// The C function behind every registered callback; upvalue 1 is the VM, upvalue 2 the name.
int callbackEntry(lua_State* L)
{
    LUAVM* vm = nullptr;
    int upvalue = lua_upvalueindex(1);
    if (lua_type(L, upvalue) == LUA_TLIGHTUSERDATA || lua_type(L, upvalue) == LUA_TUSERDATA)
        vm = static_cast<LUAVM*>(lua_touserdata(L, upvalue));
    std::string name = valueText(L, lua_upvalueindex(2));
    LUACallback* callback = vm ? vm->callback(name) : nullptr;
    if (!callback) {
        lua_pushnil(L);
        return 1;
    }
    std::vector<LUAValue> arguments;
    int top = lua_gettop(L);
    for (int i = 1; i <= top; ++i)
        arguments.push_back(argumentValue(L, i));
    pushValue(L, callback->invoke(arguments));
    return 1;
}

}  // namespace

LUAValue LUAValue::fromText(const std::string& text)
{
    LUAValue value;
    value.type = lvtString;
    value.text = text;
    return value;
}

LUAValue LUAValue::fromInteger(i32 integer)
{
    LUAValue value;
    value.type = lvtInteger;
    value.integer = integer;
    return value;
}

LUAValue LUAValue::fromFloat(float number)
{
    LUAValue value;
    value.type = lvtFloat;
    value.floatValue = number;
    return value;
}

LUACallback::~LUACallback() = default;

LUAVM::LUAVM()
{
    open();
}

LUAVM::~LUAVM()
{
    close();
    m_callbacks.clear();
}

void LUAVM::open()
{
    m_state = lua_newstate(luaAllocate, this);
    if (!m_state)
        return;
    lua_atpanic(m_state, panicHandler);
    luaL_openlibs(m_state);
}

void LUAVM::close()
{
    if (m_state)
        lua_close(m_state);
    m_state = nullptr;
}

void LUAVM::reset()
{
    close();
    m_callbacks.clear();
    open();
}

int LUAVM::budgetedCall(int arguments, int results)
{
    if (m_callDepth == 0)
        lua_sethook(m_state, budgetHook, LUA_MASKCOUNT, m_instructionBudget);
    ++m_callDepth;
    int status = lua_pcall(m_state, arguments, results, 0);
    if (--m_callDepth == 0)
        lua_sethook(m_state, nullptr, 0, 0);
    return status;
}

LUACallback* LUAVM::callback(const std::string& name) const
{
    auto it = m_callbacks.find(name);
    return it == m_callbacks.end() ? nullptr : it->second;
}

bool LUAVM::loadSource(Utils::RandomAccessStream& source)
{
    if (!m_state)
        return false;
    u64 size = source.size();
    if (size == 0)
        return true;
    int top = lua_gettop(m_state);
    std::string buffer(static_cast<std::size_t>(size), '\0');
    source.seek(0, Utils::RandomAccessStream::seekBegin);
    u32 got = source.read(buffer.data(), static_cast<u32>(size));
    buffer.resize(got);
    LOG_DEBUG << "Loading lua source.";
    if (luaL_loadbuffer(m_state, buffer.data(), buffer.size(), nullptr) != 0) {
        LOG_ERROR << "Error loading lua buffer: " << valueText(m_state, -1);
        lua_settop(m_state, top);
        return false;
    }
    if (budgetedCall(0, 0) != 0) {
        LOG_ERROR << "Error executing lua buffer: " << valueText(m_state, -1);
        lua_settop(m_state, top);
        return false;
    }
    lua_settop(m_state, top);
    return true;
}

bool LUAVM::registerCallback(const std::string& name, LUACallback* callback)
{
    if (!m_state || m_callbacks.count(name))
        return false;
    lua_pushlightuserdata(m_state, this);
    lua_pushlstring(m_state, name.data(), name.size());
    lua_pushcclosure(m_state, callbackEntry, 2);
    lua_setfield(m_state, LUA_GLOBALSINDEX, name.c_str());
    m_callbacks[name] = callback;
    return true;
}

bool LUAVM::unregisterCallback(const std::string& name)
{
    auto it = m_callbacks.find(name);
    if (it == m_callbacks.end())
        return false;
    if (m_state) {
        lua_pushnil(m_state);
        lua_setfield(m_state, LUA_GLOBALSINDEX, name.c_str());
    }
    m_callbacks.erase(it);
    return true;
}

bool LUAVM::oneShotFunction(const std::string& code, std::string& result)
{
    if (!m_state)
        return false;
    int top = lua_gettop(m_state);
    std::string wrapped = "function oneShotFunction()\n" + code + "\nend\n";
    if (luaL_loadbuffer(m_state, wrapped.data(), wrapped.size(), nullptr) != 0) {
        LOG_ERROR << "Error loading lua buffer";
        LOG_ERROR << wrapped;
        lua_settop(m_state, top);
        return false;
    }
    if (budgetedCall(0, 0) != 0) {
        LOG_ERROR << "Error executing lua buffer";
        LOG_ERROR << wrapped;
        lua_settop(m_state, top);
        return false;
    }
    lua_getfield(m_state, LUA_GLOBALSINDEX, "oneShotFunction");
    int status = budgetedCall(0, 1);
    result = valueText(m_state, -1);
    lua_settop(m_state, top);
    if (status != 0) {
        LOG_ERROR << "Lua result: " << status;
        LOG_ERROR << "Return value: " << result;
        LOG_ERROR << wrapped;
    }
    return status == 0;
}

bool LUAVM::callFunction(const std::string& name, const std::vector<std::string>& arguments, std::string& result)
{
    if (!m_state)
        return false;
    int top = lua_gettop(m_state);
    if (!lua_checkstack(m_state, static_cast<int>(arguments.size()) + 1))
        return false;
    lua_getfield(m_state, LUA_GLOBALSINDEX, name.c_str());
    for (const std::string& argument : arguments)
        lua_pushlstring(m_state, argument.data(), argument.size());
    int status = budgetedCall(static_cast<int>(arguments.size()), 1);
    result = valueText(m_state, -1);
    lua_settop(m_state, top);
    return status == 0;
}

}  // namespace LUA
