/*
 * Forwards each query of the public SimpleVolume to its SimpleVolumeImpl, whose analysis fills the
 * fields read here; the public object keeps only the impl pointer.
 */
#include "disk/model/CloneSimpleVolume.h"

#include "disk/model/CloneSimpleVolumeImpl.h"

namespace Clone {

const char* SimpleVolume::identifier() const
{
    return m_impl->identifier.c_str();
}

const char* SimpleVolume::osVolumeGuid() const
{
    // The text is filled only when analysis matched a system volume, so an empty text is returned
    // as null rather than as an empty string.
    return m_impl->osVolumeGuidText.empty() ? nullptr : m_impl->osVolumeGuidText.c_str();
}

u64 SimpleVolume::size() const
{
    return m_impl->size;
}

bool SimpleVolume::isResizable() const
{
    return m_impl->resizable;
}

u64 SimpleVolume::minimumSize() const
{
    return m_impl->minimumSize;
}

FileSystemType SimpleVolume::fileSystemType() const
{
    return m_impl->fileSystemType;
}

bool SimpleVolume::isWindowsSystemVolume() const
{
    return m_impl->windowsSystemVolume;
}

}  // namespace Clone
