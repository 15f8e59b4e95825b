/*
 * Rebuilds a gzip-compressed newc cpio archive with extra files added. buildRamdisk has
 * RamdiskRebuild read the packed file whole and unpack it into memory. It then walks the entries,
 * copying each header, padded name and padded data into a compressor whose output is drained into
 * a memory stream after every entry. When the entry named TRAILER!!! is read, addCpioFile writes
 * the extra files into the same compressor before the trailer is copied, so the trailer still
 * comes last. A refused progress report, a malformed field or a short read or write stops the
 * rebuild with its Result.
 */
#include "firmware/RamdiskArchive.h"

#include "runtime/File.h"
#include "runtime/GZipCompression.h"
#include "runtime/StreamCompression.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace TrovikApp {

namespace {

// Size of the buffer that carries file data and compressed output, so no single read or write
// moves more than 64 KiB.
constexpr u32 kArchiveChunk = 64 * 1024;
// Name of the entry that ends a cpio archive; the extra files are inserted right before it.
constexpr char kTrailerName[] = "TRAILER!!!";

// The 8 hexadecimal digits at offset; false when any is not one.
bool parseHexField(const CpioNewcHeader& h, u32 offset, u32& value)
{
    // Reads the most significant digit first: "000001A4" gives 0x1A4 = 420. Upper and lower case
    // digits are both accepted.
    value = 0;
    for (u32 i = 0; i < 8; ++i) {
        const char c = h.bytes[offset + i];
        u32 digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + digit;
    }
    return true;
}

// snprintf needs room for its terminator, so the 8 upper-case digits go through a 16-byte buffer,
// and only the first 8 bytes are copied into the header.
void setField(CpioNewcHeader& h, u32 offset, u32 value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    std::memcpy(h.bytes + offset, text, 8);
}

// Clears the two low bits. Callers add 3 first, which rounds up to the 4-byte alignment that newc
// requires.
u32 roundDown4(u64 n) { return static_cast<u32>(n & ~3ull); }

// A relative path whose parts are neither empty nor "." nor "..".
bool isSafeArchiveName(const std::string& name)
{
    // Absolute names and embedded NULs are refused before the parts are looked at.
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
        return false;
    size_t begin = 0;
    // The loop runs once more after the last slash, so a trailing "/" yields an empty last part
    // and is refused, as are "a//b" and "./x".
    while (begin <= name.size()) {
        size_t end = name.find('/', begin);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..")
            return false;
        begin = end + 1;
    }
    return true;
}

// Logs the message and reports the archive as malformed; every read and write failure of the
// rebuild uses this.
Result corrupted(const char* message)
{
    LOG_ERROR << message;
    return resInvalidConfiguration;
}

// Reads exactly length unpacked bytes; false when fewer are left.
bool readUnpacked(Compress::GZipDecompressor& in, void* buffer, u32 length)
{
    // Checking the count first keeps a short archive from being half read into the buffer.
    if (in.available() < length)
        return false;
    u32 got = 0;
    return in.read(buffer, length, &got) == resOK && got == length;
}

// Moves the compressed bytes produced so far into the archive stream.
bool drain(Compress::StreamCompressor& packer, Utils::MemoryRandomAccessStream& archive, std::vector<u8>& buffer)
{
    // Loops until the compressor has nothing more to give, because one read may not take all of
    // its output.
    for (;;) {
        const u32 n = packer.read(buffer.data(), static_cast<u32>(buffer.size()));
        if (n == 0)
            return true;
        if (archive.write(buffer.data(), n) != n)
            return false;
    }
}

}  // namespace

void logCpioHeader(Log::LogRecord& record, const CpioNewcHeader& header)
{
    // The 13 field names in header order; with the 6-byte magic, 13 fields of 8 digits make up the
    // 110 bytes.
    static const char* const kNames[] = {"ino",      "mode",     "uid",       "gid",       "nlink",
                                         "mtime",    "filesize", "devmajor",  "devminor",  "rdevmajor",
                                         "rdevminor", "namesize", "checksum"};
    record << "magic " << std::string(header.bytes, 6);
    for (u32 i = 0; i < 13; ++i)
        record << " " << kNames[i] << " " << std::string(header.bytes + 6 + 8 * i, 8);
}

Result addCpioFile(Utils::SequentialOutStream& out, const ImageBuilderFile& file)
{
    const std::string& name = file.name;
    if (!isSafeArchiveName(name)) {
        LOG_ERROR << "Invalid name for a ramdisk file: \"" << name << "\"";
        return resInvalidParameter;
    }
    // The newc filesize field holds only 8 hexadecimal digits, so sizes above 32 bits cannot be
    // recorded.
    const u64 size = file.stream->size();
    if (size > 0xFFFFFFFFull) {
        LOG_ERROR << "File " << name << " is too large for the ramdisk: " << size << " bytes";
        return resInvalidParameter;
    }

    CpioNewcHeader h;
    std::memcpy(h.bytes, "070701", 6);
    // Every field starts at zero, so ino, uid, gid, mtime, rdevmajor, rdevminor and checksum stay
    // 0; only the fields set below change.
    for (u32 offset = 6; offset < CpioNewcHeader::kSize; offset += 8)
        setField(h, offset, 0);
    // 0x81ED is a regular file with permissions 0755; the entry also gets nlink 1, devmajor 8 and
    // devminor 1.
    setField(h, 14, 0x81ED);
    setField(h, 38, 1);
    setField(h, 54, static_cast<u32>(size));
    setField(h, 62, 8);
    setField(h, 70, 1);
    // namesize counts the terminating NUL, so "init" is recorded as 5.
    setField(h, 94, static_cast<u32>(name.size() + 1));

    if (out.write(h.bytes, CpioNewcHeader::kSize) != CpioNewcHeader::kSize) {
        LOG_ERROR << "Could not write CPIO header for " << name;
        return resInternalError;
    }
    // Header, name and NUL are padded together to a multiple of 4, computed as roundDown4(110 +
    // size + 1 + 3). For "init", roundDown4(118) = 116, which leaves 6 bytes here: 4 of name, the
    // NUL and one pad byte, both zeroed by the vector.
    const u32 namePart = roundDown4(name.size() + 114) - CpioNewcHeader::kSize;
    std::vector<u8> nameBytes(namePart, 0);
    std::memcpy(nameBytes.data(), name.data(), name.size());
    if (out.write(nameBytes.data(), namePart) != namePart) {
        LOG_ERROR << "Could not write CPIO filename for " << name;
        return resInternalError;
    }
    // The stream is rewound because it may have been read before; a stream whose position stays
    // off 0 counts as a copy failure.
    file.stream->seek(0, Utils::RandomAccessStream::seekBegin);
    if (file.stream->position() != 0 || out.copyFrom(*file.stream, static_cast<u32>(size)) != size) {
        LOG_ERROR << "Could not copy file data for " << name;
        return resInternalError;
    }
    // Data is padded to the next multiple of 4: a size of 5 gives 3 zero bytes, a size of 8 gives
    // none.
    const u32 padding = static_cast<u32>((4 - size % 4) % 4);
    const u8 zeros[4] = {};
    if (padding && out.write(zeros, padding) != padding) {
        LOG_ERROR << "Could not copy file data for " << name;
        return resInternalError;
    }
    // The header is logged only after the whole entry has been written.
    auto record = LOG_DEBUG;
    record << "CPIO ADD ";
    logCpioHeader(record, h);
    return resOK;
}

namespace {

// One entry of the shipped archive as read: its header, its name field with padding, and the
// name itself.
struct CpioEntry {
    // Kept byte for byte so that copyEntry can write the entry unchanged.
    CpioNewcHeader header;
    // Name, terminator and padding exactly as read, sized so that header plus field is a multiple
    // of 4.
    std::vector<u8> nameField;
    std::string name;
    // Parsed from the header; the data itself stays in the decompressor until copyEntry reads it.
    u32 fileSize = 0;
};

// The steps of buildRamdisk over the state they share: the unpacked shipped archive, the packer
// of the new one and the stream it fills.
class RamdiskRebuild {
public:
    // One 64 KiB buffer serves both for copying entry data and for draining compressed output; the
    // packer is given a new GZipCompressor.
    explicit RamdiskRebuild(Threads::ProgressSink* sink)
        : m_sink(sink), m_packer(std::make_unique<Compress::GZipCompressor>()),
          m_archive(std::make_unique<Utils::MemoryRandomAccessStream>()), m_buffer(kArchiveChunk)
    {
    }

    // False when the report is refused: the rebuild is to stop.
    bool progress(u32 value) { return !m_sink || m_sink->reportProgress(value, kRamdiskProgressEnd); }

    // Reads the packed archive whole and unpacks it into memory.
    Result unpack(const std::string& ramdiskPath)
    {
        Files::File input(ramdiskPath);
        if (!input.open(false)) {
            LOG_ERROR << "Could not open " << ramdiskPath;
            return resInvalidConfiguration;
        }
        if (!progress(1))
            return resCancelled;
        // The whole file is read with a single u32-sized read, so files of 4 GiB or more are
        // refused.
        const u64 packedSize = input.size();
        if (packedSize > 0xFFFFFFFFull) {
            LOG_ERROR << "Could not read " << ramdiskPath;
            return resInvalidConfiguration;
        }
        std::vector<u8> packed(static_cast<size_t>(packedSize));
        if (input.read(packed.data(), static_cast<u32>(packed.size())) != packed.size()) {
            LOG_ERROR << "Could not read " << ramdiskPath;
            return resInvalidConfiguration;
        }
        input.close();

        // The packed bytes go into the decompressor in one write, and finish ends the stream.
        // After that, all the unpacked bytes wait in the decompressor for readEntry and copyEntry.
        Result r = m_unpacker.write(packed.data(), static_cast<u32>(packed.size()));
        if (r == resOK)
            r = m_unpacker.finish();
        if (r != resOK)
            LOG_ERROR << "Decompression error";
        return r;
    }

    // Unpacked bytes not yet read; buildRamdisk measures progress by how far this count drops.
    u32 unpackedLeft() { return m_unpacker.available(); }

    // Reads the next entry's header and name; its data stays for copyEntry.
    Result readEntry(CpioEntry& entry)
    {
        CpioNewcHeader& h = entry.header;
        if (!readUnpacked(m_unpacker, h.bytes, CpioNewcHeader::kSize))
            return corrupted("Corrupted cpio file");
        u32 nameSize;
        // A name size of 0 would leave no room for the name's terminator.
        if (!parseHexField(h, 94, nameSize) || nameSize == 0)
            return corrupted("Corrupted cpio file, invalid namesize");
        if (!parseHexField(h, 54, entry.fileSize))
            return corrupted("Corrupted cpio file, invalid filesize");
        // Names above 1023 bytes are refused before any buffer is sized from the field.
        if (nameSize > kMaximumCpioNameSize)
            return corrupted("Corrupted cpio file, namesize too large");
        // This is the padding rule of addCpioFile, except that nameSize already counts the NUL:
        // roundDown4(110 + nameSize + 3) - 110.
        const u32 namePart = roundDown4(static_cast<u64>(nameSize) + 113) - CpioNewcHeader::kSize;
        entry.nameField.assign(namePart, 0);
        if (!readUnpacked(m_unpacker, entry.nameField.data(), namePart))
            return corrupted("Corrupted cpio file, couldn't read name");
        // Takes nameSize - 1 bytes, leaving out the terminator; the check above keeps nameSize at
        // 1 or more.
        entry.name.assign(reinterpret_cast<const char*>(entry.nameField.data()), nameSize - 1);
        auto record = LOG_DEBUG;
        record << "CPIO ";
        logCpioHeader(record, h);
        record << " name " << entry.name;
        return resOK;
    }

    // Adds the extra files as entries of their own.
    Result addFiles(const std::vector<ImageBuilderFile>& files)
    {
        for (const ImageBuilderFile& file : files) {
            // Each file goes straight into the compressor. Its output reaches the archive at the
            // drain of the next copyEntry, which is the trailer's.
            const Result r = addCpioFile(m_packer, file);
            if (r != resOK)
                return r;
        }
        return resOK;
    }

    // Copies the entry (header, name, data) into the new archive unchanged.
    Result copyEntry(const CpioEntry& entry)
    {
        const u32 namePart = static_cast<u32>(entry.nameField.size());
        if (m_packer.write(entry.header.bytes, CpioNewcHeader::kSize) != CpioNewcHeader::kSize)
            return corrupted("Error writing cpio header");
        if (m_packer.write(entry.nameField.data(), namePart) != namePart)
            return corrupted("Error writing cpio filename");
        // Counted in 64 bits: a file size near 4 GiB rounded up to whole words must not wrap
        // to nothing and leave the data behind the header uncopied.
        for (u64 left = (static_cast<u64>(entry.fileSize) + 3) & ~3ull; left > 0;) {
            const u32 n = static_cast<u32>(std::min<u64>(left, kArchiveChunk));
            // Data and its padding move in chunks of at most 64 KiB: a 100000-byte file goes
            // through as 65536 bytes, then 34464.
            if (!readUnpacked(m_unpacker, m_buffer.data(), n) || m_packer.write(m_buffer.data(), n) != n)
                return corrupted("Error copying file data");
            left -= n;
        }
        // Compressed output is moved into the archive after every entry, before the next entry is
        // read.
        if (!drain(m_packer, *m_archive, m_buffer))
            return corrupted("Error writing the packed ramdisk");
        return resOK;
    }

    // Ends the packed stream and hands the archive over, rewound.
    Result finish(std::unique_ptr<Utils::MemoryRandomAccessStream>& ramdisk)
    {
        // The compressor's error is looked at only after finish, and the sink may still cancel
        // before that.
        m_packer.finish();
        if (!progress(kRamdiskProgressEnd))
            return resCancelled;
        if (m_packer.error() != resOK) {
            LOG_ERROR << "Compression error: " << static_cast<i32>(m_packer.error());
            return m_packer.error();
        }
        // The last output produced by finish is moved out before the archive is rewound; m_archive
        // is empty once it has been handed over.
        if (!drain(m_packer, *m_archive, m_buffer))
            return corrupted("Error writing the packed ramdisk");
        m_archive->seek(0, Utils::RandomAccessStream::seekBegin);
        ramdisk = std::move(m_archive);
        return resOK;
    }

private:
    // May be null; progress then always succeeds.
    Threads::ProgressSink* m_sink;
    Compress::GZipDecompressor m_unpacker;
    Compress::StreamCompressor m_packer;
    std::unique_ptr<Utils::MemoryRandomAccessStream> m_archive;
    std::vector<u8> m_buffer;
};

}  // namespace

Result buildRamdisk(const std::string& ramdiskPath, const std::vector<ImageBuilderFile>& extraFiles,
                    Threads::ProgressSink* progress, std::unique_ptr<Utils::MemoryRandomAccessStream>& ramdisk)
{
    RamdiskRebuild rebuild(progress);
    Result r = rebuild.unpack(ramdiskPath);
    if (r != resOK)
        return r;
    if (!rebuild.progress(2))
        return resCancelled;
    // Measured before any entry is read. The progress below is reached only after readEntry has
    // taken at least 110 bytes, so total is never 0 there.
    const u32 total = rebuild.unpackedLeft();

    // Every entry is copied; the extra files go in right before the trailer.
    for (bool last = false; !last;) {
        CpioEntry entry;
        r = rebuild.readEntry(entry);
        if (r != resOK)
            return r;
        // The trailer is recognised by its name alone; the loop ends once it has been copied.
        if (entry.name == kTrailerName) {
            last = true;
            r = rebuild.addFiles(extraFiles);
            if (r != resOK)
                return r;
        }
        r = rebuild.copyEntry(entry);
        if (r != resOK)
            return r;

        const u32 remaining = rebuild.unpackedLeft();
        // Copying spans progress 2 to 60 by the share of unpacked bytes consumed: with 1000 bytes
        // and 250 left, 2 + 58 × 0.75 = 45.5, reported as 45.
        if (!rebuild.progress(static_cast<u32>(2.0f + 58.0f * static_cast<float>(total - remaining) /
                                                          static_cast<float>(total))))
            return resCancelled;
    }
    // Bytes behind the trailer (usually the archiver's zero padding) are not copied.
    if (const u32 behind = rebuild.unpackedLeft())
        LOG_WARNING << behind << " bytes after the cpio trailer are not copied";
    // finish reports 60, checks the compressor and hands the archive over.
    return rebuild.finish(ramdisk);
}

}  // namespace TrovikApp
