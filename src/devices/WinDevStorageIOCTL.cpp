#include "devices/WinDevStorageIOCTL.h"

#include "devices/PhysicalDeviceImpl.h"
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace WinDev {

namespace {

constexpr u32 kReply = 4096;

// The NUL-terminated text at an offset of the reply; empty for 0 or an offset outside it.
std::string replyText(const std::vector<u8>& reply, u32 offset)
{
    if (offset == 0 || offset >= kReply)
        return std::string();
    const char* start = reinterpret_cast<const char*>(reply.data() + offset);
    return std::string(start, strnlen(start, kReply - offset));
}

bool isHexadecimal(const std::string& text)
{
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return !text.empty();
}

}  // namespace

WinDevStorageIOCTL::WinDevStorageIOCTL(const std::string& path, WinDevHandleProvider* provider)
    : WinDevImplementation(path, provider)
{
}

std::string WinDevStorageIOCTL::descriptorSerial(const std::string& text)
{
    if (isHexadecimal(text))
        return Devices::Win32::PhysicalDeviceImpl::decodeDescriptorSerial(text);
    size_t start = text.find_first_not_of(' ');
    std::string serial = start == std::string::npos ? std::string() : text.substr(start);
    return Devices::Win32::PhysicalDeviceImpl::isPlausibleSerial(serial) ? serial : std::string();
}

Result WinDevStorageIOCTL::send(u32 code, const char* name, const void* in, u32 inSize, void* out, u32 outSize,
                                bool logSuccess, bool mapInvalidFunction)
{
    LOG_DEBUG << getPath() << " " << name;
    u32 returned = 0;
    if (!Platform::deviceIoControl(getHandle(), code, in, inSize, out, outSize, &returned)) {
        i32 error = Platform::lastError();
        LOG_ERROR << getPath() << " " << name << ": " << error << " (" << Utils::osErrorText(error) << ")";
        if (mapInvalidFunction && error == Platform::ERROR_INVALID_FUNCTION)
            return resNotSupported;
        return Utils::mapOSError(error);
    }
    if (logSuccess)
        LOG_DEBUG << getPath() << " " << name << " OK";
    return resOK;
}

Result WinDevStorageIOCTL::getIdentity(DeviceIdentity& out)
{
    out.model.clear();
    out.serial.clear();
    out.firmwareRevision.clear();
    Platform::StoragePropertyQuery query = {Platform::StorageDeviceProperty, Platform::PropertyStandardQuery, {}};
    std::vector<u8> reply(kReply, 0);
    Result result = send(Platform::IOCTL_STORAGE_QUERY_PROPERTY, "IOCTL_STORAGE_QUERY_PROPERTY", &query,
                         sizeof(query), reply.data(), kReply, true, true);
    if (result != resOK)
        return result;
    Platform::StorageDeviceDescriptor d;
    std::memcpy(&d, reply.data(), sizeof(d));
    out.model = replyText(reply, d.productIdOffset);
    out.firmwareRevision = replyText(reply, d.productRevisionOffset);
    out.serial = descriptorSerial(replyText(reply, d.serialNumberOffset));
    out.model = replyText(reply, d.vendorIdOffset) + out.model;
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
        std::memset(out, 0, sizeof(reply.vendorSpecific));
        return result;
    }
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
    thresholdExceeded = result == resOK && reply.predictFailure != 0;
    return result;
}

}  // namespace WinDev
