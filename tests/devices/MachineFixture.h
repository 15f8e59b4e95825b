// Test helper: writes a small machine file into a fresh temporary folder and points
// VELDRIN_MACHINE at it for the helper's lifetime, so that only its drives can be opened.
#pragma once

#include "platform/EmulatedMachine.h"
#include "support/TempFolder.h"

#include <cstdlib>
#include <string>

namespace TestSupport {

class MachineFixture {
public:
    // body: the <drive> and <volume> elements of the machine.
    explicit MachineFixture(const std::string& body)
    {
        m_file = m_folder.write("machine.xml",
                                "<?xml version=\"1.0\"?>\n<machine name=\"test\">\n" + body + "\n</machine>\n");
        const char* previous = std::getenv("VELDRIN_MACHINE");
        m_hadPrevious = previous != nullptr;
        if (previous)
            m_previous = previous;
        ::setenv("VELDRIN_MACHINE", m_file.c_str(), 1);
    }

    ~MachineFixture()
    {
        if (m_hadPrevious)
            ::setenv("VELDRIN_MACHINE", m_previous.c_str(), 1);
        else
            ::unsetenv("VELDRIN_MACHINE");
    }

    MachineFixture(const MachineFixture&) = delete;
    MachineFixture& operator=(const MachineFixture&) = delete;

    const std::string& folder() const { return m_folder.path(); }
    const std::string& file() const { return m_file; }
    std::shared_ptr<Platform::EmulatedMachine> machine() const { return Platform::EmulatedMachine::forFile(m_file); }
    std::shared_ptr<Platform::EmulatedDrive> drive(const std::string& path) const { return machine()->drive(path); }

private:
    TempFolder m_folder;
    std::string m_file;
    std::string m_previous;
    bool m_hadPrevious = false;
};

}  // namespace TestSupport
