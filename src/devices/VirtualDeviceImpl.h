// A byte range of an image file presented as a read-only device with blocks, so that code
// written against the device model reads a disk image like a drive.
#pragma once

#include "devices/DeviceImplBase.h"
#include "runtime/File.h"

#include <memory>

namespace Devices::Win32 {

class VirtualDeviceImpl : public DeviceImplBase<VirtualDevice> {
public:
    // The caller passes a normalised path, a block size above 0 and an end not before the
    // start; equal offsets mean the whole file.
    VirtualDeviceImpl(DeviceManager* manager, const std::string& imagePath, u64 startOffset, u64 endOffset,
                      u32 blockSize);

    void refresh() override {}
    // resNotReady when the image is not open. The reader reads through this device's file and
    // must be deleted before the device.
    Result createBlockReader(Utils::BlockReader*& reader) override;
    Result createBlockWriter(Utils::BlockWriter*& writer) override;
    bool isHardwareDevice() override { return false; }
    // True for the image path itself; case-sensitive.
    bool containsPath(const char* path) override;

    const char* getImagePath() override { return m_imagePath.c_str(); }
    u64 getStartOffset() override { return m_startOffset; }
    u64 getEndOffset() override { return m_endOffset; }

private:
    std::unique_ptr<Files::File> m_file;
    std::string m_imagePath;
    u64 m_startOffset;
    u64 m_endOffset;
};

}  // namespace Devices::Win32
