#include "platform/StorageBackend.h"

#include "platform/linux/DeviceIoLinux.h"
#include "platform/linux/NtfsWorkFile.h"
#include "platform/linux/VolumeMount.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/emulated/EmulatedNtfsModel.h"
#include "platform/StorageCommands.h"
#include "platform/SystemPower.h"

#include <cstdlib>
#include <mutex>

namespace Platform {

namespace {

std::mutex& chosenMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The backend a test put in; null when none is.
std::shared_ptr<StorageBackend>& putIn()
{
    static std::shared_ptr<StorageBackend> backend;
    return backend;
}

}  // namespace

AtaTaskFile smartRegisters(u8 feature)
{
    AtaTaskFile regs;
    regs.current[0] = feature;
    regs.current[3] = SmartFeature::SIGNATURE_MID;
    regs.current[4] = SmartFeature::SIGNATURE_HIGH;
    regs.current[6] = AtaOpcode::SMART;
    return regs;
}

bool StorageBackend::requestRestart(bool powerOff)
{
    return recordRestartRequest(machineFile(), powerOff);
}

// Both backends mount a volume they gave back by the same means as the machine's volumes.
bool StorageBackend::mountVolume(const std::string& node, const std::string& folder, bool readOnly,
                                 const std::string& fileSystem)
{
    return Platform::mountVolume(node, folder, readOnly, fileSystem);
}

bool backendModelsFolders()
{
    return EmulatedNtfsModel::liveModels() > 0;
}

std::shared_ptr<StorageBackend> storageBackend()
{
    {
        std::lock_guard<std::mutex> lock(chosenMutex());
        if (putIn())
            return putIn();
    }
    // The only place that reads the environment for the machine. It is read on every call, so
    // that a process (a test) may point it at another machine file; each file's machine is
    // loaded once and kept (EmulatedMachine::forFile).
    const char* machine = std::getenv("VELDRIN_MACHINE");
    if (machine && *machine)
        return EmulatedMachine::forFile(machine);
    static std::shared_ptr<StorageBackend> host = std::make_shared<LinuxBackend>();
    return host;
}

std::unique_ptr<WorkFile> createNtfsWorkFile(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail)
{
    return NtfsWorkFile::create(place, size, keepFree, detail);
}

bool removeNtfsFile(const std::string& device, const std::string& name, u64 inode, u64 born,
                    const std::vector<std::pair<u64, u64>>& clusters)
{
    return NtfsWorkFile::removeFile(device, name, inode, born, clusters);
}

bool finishNtfsLeftovers(const WorkFilePlace& place, std::string& detail)
{
    return NtfsWorkFile::finishLeftovers(place, detail);
}

std::string machineFileError()
{
    return storageBackend()->machineFileError();
}

ScopedStorageBackend::ScopedStorageBackend(std::shared_ptr<StorageBackend> backend)
{
    std::lock_guard<std::mutex> lock(chosenMutex());
    m_previous = std::move(putIn());
    putIn() = std::move(backend);
}

ScopedStorageBackend::~ScopedStorageBackend()
{
    std::lock_guard<std::mutex> lock(chosenMutex());
    putIn() = std::move(m_previous);
}

}  // namespace Platform
