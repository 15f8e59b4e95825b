// The OEM configuration as one binary block: "KXOEMB0", the root group record, "KXOEME0", every
// integer big-endian. OEMData holds a loaded configuration; the group and value records are read
// and written by OEM::Group and OEM::Value through the byte source and sink declared here.
#pragma once

#include "framework/OEMGroup.h"
#include "runtime/Types.h"

#include <memory>
#include <vector>

namespace OEM {

// Where the serialised form is read from: read answers the number of bytes copied, fewer than
// asked at the end. The shape of the runtime's sequential input stream, so any stream adapts.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual u32 read(void* buffer, u32 length) = 0;
};

// Where the serialised form is written to: write answers the number of bytes accepted.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual u32 write(const void* buffer, u32 length) = 0;
};

// A read-only view of bytes the caller owns (a linked block, a file read into memory).
class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(const void* data, std::size_t size) : m_data(static_cast<const u8*>(data)), m_size(size) {}
    u32 read(void* buffer, u32 length) override;

private:
    const u8* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// A growing byte array.
class MemoryByteSink : public ByteSink {
public:
    u32 write(const void* buffer, u32 length) override;
    const std::vector<u8>& bytes() const { return m_bytes; }

private:
    std::vector<u8> m_bytes;
};

// Holder of a loaded configuration; always holds a root group.
class OEMData {
public:
    OEMData();
    OEMData(const OEMData&) = delete;
    OEMData& operator=(const OEMData&) = delete;

    Group& root() { return *m_root; }
    const Group& root() const { return *m_root; }

    // Reads a whole block. On failure the root is an empty group.
    bool read(ByteSource& in);
    bool write(ByteSink& out) const;

private:
    std::unique_ptr<Group> m_root;
};

}  // namespace OEM
