#include "platform/SystemVolumes.h"

#include "platform/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/StorageBackend.h"

#include <fstream>
#include <sstream>

namespace Platform {

namespace {

std::string withSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

}  // namespace

bool systemVolumeMountPoints(std::vector<std::string>& out)
{
    out.clear();
    const std::string machine = storageBackend()->machineFile();
    if (!machine.empty()) {
        for (const std::string& folder : EmulatedMachine::forFile(machine)->attachment().systemMountFolders())
            out.push_back(withSlash(folder));
        return true;
    }
    std::vector<MountEntry> entries;
    if (!readMountInfo(entries))
        return false;
    for (const MountEntry& entry : entries)
        for (const char* folder : {"/", "/boot", "/boot/efi", "/usr", "/var"})
            if (entry.folder == folder)
                out.push_back(withSlash(entry.folder));
    return true;
}

bool activeSwapDevices(std::vector<std::string>& out)
{
    out.clear();
    if (!storageBackend()->machineFile().empty())
        return true;
    std::ifstream swaps("/proc/swaps");
    if (!swaps) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string line;
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string device, type;
        if (fields >> device >> type && type == "partition")
            out.push_back(unescapeMountField(device));
    }
    return true;
}

}  // namespace Platform
