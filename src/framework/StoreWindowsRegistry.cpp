/*
 * Maps a settings tree onto a registry key and back. The constructor parses the path into a root
 * handle and subkey; load opens the key and walks it recursively through loadKey, while save opens
 * it inside one registry transaction and lets saveKey make the key match the tree before a single
 * commit. Both directions use enumerateNames to list a key's subkeys and values, and KeyHandle
 * closes every handle they open. Values travel as 4 little-endian bytes (DWORD, float bits) or as
 * zero-terminated text.
 */
#include "framework/StoreWindowsRegistry.h"

#include "platform/Errors.h"

#include <algorithm>
#include <bit>
#include <cstring>

using namespace Platform;

namespace Configuration {

namespace {

// Name buffers of 512 characters: longer names cannot be enumerated, and a key holding one
// cannot be loaded or saved.
constexpr u32 kNameBufferLength = 512;

// Closes a key handle when it goes out of scope.
class KeyHandle {
public:
    // Owns at most one handle; copying is deleted so no handle is closed twice.
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle()
    {
        if (m_key)
            regCloseKey(m_key);
    }
    // Passed as the output argument of the open and create calls; a handle left null is never
    // closed.
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// Example: bytes {0x01, 0x02, 0x00, 0x00} give 0x0201, which is 513.
u32 fromLittleEndian(const u8* bytes)
{
    return u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
}

void toLittleEndian(u32 v, u8* bytes)
{
    for (int i = 0; i < 4; ++i, v >>= 8)
        bytes[i] = static_cast<u8>(v & 0xFF);
}

// An existing registry value is kept in place only when this holds; any other pairing makes
// saveKey delete the value before rewriting it.
bool typeMatches(ValueType type, u32 registryType)
{
    return (type == vtInteger && registryType == REG_DWORD) || (type == vtString && registryType == REG_SZ) ||
           (type == vtFloat && registryType == REG_BINARY);
}

}  // namespace

// Example: "HKCU/SOFTWARE/A/B" gives m_root HKEY_CURRENT_USER and m_key "SOFTWARE\A\B". A path
// without a separator or with another root leaves m_root null, so every operation fails.
StoreWindowsRegistry::StoreWindowsRegistry(const std::string& path)
{
    std::size_t separator = path.find_first_of("\\/");
    if (separator == std::string::npos)
        return;
    std::string rootName = path.substr(0, separator);
    m_key = path.substr(separator + 1);
    std::replace(m_key.begin(), m_key.end(), '/', '\\');
    if (rootName == "HKCU" || rootName == "HKEY_CURRENT_USER")
        m_root = HKEY_CURRENT_USER;
    else if (rootName == "HKLM" || rootName == "HKEY_LOCAL_MACHINE")
        m_root = HKEY_LOCAL_MACHINE;
    else
        m_key.clear();
}

// Succeeds only when the key did not exist before; an existing key makes this return false without
// touching it.
bool StoreWindowsRegistry::create()
{
    if (!m_root)
        return false;
    {
        KeyHandle existing;
        if (regOpenKeyEx(m_root, m_key, 0, KEY_READ, existing.out()) == ERROR_SUCCESS)
            return false;
    }
    KeyHandle created;
    return regCreateKeyEx(m_root, m_key, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, created.out(), nullptr) ==
           ERROR_SUCCESS;
}

// Any failure anywhere in the walk discards the partial tree and returns null.
std::unique_ptr<Group> StoreWindowsRegistry::load()
{
    if (!m_root)
        return nullptr;
    KeyHandle key;
    if (regOpenKeyEx(m_root, m_key, 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return nullptr;
    auto tree = std::make_unique<Group>("", "");
    if (!loadKey(*tree, key.get()))
        return nullptr;
    return tree;
}

// Listing stops at the first failing index; only ERROR_NO_MORE_ITEMS counts as a complete listing.
// The sets come back sorted by name.
bool StoreWindowsRegistry::enumerateNames(HKEY key, std::set<std::string>& subkeys, std::set<std::string>& values)
{
    char name[kNameBufferLength];
    i32 rc = ERROR_SUCCESS;
    for (u32 i = 0;; ++i) {
        u32 length = kNameBufferLength;
        rc = regEnumKeyEx(key, i, name, &length);
        if (rc != ERROR_SUCCESS)
            break;
        subkeys.insert(std::string(name, length));
    }
    if (rc != ERROR_NO_MORE_ITEMS)
        return false;
    for (u32 i = 0;; ++i) {
        u32 length = kNameBufferLength;
        rc = regEnumValue(key, i, name, &length, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            break;
        values.insert(std::string(name, length));
    }
    return rc == ERROR_NO_MORE_ITEMS;
}

// Values are handled before subkeys, each kind in name order. Each value's size and type are asked
// for first, then its data read.
bool StoreWindowsRegistry::loadKey(Group& group, HKEY key)
{
    std::set<std::string> subkeys, values;
    if (!enumerateNames(key, subkeys, values))
        return false;
    for (const std::string& name : values) {
        u32 type = 0, length = 0;
        if (regQueryValueEx(key, name, &type, nullptr, &length) != ERROR_SUCCESS)
            return false;
        if (type == REG_SZ) {
            std::string bytes(length, '\0');
            if (length > 0 && regQueryValueEx(key, name, nullptr, reinterpret_cast<u8*>(bytes.data()), &length) != ERROR_SUCCESS)
                return false;
            bytes.resize(length);
            // Only a terminating zero is dropped; data stored without one keeps its last character.
            if (!bytes.empty() && bytes.back() == '\0')
                bytes.pop_back();
            group.getValue(name)->setString(bytes);
        } else if (type == REG_BINARY) {
            // Data shorter than 4 bytes leaves the upper bytes zero, so 2 stored bytes still
            // decode; more than 4 fails the load.
            u8 bytes[4] = {};
            if (length > sizeof bytes)
                return false;
            if (regQueryValueEx(key, name, nullptr, bytes, &length) != ERROR_SUCCESS)
                return false;
            group.getValue(name)->setFloat(std::bit_cast<float>(fromLittleEndian(bytes)));
        } else if (type == REG_DWORD) {
            u8 bytes[4] = {};
            // The stored size is ignored for DWORD: exactly 4 bytes are requested.
            length = sizeof bytes;
            if (regQueryValueEx(key, name, nullptr, bytes, &length) != ERROR_SUCCESS)
                return false;
            group.getValue(name)->setInteger(static_cast<i32>(fromLittleEndian(bytes)));
        } else {
            // A value of any type the tree cannot hold fails the whole load.
            return false;
        }
    }
    for (const std::string& name : subkeys) {
        KeyHandle sub;
        if (regOpenKeyEx(key, name, 0, KEY_READ, sub.out()) != ERROR_SUCCESS)
            return false;
        if (!loadKey(*group.getGroup(name), sub.get()))
            return false;
    }
    return true;
}

bool StoreWindowsRegistry::save(const Group& tree)
{
    if (!m_root || m_key.empty())
        return false;
    // The key must have at least three components, such as "SOFTWARE\A\B"; "SOFTWARE\A" is
    // refused.
    if (std::count(m_key.begin(), m_key.end(), '\\') < 2)
        return false;
    // Every change goes into one transaction; nothing is visible (or lost) unless it all
    // succeeded and the commit wrote it.
    RegistryTransaction transaction(m_root);
    if (transaction.status() != ERROR_SUCCESS)
        return false;
    KeyHandle key;
    if (regCreateKeyTransacted(m_root, m_key, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, key.out(), nullptr,
                               transaction) != ERROR_SUCCESS)
        return false;
    if (!saveKey(tree, key.get(), transaction))
        return false;
    return transaction.commit() == ERROR_SUCCESS;
}

// Brings one key in line with a group: subkeys and values that no longer match are removed first,
// then every value is written and every child group saved into its subkey, recursively.
bool StoreWindowsRegistry::saveKey(const Group& group, HKEY key, RegistryTransaction& transaction)
{
    std::set<std::string> subkeys, values;
    if (!enumerateNames(key, subkeys, values))
        return false;
    for (const std::string& name : subkeys)
        if (!group.hasGroup(name) && !deleteKeyTree(key, name, transaction))
            return false;
    for (const std::string& name : values) {
        u32 type = 0;
        if (regQueryValueEx(key, name, &type, nullptr, nullptr) != ERROR_SUCCESS)
            return false;
        i32 index = group.valueIndex(name);
        // A value whose name is present and whose type matches is overwritten below rather than
        // deleted.
        if (index >= 0 && typeMatches(group.valueAt(index)->type(), type))
            continue;
        if (regDeleteValue(key, name) != ERROR_SUCCESS)
            return false;
    }
    for (i32 i = 0; i < group.valueCount(); ++i) {
        const Value& value = *group.valueAt(i);
        i32 rc = ERROR_SUCCESS;
        u8 bytes[4];
        switch (value.type()) {
        case vtInteger:
            // The cast keeps the bit pattern: -1 is stored as FF FF FF FF and reads back as -1.
            toLittleEndian(static_cast<u32>(value.asInteger()), bytes);
            rc = regSetValueEx(key, value.name(), REG_DWORD, bytes, sizeof bytes);
            break;
        case vtString: {
            std::string text = value.asString();
            rc = regSetValueEx(key, value.name(), REG_SZ, reinterpret_cast<const u8*>(text.c_str()),
                               static_cast<u32>(text.size() + 1));
            break;
        }
        case vtFloat:
            // The float's bits are stored, e.g. 1.0f becomes 0x3F800000, written as 00 00 80 3F.
            toLittleEndian(std::bit_cast<u32>(value.asFloat()), bytes);
            rc = regSetValueEx(key, value.name(), REG_BINARY, bytes, sizeof bytes);
            break;
        // Values of other types are skipped; rc stays ERROR_SUCCESS, so they are not an error.
        default:
            break;
        }
        if (rc != ERROR_SUCCESS)
            return false;
    }
    for (i32 i = 0; i < group.groupCount(); ++i) {
        const Group& child = *group.groupAt(i);
        KeyHandle sub;
        if (regCreateKeyTransacted(key, child.name(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, sub.out(), nullptr,
                                   transaction) != ERROR_SUCCESS)
            return false;
        if (!saveKey(child, sub.get(), transaction))
            return false;
    }
    return true;
}

// Depth-first: the subkeys of a key go before the key itself, and its values go with it.
bool StoreWindowsRegistry::deleteKeyTree(HKEY parent, const std::string& name, RegistryTransaction& transaction)
{
    {
        // Scoped so that this handle is closed before the key is deleted.
        KeyHandle key;
        if (regCreateKeyTransacted(parent, name, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, key.out(), nullptr,
                                   transaction) != ERROR_SUCCESS)
            return false;
        std::set<std::string> subkeys, values;
        if (!enumerateNames(key.get(), subkeys, values))
            return false;
        for (const std::string& sub : subkeys)
            if (!deleteKeyTree(key.get(), sub, transaction))
                return false;
    }
    return regDeleteKey(parent, name) == ERROR_SUCCESS;
}

// Callers see only the Store interface; a path that names no root still yields a store, whose
// calls all fail.
std::unique_ptr<Store> createRegistryStore(const std::string& path)
{
    return std::make_unique<StoreWindowsRegistry>(path);
}

}  // namespace Configuration
