/*
 * Turns run-list bytes into extents and back. decode reads each run's header, takes both fields
 * through readSigned and adds each offset to the running start LCN. encode does the reverse with
 * writeSigned, writing each offset as the distance from the previous extent's start. clusterCount
 * sums the extent lengths.
 */
#include "disk/layout/NTFSRunList.h"

#include "runtime/Log.h"

namespace Clone {

u64 NTFSRunList::clusterCount() const
{
    u64 total = 0;
    for (const Extent& e : m_extents)
        total += e.length();
    return total;
}

Result NTFSRunList::decode(const u8* first, const u8* end, const u8** stopped)
{
    const u8* p = first;
    // The previous run's start LCN, 0 before the first run; each offset is added to it.
    i64 lcn = 0;
    while (p < end) {
        const u8 header = *p;
        if (header == 0)
            break;
        const u32 lengthBytes = header & 0x0F;
        const u32 offsetBytes = header >> 4;
        // Checked before any field is read, so a header near end never reads past the buffer.
        if (static_cast<size_t>(end - p) < 1 + lengthBytes + offsetBytes) {
            LOG_WARNING << "Invalid data run entry - encoded data extends past end of available data";
            *stopped = p;
            return resCorruptedFileSystem;
        }
        if (lengthBytes == 0) {
            LOG_WARNING << "Invalid data run entry - Length field size is 0";
            *stopped = p;
            return resCorruptedFileSystem;
        }
        // A field of more than 8 bytes cannot be a 64-bit cluster count or offset.
        if (lengthBytes > 8 || offsetBytes > 8) {
            LOG_WARNING << "Invalid data run entry - field of more than 8 bytes (header " << u32(header) << ")";
            *stopped = p;
            return resCorruptedFileSystem;
        }
        // Example: header 0x21 followed by 0x18 0x34 0x56 gives a 1-byte length of 24 and a 2-byte
        // offset of 0x5634 = 22068, so the extent covers clusters 22068 to 22091.
        const i64 length = readSigned(p + 1, lengthBytes);
        if (length <= 0) {
            LOG_DEBUG << "Invalid data run entry - length is " << length;
            *stopped = p;
            return resCorruptedFileSystem;
        }
        if (offsetBytes == 0) {
            LOG_DEBUG << "Sparse run list entries not supported";
            *stopped = p;
            return resInternalError;
        }
        const i64 offset = readSigned(p + 1 + lengthBytes, offsetBytes);
        i64 start;
        i64 runEnd;
        // Offsets may be negative and move the run backwards, but never below LCN 0.
        if (__builtin_add_overflow(lcn, offset, &start) || start < 0) {
            LOG_WARNING << "Invalid data run entry - LCN out of range (" << lcn << " + " << offset << ")";
            *stopped = p;
            return resCorruptedFileSystem;
        }
        // The run's end must fit in an i64; runEnd is not used after this check.
        if (__builtin_add_overflow(start, length, &runEnd)) {
            LOG_WARNING << "Invalid data run entry - run of " << length << " clusters at LCN " << start
                        << " ends past the largest LCN";
            *stopped = p;
            return resCorruptedFileSystem;
        }
        lcn = start;
        m_extents.emplace_back(static_cast<u64>(start), static_cast<u64>(length));
        p += 1 + lengthBytes + offsetBytes;
    }
    *stopped = p;
    return resOK;
}

void NTFSRunList::encode(std::vector<u8>& out) const
{
    u64 previousStart = 0;
    for (const Extent& e : m_extents) {
        const size_t header = out.size();
        // A placeholder header byte, filled in once both field sizes are known.
        out.push_back(0);
        const u32 lengthBytes = writeSigned(static_cast<i64>(e.end - e.start), out);
        const u32 offsetBytes = writeSigned(static_cast<i64>(e.start - previousStart), out);
        out[header] = static_cast<u8>(lengthBytes | (offsetBytes << 4));
        previousStart = e.start;
    }
    out.push_back(0);
    // The padding counts every byte in out, including bytes that were there before encode was
    // called.
    while (out.size() % 8 != 0)
        out.push_back(0);
}

i64 NTFSRunList::readSigned(const u8* bytes, u32 count)
{
    if (count == 0)
        return 0;
    if (count > 8)
        count = 8;
    u64 value = 0;
    for (u32 i = 0; i < count; ++i)
        value |= static_cast<u64>(bytes[i]) << (8 * i);
    // Sign-extend from the top bit of the last byte.
    if (count < 8 && (bytes[count - 1] & 0x80))
        value |= ~u64(0) << (8 * count);
    return static_cast<i64>(value);
}

u32 NTFSRunList::writeSigned(i64 value, std::vector<u8>& out)
{
    u32 count = 0;
    for (;;) {
        const u8 byte = static_cast<u8>(value & 0xFF);
        out.push_back(byte);
        ++count;
        // Arithmetic shift: the rest is all sign bits once it is 0 or -1 and the byte written
        // last carries the same sign.
        value >>= 8;
        // Example: 128 writes 0x80, which looks negative, so a 0x00 byte follows and 2 bytes are
        // written; -1 stops after a single 0xFF byte.
        if ((value == 0 && !(byte & 0x80)) || (value == -1 && (byte & 0x80)))
            return count;
    }
}

}  // namespace Clone
