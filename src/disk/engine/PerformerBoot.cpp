// The boot fixes of a clone run: the target's MountedDevices key and boot configuration store,
// edited in the hives that now lie on the target, and the boot.ini check of older Windows.
#include "disk/engine/PerformerImpl.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/model/CloneUtils.h"
#include "disk/engine/GPTPartitionTable.h"
#include "disk/engine/HiveFileMounter.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/WindowsBCD.h"
#include "disk/engine/WindowsMountedDevices.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <optional>

namespace Clone {

namespace {

constexpr const char* kSystemHiveKey = "\\REGISTRY\\MACHINE\\SYSTEM";
constexpr const char* kBCDHiveKey = "\\REGISTRY\\MACHINE\\BCD00000000";
constexpr u32 kBCDOpenAttempts = 60;
constexpr u32 kBCDOpenWaitMilliseconds = 500;

bool hasNewVolume(const PerformerImpl::SourceEntry& entry)
{
    return entry.partition && entry.partition->simpleVolume && entry.partition->simpleVolume->osVolume &&
           entry.newVolume;
}

// A mount point without its trailing separator: "C:\" gives "C:".
std::string withoutTrailingBackslash(std::string name)
{
    if (!name.empty() && name.back() == '\\')
        name.pop_back();
    return name;
}

// Writes the boot store back to the new volume: the rewritten elements exist only in memory
// until then, and a clone whose store still names the old partitions would not start.
ErrorCode unloadBCD(PerformContext& context, HiveFileMounter& hive)
{
    if (hive.unload() != resOK) {
        LOG_ERROR << "Could not write the BCD registry back";
        context.keepCause(hive.cause());
        return CouldNotModifyBCDRegistry;
    }
    return OK;
}

}  // namespace

ErrorCode PerformerImpl::adjustMountRegistry(PerformContext& context, PerformerAction& action)
{
    if (!action.source)
        return InternalError;
    const PartitionImpl& partition = *action.source;
    if (!partition.simpleVolume) {
        LOG_WARNING << "Cannot adjust mount registry for " << partition.identifier << " - no volume";
        return InternalError;
    }
    if (!partition.simpleVolume->osVolume) {
        LOG_WARNING << "Cannot adjust mount registry files for " << partition.identifier << " - no OS volume";
        return InternalError;
    }
    const SourceEntry* own = sourceEntryOf(partition);
    if (!own)
        return InternalError;
    if (!own->newVolume) {
        LOG_WARNING << "No new OS volume for partition " << partition.identifier;
        return InternalError;
    }
    const std::string rel = CloneUtils::hivePathInVolume(kSystemHiveKey);
    if (rel.empty())
        return CouldNotFindSystemRegistry;
    std::string file;
    const std::string hivePath = own->newVolume->guidPath() + "\\" + rel;
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, Platform::resolveVolumePathForWriting(hivePath, file))) {
        LOG_WARNING << "Could not reach " << hivePath << ": " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "open " + hivePath);
        return CouldNotLoadSystemRegistry;
    }
    HiveFileMounter hive(Utils::fromUTF8(file), u"TEMP_SYSTEM_HIVE");
    if (hive.result() != resOK) {
        context.cause = hive.cause();
        return CouldNotLoadSystemRegistry;
    }
    // Destroyed before the unload below: it holds the key open and restores its access list.
    std::optional<WindowsMountedDevices> mounted;
    mounted.emplace(u"TEMP_SYSTEM_HIVE\\MountedDevices");
    if (mounted->read() != resOK) {
        context.keepCause(mounted->cause());
        return CouldNotReadMountedDevicesRegistry;
    }

    const bool mbr = targetScheme == PartitionScheme::MBR;
    if (mbr)
        for (const SourceEntry& entry : sources) {
            if (!hasNewVolume(entry))
                continue;
            const Result r = mounted->writeVolumeLocation(entry.newVolume->guid, context.diskSignature, entry.targetOffset);
            if (r != resOK) {
                LOG_ERROR << "Error mapping {" << entry.newVolume->guid.toString() << "} volume location: "
                          << static_cast<i32>(r);
                context.keepCause(mounted->cause());
                return CouldNotAdjustMountedDevicesRegistry;
            }
        }

    // The letters the source volumes have on the running system name the new partitions in the
    // clone: a GPT partition by its new partition GUID (Windows finds partitions by it, never by
    // the volume GUID).
    for (const SourceEntry& entry : sources) {
        if (!hasNewVolume(entry))
            continue;
        for (const std::string& mountPoint : entry.partition->simpleVolume->osVolume->mountPoints) {
            const std::string name = withoutTrailingBackslash(mountPoint);
            if (!mounted->hasDriveLetter(name))
                continue;
            const Result r = mbr ? mounted->writeMBRDriveLetter(name, context.diskSignature, entry.targetOffset)
                                 : mounted->writeGPTDriveLetter(name, entry.partitionGuid);
            if (r != resOK) {
                LOG_ERROR << "Error modifying " << name << " mapping: " << static_cast<i32>(r);
                context.keepCause(mounted->cause());
                return CouldNotAdjustMountedDevicesRegistry;
            }
        }
    }

    // The old partitions keep letters of their own in the clone, from the top of the alphabet
    // down, the last source first.
    char cursor = 'Z';
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        const PartitionImpl* old = it->partition;
        if (!old || !old->simpleVolume || !old->simpleVolume->osVolume)
            continue;
        for (const std::string& mountPoint : old->simpleVolume->osVolume->mountPoints) {
            std::string name = withoutTrailingBackslash(mountPoint);
            if (!name.empty() && name.back() == ':')
                name.pop_back();
            if (name.size() != 1)
                continue;
            std::string letter;
            while (cursor >= 'A' && letter.empty()) {
                const std::string tried = std::string(1, cursor--) + ":";
                if (!mounted->hasDriveLetter(tried))
                    letter = tried;
            }
            if (letter.empty()) {
                LOG_WARNING << "No free drive letter left for " << old->identifier;
                break;
            }
            const Result r = old->partitionScheme == PartitionScheme::GPT
                                 ? mounted->writeGPTDriveLetter(letter, old->partitionGuid)
                                 : mounted->writeMBRDriveLetter(letter, old->device->mbrDiskSignature, old->offset);
            if (r != resOK) {
                LOG_ERROR << "Error modifying " << letter << " mapping: " << static_cast<i32>(r);
                context.keepCause(mounted->cause());
                return CouldNotAdjustMountedDevicesRegistry;
            }
            break;
        }
    }
    // The changes reach the new volume's hive file only on the unload: a failed write leaves
    // the clone with the old mappings, so it fails the step.
    mounted.reset();
    if (hive.unload() != resOK) {
        context.cause = hive.cause();
        return CouldNotAdjustMountedDevicesRegistry;
    }
    return OK;
}

ErrorCode PerformerImpl::adjustBCD(PerformContext& context, PerformerAction& action)
{
    if (!action.source)
        return InternalError;
    const PartitionImpl& partition = *action.source;
    if (!partition.simpleVolume) {
        LOG_WARNING << "Cannot adjust BCD registry for " << partition.identifier << " - no volume";
        return InternalError;
    }
    const SourceEntry* own = sourceEntryOf(partition);
    if (!own)
        return InternalError;
    if (own->newGlobalName.empty()) {
        LOG_WARNING << "No new OS global name for partition " << partition.identifier;
        return InternalError;
    }
    const std::string rel = CloneUtils::hivePathInVolume(kBCDHiveKey);
    if (rel.empty())
        return CouldNotFindBCDRegistry;
    const std::string path = own->newGlobalName + "\\" + rel;

    // The new volume may not be recognised yet: wait for it, then try the load whatever came.
    std::string file;
    // The last open that failed: the load that follows fails for the same reason.
    Utils::ErrorInfo openCause;
    for (u32 attempt = 1; attempt <= kBCDOpenAttempts; ++attempt) {
        i32 error = Platform::ERROR_SUCCESS;
        if (Platform::checked(error, Platform::resolveVolumePathForWriting(path, file))) {
            const Platform::FileHandle handle = Platform::createFile(
                file, false, Platform::FileShare::readWriteDelete, Platform::FileDisposition::openExisting, error);
            if (handle != Platform::kInvalidFileHandle)
                Platform::closeHandle(handle);
        }
        if (error == Platform::ERROR_SUCCESS) {
            openCause = {};
            break;
        }
        openCause = Utils::ErrorInfo::fromOSError(error, "open " + path);
        if (error != Platform::ERROR_UNRECOGNIZED_VOLUME) {
            LOG_ERROR << "BCD could not be opened: " << Utils::osErrorDescription(error);
            break;
        }
        LOG_DEBUG << "BCD volume not yet recognized, attempt " << attempt;
        if (attempt < kBCDOpenAttempts)
            sleep(kBCDOpenWaitMilliseconds);
    }
    HiveFileMounter hive(Utils::fromUTF8(file.empty() ? path : file), u"TEMP_BCD_HIVE");
    if (hive.result() != resOK) {
        context.cause = openCause.failed() ? openCause : hive.cause();
        return CouldNotLoadBCDRegistry;
    }
    WindowsBCD bcd(u"TEMP_BCD_HIVE\\Objects");

    if (targetScheme == PartitionScheme::MBR) {
        // Every MBR source is tried: any error fails the step, any match makes it succeed.
        bool matched = false;
        for (const SourceEntry& entry : sources) {
            const PartitionImpl* old = entry.partition;
            if (!old)
                continue;
            if (old->partitionScheme != PartitionScheme::MBR) {
                LOG_WARNING << "Unable to modify BCD for partition " << old->identifier << " cloned from GPT to MBR";
                continue;
            }
            const Result r = bcd.replaceMBRPartition(old->offset, old->device->mbrDiskSignature, entry.targetOffset,
                                                     context.diskSignature);
            if (r == resOK)
                matched = true;
            else if (r != resNotFound) {
                LOG_ERROR << "Could not modify BCD for partition " << old->identifier << ": " << static_cast<i32>(r);
                context.keepCause(bcd.cause());
                return CouldNotModifyBCDRegistry;
            }
        }
        if (!matched)
            LOG_INFO << "No BCD entries found";
        return unloadBCD(context, hive);
    }
    if (targetScheme == PartitionScheme::GPT) {
        const GPTPartitionTable* plan = context.gptPlan();
        if (!plan) {
            LOG_ERROR << "Missing GPTPartitionTable instance";
            return InternalError;
        }
        // A zero GUID names nothing: a pair with one on either side is left out (an MBR source
        // has neither a disk nor a partition GUID).
        std::vector<WindowsBCD::GuidReplacement> pairs;
        const auto add = [&pairs](const Utils::Guid& from, const Utils::Guid& to) {
            if (!from.isNull() && !to.isNull())
                pairs.push_back({from, to});
        };
        if (!sources.empty() && sources.front().partition)
            add(sources.front().partition->device->diskGuid, plan->diskGUID());
        for (const SourceEntry& entry : sources) {
            if (!entry.partition)
                continue;
            add(entry.partition->partitionGuid, entry.partitionGuid);
            add(entry.partitionGuid, entry.partition->partitionGuid);
        }
        const Result r = bcd.replaceGUIDs(pairs);
        if (r == resNotFound) {
            LOG_INFO << "No BCD entries found";
            return unloadBCD(context, hive);
        }
        if (r != resOK) {
            LOG_ERROR << "Could not modify BCD GUIDs: " << static_cast<i32>(r);
            context.keepCause(bcd.cause());
            return CouldNotModifyBCDRegistry;
        }
        return unloadBCD(context, hive);
    }
    return unloadBCD(context, hive);
}

ErrorCode PerformerImpl::adjustBootINI(PerformContext&, PerformerAction& action)
{
    if (!action.source)
        return InternalError;
    const PartitionImpl& partition = *action.source;
    if (!partition.simpleVolume) {
        LOG_WARNING << "Cannot adjust boot.ini for " << partition.identifier << " - no volume";
        return InternalError;
    }
    const i32 index = findSource(&partition);
    if (index < 0) {
        LOG_WARNING << "Could not find source for partition " << partition.identifier;
        return InternalError;
    }
    const u32 arc = partition.arcPartitionIndex;
    if (arc == 0) {
        LOG_WARNING << "Cannot adjust boot.ini for " << partition.identifier << " - ARC partition index not found";
        return InternalError;
    }
    const u32 wanted = static_cast<u32>(index) + 1;
    if (arc == wanted) {
        LOG_INFO << "ARC partition index unchanged, not modifying boot.ini";
        return OK;
    }
    // The clone would not start from a boot.ini that names the old partition: refused rather
    // than reported as done.
    LOG_ERROR << "Modifying XP boot.ini not supported. Need to change ARC partition index from " << arc << " to "
              << wanted;
    return NotSupported;
}

}  // namespace Clone
