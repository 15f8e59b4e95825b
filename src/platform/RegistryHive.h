// One Windows registry hive file (regf) loaded into the registry stand-in under a key of
// HKEY_LOCAL_MACHINE. The file is read and changed through hivex in memory; flush and unload
// write it back whole: hivex writes the new hive to a temporary file, and its bytes then replace
// the hive file atomically, so a failed write leaves the file byte for byte as it was.
//
// Keys are addressed by their path below the hive's root (components as stored in the file);
// names compare case-insensitively, as in the file format. Value data are the file's bytes as
// they are: a REG_SZ in a hive is UTF-16LE with its terminating zero, unlike the stand-in's own
// roots, which keep UTF-8. Not thread-safe: the registry serialises the calls on one hive.
#pragma once

#include "base/Types.h"

#include <memory>
#include <string>
#include <vector>

struct hive_h;

namespace Platform {

class RegistryHive {
public:
    // Opens the file for writing. ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED and the like when the
    // file cannot be opened for reading and writing; ERROR_BADDB when it is not a hive hivex can
    // read. A hive whose two sequence numbers differ (its logs were not replayed into it) loads
    // with a warning naming the file.
    static i32 open(const std::string& file, std::unique_ptr<RegistryHive>& hive);
    ~RegistryHive();
    RegistryHive(const RegistryHive&) = delete;
    RegistryHive& operator=(const RegistryHive&) = delete;

    const std::string& file() const { return m_file; }

    // Resolves path and then the components of subPath below it, creating the missing ones
    // when create is set (created tells whether any was made). stored gets the whole path as
    // the file spells it. ERROR_FILE_NOT_FOUND for a missing key when not creating,
    // ERROR_KEY_DELETED when path itself is gone.
    i32 openKey(const std::vector<std::string>& path, const std::vector<std::string>& subPath, bool create,
                std::vector<std::string>& stored, bool& created);

    // The name of the subkey at index; ERROR_NO_MORE_ITEMS past the end.
    i32 enumKey(const std::vector<std::string>& path, u32 index, std::string& name);
    // Name, type and data of the value at index (file order); ERROR_NO_MORE_ITEMS past the end.
    i32 enumValue(const std::vector<std::string>& path, u32 index, std::string& name, u32& type, std::string& data);
    // ERROR_FILE_NOT_FOUND when the key has no value of that name ("" is the default value).
    i32 queryValue(const std::vector<std::string>& path, const std::string& name, u32& type, std::string& data);
    // Creates or replaces the value; the rest of the key's values keep their order.
    i32 setValue(const std::vector<std::string>& path, const std::string& name, u32 type, const std::string& data);
    i32 deleteValue(const std::vector<std::string>& path, const std::string& name);
    // Deletes the key at path + subPath; ERROR_ACCESS_DENIED when it has subkeys or is the root.
    i32 deleteKey(const std::vector<std::string>& path, const std::vector<std::string>& subPath);

    // Writes the hive back when it changed since it was opened or last written; the file is
    // untouched on failure (and the changes stay in memory, so a later commit can still write
    // them).
    i32 commit();
    bool changed() const { return m_changed; }

private:
    RegistryHive(hive_h* handle, std::string file) : m_handle(handle), m_file(std::move(file)) {}
    // The node at path; 0 with the error in rc when it is missing.
    std::size_t node(const std::vector<std::string>& path, i32& rc) const;

    hive_h* m_handle;
    std::string m_file;
    bool m_changed = false;
};

}  // namespace Platform
