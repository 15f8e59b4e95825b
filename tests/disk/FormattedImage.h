// A volume as the clone's formatter makes it for a new partition, in an image file of that size.
#pragma once

#include "disk/engine/FormatterNTFS.h"
#include "platform/FileIO.h"
#include "runtime/HandleBlockWriter.h"

#include <fstream>
#include <string>
#include <unistd.h>

namespace TestSupport {

inline bool formatVolume(const std::string& image, u64 size)
{
    {
        std::ofstream create(image);
    }
    if (truncate(image.c_str(), static_cast<off_t>(size)) != 0)
        return false;
    const Platform::FileHandle handle =
        Platform::createFile(image, true, Platform::FileShare::none, Platform::FileDisposition::openExisting);
    if (handle == Platform::kInvalidFileHandle)
        return false;
    Utils::HandleBlockWriter writer(handle, 512, size / 512, 0);
    Clone::FormatterNTFS formatter;
    return formatter.format(writer, 2048, size) == resOK;
}

}  // namespace TestSupport
