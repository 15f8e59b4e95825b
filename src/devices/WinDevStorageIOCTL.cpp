/*
 * Answers the facade's identity, cache and SMART questions with storage and disk requests on the
 * shared handle. Each request goes through send, which logs the request, clears the previous
 * failure cause and maps OS errors to a Result. Identity comes from the storage device descriptor.
 * Cache settings are read, then written back with only the write-cache flag changed. SMART data
 * and threshold status both come from the failure-prediction request.
 */
#include "devices/WinDevStorageIOCTL.h"

#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <cstring>
#include <vector>

namespace WinDev {

namespace {

// Room for the device descriptor reply together with its variable-length strings.
constexpr u32 kReply = 4096;

}  // namespace

WinDevStorageIOCTL::WinDevStorageIOCTL(const std::string& path, WinDevHandleProvider* provider)
    : WinDevImplementation(path, provider)
{
}

std::string WinDevStorageIOCTL::descriptorSerial(const std::string& text)
{
    return Platform::descriptorSerialText(text);
}

Result WinDevStorageIOCTL::send(u32 code, const char* name, const void* in, u32 inSize, void* out, u32 outSize,
                                bool logSuccess, bool mapInvalidFunction)
{
    LOG_DEBUG << getPath() << " " << name;
    u32 returned = 0;
    // Cleared first so that lastCause only describes this request; a mapped invalid-function
    // answer leaves it empty.
    keepCause({});
    if (i32 error = Platform::deviceRequest(getHandle(), code, in, inSize, out, outSize, &returned)) {
        LOG_ERROR << getPath() << " " << name << ": " << Utils::osErrorLogText(error);
        if (mapInvalidFunction && error == Platform::ERROR_INVALID_FUNCTION)
            return resNotSupported;
        keepCause(Utils::ErrorInfo::fromOSError(error, std::string(name) + " on " + getPath()));
        return lastCause().result;
    }
    if (logSuccess)
        LOG_DEBUG << getPath() << " " << name << " OK";
    return resOK;
}

Result WinDevStorageIOCTL::getIdentity(DeviceIdentity& out)
{
    // Cleared first so that a failed request leaves no stale identity behind.
    out.model.clear();
    out.serial.clear();
    out.firmwareRevision.clear();
    Platform::StoragePropertyQuery query = {Platform::StorageDeviceProperty, Platform::PropertyStandardQuery, {}};
    std::vector<u8> reply(kReply, 0);
    Result result = send(Platform::IOCTL_STORAGE_QUERY_PROPERTY, "IOCTL_STORAGE_QUERY_PROPERTY", &query,
                         sizeof(query), reply.data(), kReply, true, true);
    if (result != resOK)
        return result;
    Platform::StorageIdentity identity;
    Platform::parseStorageDescriptor(reply.data(), kReply, identity);
    // Vendor and product texts are joined without a separator to form the model.
    out.model = identity.vendor + identity.model;
    out.firmwareRevision = identity.revision;
    out.serial = identity.serial;
    return resOK;
}

Result WinDevStorageIOCTL::getCacheInformation(CacheInformation& out)
{
    Platform::DiskCacheInformation info = {};
    Result result = send(Platform::IOCTL_DISK_GET_CACHE_INFORMATION, "IOCTL_DISK_GET_CACHE_INFORMATION", nullptr, 0,
                         &info, sizeof(info), true, true);
    if (result != resOK)
        return result;
    out.parametersSavable = info.parametersSavable != 0;
    out.readCacheEnabled = info.readCacheEnabled != 0;
    out.writeCacheEnabled = info.writeCacheEnabled != 0;
    return resOK;
}

Result WinDevStorageIOCTL::setCacheInformation(bool writeCacheEnabled)
{
    Platform::DiskCacheInformation info = {};
    // Read-modify-write: the current settings are fetched (their success is not logged), so the
    // set request changes only the write-cache flag and keeps every other field as the driver
    // reported it.
    Result result = send(Platform::IOCTL_DISK_GET_CACHE_INFORMATION, "IOCTL_DISK_GET_CACHE_INFORMATION", nullptr, 0,
                         &info, sizeof(info), false, true);
    if (result != resOK)
        return result;
    info.writeCacheEnabled = writeCacheEnabled ? 1 : 0;
    return send(Platform::IOCTL_DISK_SET_CACHE_INFORMATION, "IOCTL_DISK_SET_CACHE_INFORMATION", &info, sizeof(info),
                nullptr, 0, true, true);
}

Result WinDevStorageIOCTL::readSMARTData(u8* out)
{
    Platform::StoragePredictFailure reply = {};
    Result result = send(Platform::IOCTL_STORAGE_PREDICT_FAILURE, "IOCTL_STORAGE_PREDICT_FAILURE", nullptr, 0, &reply,
                         sizeof(reply), true, false);
    if (result != resOK) {
        // out is zeroed on failure too, so it must hold as many bytes as the vendor-specific
        // block.
        std::memset(out, 0, sizeof(reply.vendorSpecific));
        return result;
    }
    // The SMART data sector's bytes sum to 0 modulo 256 when its checksum byte is right; a block
    // that fails the check is handed back as zeros, still with resOK.
    u8 sum = 0;
    for (u8 b : reply.vendorSpecific)
        sum = static_cast<u8>(sum + b);
    if (sum == 0)
        std::memcpy(out, reply.vendorSpecific, sizeof(reply.vendorSpecific));
    else
        std::memset(out, 0, sizeof(reply.vendorSpecific));
    return resOK;
}

Result WinDevStorageIOCTL::smartReturnStatus(bool& thresholdExceeded)
{
    Platform::StoragePredictFailure reply = {};
    Result result = send(Platform::IOCTL_STORAGE_PREDICT_FAILURE, "IOCTL_STORAGE_PREDICT_FAILURE", nullptr, 0, &reply,
                         sizeof(reply), true, true);
    // Any failure reports no threshold exceeded, together with the failing result.
    thresholdExceeded = result == resOK && reply.predictFailure != 0;
    return result;
}

}  // namespace WinDev
