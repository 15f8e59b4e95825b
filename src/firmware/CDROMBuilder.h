// Writes a complete ISO 9660 image (2,048-byte sectors, one type-L path table, no extensions)
// from files held as streams, optionally bootable by El Torito without emulation, with the boot
// information table patched into the boot image as ISOLINUX expects it.
#pragma once

#include "runtime/ProgressSink.h"
#include "runtime/Result.h"
#include "runtime/Stream.h"
#include "runtime/Types.h"

#include <map>
#include <memory>
#include <string>

namespace Disk {

// The system identifier the ISO 9660 format requires in an El Torito boot record (23 bytes at
// offset 7 of the record); readers recognise the boot record by it.
constexpr char kBootRecordSystemId[] = "EL TORITO SPECIFICATION";

// Told how far the image has been written; answering false asks the builder to stop. It is
// the progress sink every medium builder reports to.
using CDROMBuilderProgressCallback = Threads::ProgressSink;

class CDROMBuilder {
public:
    static constexpr u32 kSectorSize = 2048;
    // Sectors of 512 bytes the firmware loads from the boot image.
    static constexpr u32 kBootLoadSize = 4;

    CDROMBuilder();
    ~CDROMBuilder();
    CDROMBuilder(const CDROMBuilder&) = delete;
    CDROMBuilder& operator=(const CDROMBuilder&) = delete;

    // Drops every file and the boot image and gives the descriptor its fixed values back, with
    // spaces in all identifiers.
    void reset();

    // Takes ownership of the stream. The path uses '/' and no leading '/'; it is stored upper
    // case, and a second file under the same path replaces the first.
    void addFile(const std::string& path, Utils::RandomAccessStream* stream);
    // addFile, and makes the file the El Torito boot image.
    void setBootImage(const std::string& path, Utils::RandomAccessStream* stream);

    // Identifier fields of the primary volume descriptor: cut to the field, space-padded.
    void setSystemID(const std::string& text);
    void setVolumeID(const std::string& text);
    void setVolumeSetID(const std::string& text);
    void setPublisherID(const std::string& text);
    void setDataPreparerID(const std::string& text);
    void setApplicationID(const std::string& text);
    void setCopyrightFileID(const std::string& text);
    void setAbstractFileID(const std::string& text);
    void setBibliographicFileID(const std::string& text);

    // Lays out and writes the whole image from the output's start. resOK; resCancelled when a
    // progress report is refused; resInternalError when the path table needs a second sector;
    // resInvalidParameter for a file of 4 GiB or more or a file whose path is also a directory
    // (both before anything is written); resIOError when a file
    // cannot be read whole or the output takes fewer bytes than it was given; the mapped OS
    // error when the output cannot be sized.
    Result write(Utils::RandomAccessStream* output);

    CDROMBuilderProgressCallback* progressCallback = nullptr;

    // For inspection: the stored descriptor and whether a boot image is set.
    const u8* primaryVolumeDescriptor() const { return m_primaryVolumeDescriptor; }
    bool hasBootImage() const { return m_hasBootImage; }
    const std::string& bootImagePath() const { return m_bootImagePath; }
    size_t fileCount() const { return m_files.size(); }

private:
    void setIdentifier(u32 offset, u32 width, const std::string& text);

    u8 m_primaryVolumeDescriptor[kSectorSize];
    bool m_hasBootImage = false;
    u32 m_bootLoadSize = 0;
    std::string m_bootImagePath;
    std::map<std::string, std::unique_ptr<Utils::RandomAccessStream>> m_files;
};

}  // namespace Disk
