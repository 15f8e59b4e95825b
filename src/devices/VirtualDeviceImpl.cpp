/*
 * Opens an image file once at construction and presents the bytes between the start and end
 * offsets as fixed-size blocks; every reader it creates reads through that one file object, and
 * writers are always refused.
 */
#include "devices/VirtualDeviceImpl.h"

#include "runtime/FileSystem.h"
#include "runtime/RandomAccessStreamBlockReader.h"

namespace Devices::Win32 {

VirtualDeviceImpl::VirtualDeviceImpl(DeviceManager* manager, const std::string& imagePath, u64 startOffset,
                                     u64 endOffset, u32 blockSize)
    : DeviceImplBase(manager, dcVirtual),
      m_file(std::make_unique<Files::File>(imagePath)),
      m_imagePath(imagePath),
      m_startOffset(startOffset),
      m_endOffset(endOffset)
{
    m_file->open(false);
    // Equal offsets stand for the whole file; when the open failed they stay equal, so the device
    // ends up with zero blocks.
    if (m_endOffset == m_startOffset && m_file->isOpen())
        m_endOffset = m_file->size();
    m_blockSize = blockSize;
    // Rounds up so a partial last block counts: a 1000-byte range with 512-byte blocks gives (1000
    // + 511) / 512 = 2 blocks.
    m_blockCount = blockSize ? (m_endOffset - m_startOffset + blockSize - 1) / blockSize : 0;
    Files::normalizeSeparators(m_imagePath);
    // All three names hold the normalised path that containsPath compares against.
    m_identifier = m_uniquePath = m_propertyIdentifier = m_imagePath;
    m_readOnly = true;
    m_optimalBlockCount = 512;
    m_readAccess = true;
    m_writeAccess = false;
    m_ready = m_file->isOpen();
}

Result VirtualDeviceImpl::createBlockReader(Utils::BlockReader*& reader)
{
    if (!m_file->isOpen())
        return resNotReady;
    // The caller owns the returned raw pointer.
    reader = std::make_unique<Utils::RandomAccessStreamBlockReader>(m_file.get(), m_blockSize, m_optimalBlockCount,
                                                                    m_startOffset, m_endOffset)
                 .release();
    return resOK;
}

Result VirtualDeviceImpl::createBlockWriter(Utils::BlockWriter*&)
{
    return resAccessDenied;
}

bool VirtualDeviceImpl::containsPath(const char* path)
{
    if (!path)
        return false;
    std::string normalised(path);
    Files::normalizeSeparators(normalised);
    return normalised == m_imagePath;
}

}  // namespace Devices::Win32
