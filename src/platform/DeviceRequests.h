// The request blocks of the device seam, decoded once for every backend.
//
// A DeviceRequests object is the Device that callers hold: it checks each control request's
// blocks (sizes, offsets, lengths), turns it into the primitives of the StorageTarget behind
// it, and lays the answer out as the Windows driver would. Because this is the only decoder,
// the Linux and the emulated backend refuse a short buffer, answer a long one and fill the
// answer blocks the same way.
#pragma once

#include "platform/StorageBackend.h"

namespace Platform {

class DeviceRequests : public Device {
public:
    explicit DeviceRequests(std::unique_ptr<StorageTarget> target);
    ~DeviceRequests() override;

    i32 request(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                DirectData direct) override;
    const std::string& path() const override { return m_target->path(); }

    StorageTarget& target() { return *m_target; }

private:
    i32 ataDirect(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct);
    i32 ataBuffered(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
    i32 scsi(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct);
    i32 smart(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
    i32 storageQuery(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
    i32 mediaTypes(void* out, u32 outSize, u32* returned);
    i32 volumeDirty(void* out, u32 outSize, u32* returned);
    i32 getCache(void* out, u32 outSize, u32* returned);
    i32 setCache(const void* in, u32 inSize);
    i32 predictFailure(void* out, u32 outSize, u32* returned);
    i32 deviceNumber(void* out, u32 outSize, u32* returned);
    i32 volumeExtents(void* out, u32 outSize, u32* returned);
    i32 resizeRequest(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
    i32 volumeBitmap(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
    i32 retrievalPointers(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
    i32 moveFile(const void* in, u32 inSize);

    std::unique_ptr<StorageTarget> m_target;
};

}  // namespace Platform
