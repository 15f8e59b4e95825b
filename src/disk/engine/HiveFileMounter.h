// Loads a registry hive file under HKEY_LOCAL_MACHINE\<name> for the lifetime of the object,
// so the clone's boot fixes can change the registry files of a new volume through the registry.
// A hive left loaded under the same name (an earlier unload failed) is unloaded first.
#pragma once

#include "runtime/ErrorInfo.h"
#include "runtime/Result.h"

#include <string>

namespace Clone {

class HiveFileMounter {
public:
    // Loads file as HKEY_LOCAL_MACHINE\name; the outcome is in result().
    HiveFileMounter(const std::u16string& file, const std::u16string& name);
    // Unloads the key (writing the hive back) when the load succeeded and unload() was not called.
    ~HiveFileMounter();
    HiveFileMounter(const HiveFileMounter&) = delete;
    HiveFileMounter& operator=(const HiveFileMounter&) = delete;

    Result result() const { return m_result; }
    // Writes the hive back to its file and unloads the key; every key of the hive must be
    // closed first. The outcome of the write, which callers report: a change that never
    // reached the file is lost. Calling it again, or after a failed load, changes nothing.
    Result unload();
    // Why the load or the last unload failed: the registry's error and which file or key; a
    // record without failure while neither did.
    const Utils::ErrorInfo& cause() const { return m_cause; }

private:
    std::u16string m_name;
    Result m_result = resOK;
    Utils::ErrorInfo m_cause;
    bool m_loaded = false;
};

}  // namespace Clone
