// The settings store in the registry: the store's key is the root group, every child group a
// subkey, every value a registry value (Integer as REG_DWORD, String as REG_SZ, Float as 4 bytes
// of REG_BINARY). The user interface and the service share such keys (the TRIM schedules).
#pragma once

#include "framework/Store.h"
#include "platform/Registry.h"

#include <set>
#include <string>

namespace Configuration {

class StoreWindowsRegistry : public Store {
public:
    // "HKCU\SOFTWARE\A\B", "HKEY_LOCAL_MACHINE/SOFTWARE/A/B" ...; any other root names nothing.
    explicit StoreWindowsRegistry(const std::string& path);

    bool create() override;
    std::unique_ptr<Group> load() override;
    // The whole key is rewritten in one step: the new state is built in a registry transaction
    // and replaces the old one only when all of it could be written.
    bool save(const Group& tree) override;

    Platform::HKEY root() const { return m_root; }
    const std::string& key() const { return m_key; }

private:
    static bool loadKey(Group& group, Platform::HKEY key);
    static bool saveKey(const Group& group, Platform::HKEY key, Platform::RegistryTransaction& transaction);
    static bool deleteKeyTree(Platform::HKEY parent, const std::string& name, Platform::RegistryTransaction& transaction);
    static bool enumerateNames(Platform::HKEY key, std::set<std::string>& subkeys, std::set<std::string>& values);

    Platform::HKEY m_root = nullptr;
    std::string m_key;
};

std::unique_ptr<Store> createRegistryStore(const std::string& path);

}  // namespace Configuration
