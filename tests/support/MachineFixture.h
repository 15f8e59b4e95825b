// Test helper: a machine of the test's own. It writes a machine file into a fresh temporary
// folder and installs it for the helper's lifetime, either as the environment's
// VELDRIN_MACHINE (what the process and every program it starts read) or as the process's
// storage backend (in-process only, the environment untouched). It attaches the machine's
// drives when asked, and releases the machine when it goes, before its folder is removed.
//
//   TestSupport::MachineFixture machine(R"(<drive path="/dev/veldrin/sda" size="8M"/>)");
//   TestSupport::MachineFixture machine(body, "trim", "os-version=\"6.1\"");
//   if (!machine.attach()) GTEST_SKIP() << ...;   // loop devices and mounts
#pragma once

#include "platform/emulated/EmulatedMachine.h"
#include "platform/StorageBackend.h"
#include "support/EnvironmentGuard.h"
#include "support/TempFolder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

class MachineFixture {
public:
    // How the machine is put in place.
    enum class Install {
        Environment,  // VELDRIN_MACHINE names the file: this process and the programs it starts
        Backend,      // the process's storage backend is a machine object of the helper's own
    };

    // body: the <drive>, <volume> and other elements of the machine; "{folder}" in it stands
    // for the machine's folder (where a model's root or an image is named by its full path).
    // name and attributes: the <machine> element's name and further attributes.
    explicit MachineFixture(const std::string& body, const std::string& name = "test", const std::string& attributes = "",
                            Install install = Install::Environment)
    {
        std::string text = body;
        const std::string placeholder = "{folder}";
        for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
            text.replace(at, placeholder.size(), m_folder.path());
        m_file = m_folder.write("machine.xml", "<?xml version=\"1.0\"?>\n<machine name=\"" + name + "\"" +
                                                   (attributes.empty() ? "" : " " + attributes) +
                                                   ">\n" + text + "\n</machine>\n");
        if (install == Install::Environment) {
            m_variable.emplace("VELDRIN_MACHINE", m_file);
        } else {
            m_own = std::make_shared<Platform::EmulatedMachine>(m_file);
            m_backend = std::make_unique<Platform::ScopedStorageBackend>(m_own);
        }
    }

    ~MachineFixture()
    {
        m_backend.reset();
        m_own.reset();
        if (m_attached)
            release();
    }

    MachineFixture(const MachineFixture&) = delete;
    MachineFixture& operator=(const MachineFixture&) = delete;

    const std::string& folder() const { return m_folder.path(); }
    const std::string& file() const { return m_file; }
    // A file in the machine's folder (an image the machine file names, say).
    std::string path(const std::string& name) const { return m_folder / name; }

    // The machine: the helper's own when it is the backend, else the process's one of the file.
    std::shared_ptr<Platform::EmulatedMachine> machine() const
    {
        return m_own ? m_own : Platform::EmulatedMachine::forFile(m_file);
    }
    std::shared_ptr<Platform::EmulatedDrive> drive(const std::string& path) const { return machine()->drive(path); }

    // Attaches the drives as loop devices and mounts their volumes (needs root and loop
    // devices); false when that cannot be done. The machine is released when the helper goes.
    bool attach()
    {
        m_attached = true;
        return machine()->attachment().attach();
    }
    std::string loop(const std::string& drivePath) const { return machine()->attachment().loopPath(drivePath); }
    std::vector<std::string> mountFolders(const std::string& drivePath) const
    {
        return machine()->attachment().mountFolders(drivePath);
    }

    // Lets go of the process's machine of the file: its loop devices and mounts are undone once
    // its last user lets go, and the next use loads the file afresh.
    void release() const { Platform::EmulatedMachine::release(m_file); }

private:
    TempFolder m_folder;
    std::string m_file;
    std::optional<EnvironmentGuard> m_variable;
    std::shared_ptr<Platform::EmulatedMachine> m_own;
    std::unique_ptr<Platform::ScopedStorageBackend> m_backend;
    bool m_attached = false;
};

}  // namespace TestSupport
