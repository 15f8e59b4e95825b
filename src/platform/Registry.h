// The registry of this machine as the suite's callers expect it: two roots, HKEY_LOCAL_MACHINE
// and HKEY_CURRENT_USER, holding keys with typed values, reached through open key handles.
// Every call answers the Windows result (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
// ERROR_NO_MORE_ITEMS, ERROR_MORE_DATA ...). Key and value names compare case-insensitively;
// subkeys enumerate in case-insensitive name order, values in the order they were created.
//
// Each root is one XML file below the state folder (HKEY_CURRENT_USER below a per-user folder),
// readable by a person. A change is a read-modify-write of that file under an exclusive file
// lock, written atomically, so the user interface and the service share the registry without
// lost updates. A RegistryTransaction groups many changes into one such step: keys opened
// through it see and change a private copy that its commit writes in one replacement.
#pragma once

#include "base/Types.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Platform {

struct RegistryKey;
using HKEY = RegistryKey*;

// The predefined roots carry Windows's handle values.
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

enum : u32 {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

enum : u32 {
    KEY_QUERY_VALUE = 0x0001,
    KEY_SET_VALUE = 0x0002,
    KEY_CREATE_SUB_KEY = 0x0004,
    KEY_ENUMERATE_SUB_KEYS = 0x0008,
    KEY_NOTIFY = 0x0010,
    KEY_READ = 0x20019,
    KEY_WRITE = 0x20006,
    KEY_ALL_ACCESS = 0xF003F,
    // Standard rights on a key's security: read it, change its DACL; and the system ACL.
    READ_CONTROL = 0x00020000,
    WRITE_DAC = 0x00040000,
    ACCESS_SYSTEM_SECURITY = 0x01000000,
};

enum : u32 {
    REG_OPTION_NON_VOLATILE = 0,
    REG_CREATED_NEW_KEY = 1,
    REG_OPENED_EXISTING_KEY = 2,
};

// Registry results beyond the common error numbers; Windows's values.
enum : i32 {
    ERROR_BADDB = 1009,
    ERROR_BADKEY = 1010,
    ERROR_KEY_DELETED = 1018,
};

// Longest key name (one component) Windows accepts, in characters.
constexpr u32 kMaxKeyNameLength = 255;

class RegistryTransaction;

// Opens an existing key below parent; subKey is a '\'-separated path (empty: the parent itself).
i32 regOpenKeyEx(HKEY parent, const std::string& subKey, u32 options, u32 access, HKEY* result);
// Opens or creates a key and the missing keys on the way; disposition (may be null) tells which.
i32 regCreateKeyEx(HKEY parent, const std::string& subKey, u32 options, u32 access, HKEY* result, u32* disposition);
// The same inside a transaction: the handle reads and changes the transaction's copy.
i32 regOpenKeyTransacted(HKEY parent, const std::string& subKey, u32 options, u32 access, HKEY* result,
                         RegistryTransaction& transaction);
i32 regCreateKeyTransacted(HKEY parent, const std::string& subKey, u32 options, u32 access, HKEY* result,
                           u32* disposition, RegistryTransaction& transaction);
i32 regCloseKey(HKEY key);

// Name of the subkey or value at index. nameLength: in, the buffer's size in characters with the
// terminating zero; out, the name's length without it. A buffer too small gives ERROR_MORE_DATA,
// an index past the end ERROR_NO_MORE_ITEMS.
i32 regEnumKeyEx(HKEY key, u32 index, char* name, u32* nameLength);
// type, data and dataLength may be null; data too small for the value gives ERROR_MORE_DATA.
i32 regEnumValue(HKEY key, u32 index, char* name, u32* nameLength, u32* type, u8* data, u32* dataLength);
// With data null, only the type and the length are answered. A data buffer too small gives
// ERROR_MORE_DATA with the length needed in dataLength.
i32 regQueryValueEx(HKEY key, const std::string& name, u32* type, u8* data, u32* dataLength);
i32 regSetValueEx(HKEY key, const std::string& name, u32 type, const u8* data, u32 dataLength);
i32 regDeleteValue(HKEY key, const std::string& name);
// Deletes a subkey that has no subkeys of its own (ERROR_ACCESS_DENIED otherwise).
i32 regDeleteKey(HKEY key, const std::string& subKey);

// Hive files. regLoadKey opens a Windows hive file (regf) for reading and writing and makes its
// root the key HKEY_LOCAL_MACHINE\subKey (one name, not yet used by a key or another hive); the
// keys below it are reached with the calls above, like any other key, but live in memory until
// they are written back. regFlushKey writes back the hive of a key (a no-op for the stand-in's
// own roots, which are written at every change); regUnLoadKey writes it back and closes it. A
// failed write leaves the file byte for byte as it was, and the hive stays loaded with its
// changes. Loaded hives belong to this process; they do not show among HKEY_LOCAL_MACHINE's
// subkeys, and transactions do not reach them.
//
// regLoadKey: ERROR_INVALID_PARAMETER for another root or a name with '\'; ERROR_ALREADY_EXISTS
// when the name is taken; the file's error (ERROR_FILE_NOT_FOUND ...) or ERROR_BADDB for a file
// that is no hive. regUnLoadKey: ERROR_FILE_NOT_FOUND when no hive has that name,
// ERROR_ACCESS_DENIED while a key of the hive is open, or the write's error.
i32 regLoadKey(HKEY root, const std::string& subKey, const std::string& file);
i32 regUnLoadKey(HKEY root, const std::string& subKey);
i32 regFlushKey(HKEY key);

// The key's name as the security calls take it ("MACHINE\SYSTEM\Select", "CURRENT_USER\..."),
// when the handle is open with every right in access: ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED.
i32 regKeyObjectName(HKEY key, u32 access, std::string& objectName);

// A group of changes to one root that becomes visible in one step. While the transaction
// lives, it holds the root's lock, so other writers of that root wait; commit writes the copy
// atomically, and a transaction that is destroyed without commit changes nothing. A thread that
// holds a transaction changes that root only through the transaction's keys (a plain write
// would wait for the lock the transaction holds).
class RegistryTransaction {
public:
    explicit RegistryTransaction(HKEY root);
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;
    ~RegistryTransaction();

    // ERROR_SUCCESS when the root could be locked and read.
    i32 status() const;
    // Writes the changed copy; ERROR_SUCCESS or the write's error (nothing changed then).
    i32 commit();

    struct State;

private:
    friend i32 regOpenKeyTransacted(HKEY, const std::string&, u32, u32, HKEY*, RegistryTransaction&);
    friend i32 regCreateKeyTransacted(HKEY, const std::string&, u32, u32, HKEY*, u32*, RegistryTransaction&);

    std::shared_ptr<State> m_state;
};

// The file that holds a root (for tests and diagnostics).
std::string registryFilePath(HKEY root);
// The lock file of that root's file, which another process may hold; empty for no root.
std::string registryLockFilePath(HKEY root);

}  // namespace Platform
