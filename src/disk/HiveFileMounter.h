// Loads a registry hive file under HKEY_LOCAL_MACHINE\<name> for the lifetime of the object,
// so the clone's boot fixes can change the registry files of a new volume through the registry.
// A hive left loaded under the same name (an earlier unload failed) is unloaded first.
#pragma once

#include "runtime/Result.h"

#include <string>

namespace Clone {

class HiveFileMounter {
public:
    // Loads file as HKEY_LOCAL_MACHINE\name; the outcome is in result().
    HiveFileMounter(const std::u16string& file, const std::u16string& name);
    // Unloads the key (writing the hive back) when the load succeeded.
    ~HiveFileMounter();
    HiveFileMounter(const HiveFileMounter&) = delete;
    HiveFileMounter& operator=(const HiveFileMounter&) = delete;

    Result result() const { return m_result; }

private:
    std::u16string m_name;
    Result m_result = resOK;
};

}  // namespace Clone
