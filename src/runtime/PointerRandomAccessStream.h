// A read-only view of bytes the caller owns, behind the random-access stream interface. The
// view never copies or frees the bytes; they must outlive it.
#pragma once

#include "runtime/Stream.h"

namespace Utils {

class PointerRandomAccessStream : public RandomAccessStream {
public:
    // The whole size is kept: a view of more than 4 GiB shows every byte.
    PointerRandomAccessStream(const void* data, u64 size);

    u32 read(void* buffer, u32 length) override;
    // The view is read-only: writes answer 0 and change nothing.
    u32 write(const void* buffer, u32 length) override;
    bool isWritable() override { return m_writable; }

    u64 position() override { return m_position; }
    u64 size() override { return m_size; }
    // As the memory stream: origin 2 counts back from the end; clamped to 0 .. size.
    u64 seek(i64 offset, int origin) override;
    // A view cannot be resized: always false.
    bool setSize(u64 size) override;
    u32 lastError() override { return 0; }

private:
    const u8* m_data;
    u64 m_size;
    u64 m_position = 0;
    bool m_writable = false;
};

}  // namespace Utils
