#include "platform/BlockWriteGuard.h"

#include "platform/DeviceIo.h"
#include "platform/EmulatedMachine.h"

#include <climits>
#include <cstdlib>

namespace Platform {

namespace {

std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

class DriveWriteGuard : public BlockWriteGuard {
public:
    explicit DriveWriteGuard(std::shared_ptr<EmulatedDrive> drive) : m_drive(std::move(drive)) {}

    i32 beforeWrite(u64 offset, u64 length, u64& writable) override
    {
        return driveWriteCheck(*m_drive, offset, length, writable);
    }

private:
    std::shared_ptr<EmulatedDrive> m_drive;
};

}  // namespace

BlockWriteGuard::~BlockWriteGuard() = default;

i32 driveWriteCheck(EmulatedDrive& drive, u64 offset, u64 length, u64& writable)
{
    writable = length;
    if (length == 0)
        return 0;
    const u64 blockSize = drive.blockSize();
    const u64 first = offset / blockSize;
    u64 failing = 0;
    i32 failure = drive.beforeBlockWrite(first, (offset + length - 1) / blockSize - first + 1, failing);
    if (failure)
        writable = failing * blockSize > offset ? failing * blockSize - offset : 0;
    return failure;
}

std::shared_ptr<BlockWriteGuard> machineWriteGuard(const std::string& path)
{
    const std::string machineFile = machineFilePath();
    if (machineFile.empty() || path.empty())
        return nullptr;
    std::shared_ptr<EmulatedMachine> machine = EmulatedMachine::forFile(machineFile);
    const std::string resolved = realPath(path);
    for (const std::string& drivePath : machine->drivePaths()) {
        std::shared_ptr<EmulatedDrive> drive = machine->drive(drivePath);
        if (!drive)
            continue;
        if (drivePath == path || machine->attachment().loopPath(drivePath) == path ||
            realPath(drive->record().image) == resolved)
            return std::make_shared<DriveWriteGuard>(std::move(drive));
    }
    return nullptr;
}

}  // namespace Platform
