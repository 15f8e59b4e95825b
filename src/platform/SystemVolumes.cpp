#include "platform/SystemVolumes.h"

#include "platform/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/StorageBackend.h"

#include <climits>
#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string withSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

const char* const kSystemFolders[] = {"/", "/boot", "/boot/efi", "/usr", "/var"};

std::string firstLine(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The whole disks ("major:minor") a block device lies on: the device itself when it is a disk,
// its disk when it is a partition, and for a mapped device (LVM, crypt, RAID) the disks of
// every device below it.
void wholeDisks(const std::string& number, std::set<std::string>& disks, int depth = 0)
{
    char resolved[PATH_MAX];
    if (depth > 8 || !::realpath(("/sys/dev/block/" + number).c_str(), resolved))
        return;
    const std::string folder = resolved;
    std::vector<std::string> below;
    if (DIR* slaves = ::opendir((folder + "/slaves").c_str())) {
        while (dirent* e = ::readdir(slaves))
            if (e->d_name[0] != '.')
                below.push_back(firstLine(folder + "/slaves/" + e->d_name + "/dev"));
        ::closedir(slaves);
    }
    if (!below.empty()) {
        for (const std::string& device : below)
            wholeDisks(device, disks, depth + 1);
        return;
    }
    struct stat st;
    if (::stat((folder + "/partition").c_str(), &st) == 0)
        disks.insert(firstLine(folder.substr(0, folder.rfind('/')) + "/dev"));
    else
        disks.insert(firstLine(folder + "/dev"));
}

std::string deviceNumber(unsigned major, unsigned minor)
{
    return std::to_string(major) + ":" + std::to_string(minor);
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
        for (const char* folder : kSystemFolders)
            if (entry.folder == folder)
                out.push_back(withSlash(entry.folder));
    return true;
}

bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds)
{
    holds = false;
    const std::string machine = storageBackend()->machineFile();
    if (!machine.empty()) {
        holds = EmulatedMachine::forFile(machine)->attachment().holdsSystemVolume(drivePath);
        return true;
    }
    struct stat drive;
    if (::stat(drivePath.c_str(), &drive) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    if (!S_ISBLK(drive.st_mode)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<MountEntry> entries;
    std::vector<std::string> swaps;
    if (!readMountInfo(entries) || !activeSwapDevices(swaps))
        return false;
    std::set<std::string> disks;
    for (const MountEntry& entry : entries)
        for (const char* folder : kSystemFolders)
            if (entry.folder == folder) {
                // A file system without a block device of its own (btrfs shows major 0) is
                // found by its source.
                struct stat source;
                if (entry.major != 0)
                    wholeDisks(deviceNumber(entry.major, entry.minor), disks);
                else if (::stat(entry.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode))
                    wholeDisks(deviceNumber(::major(source.st_rdev), ::minor(source.st_rdev)), disks);
            }
    for (const std::string& swap : swaps) {
        struct stat st;
        if (::stat(swap.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            wholeDisks(deviceNumber(::major(st.st_rdev), ::minor(st.st_rdev)), disks);
    }
    std::set<std::string> own;
    wholeDisks(deviceNumber(::major(drive.st_rdev), ::minor(drive.st_rdev)), own);
    for (const std::string& disk : own)
        holds = holds || disks.count(disk) > 0;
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
