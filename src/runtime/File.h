// A file on disk as a random-access stream. It never throws and returns no Result: every
// operation keeps the Windows error of its outcome (0 after success) for the caller to map with
// Utils::mapOSError.
#pragma once

#include "platform/FileIO.h"
#include "runtime/Stream.h"

#include <string>

namespace Files {

class File : public Utils::RandomAccessStream {
public:
    // Keeps the path; nothing is opened.
    explicit File(const std::string& path);
    // Closes an open file.
    ~File() override;

    // Opens an existing file for reading, or reading and writing; others may read, write and
    // delete it meanwhile. Refused with ERROR_INVALID_PARAMETER while open.
    bool open(bool writable);
    // Creates the file for reading and writing, emptying one that exists. Exclusive: nobody else
    // may open it while this handle lives (an opening through this layer is refused with
    // ERROR_SHARING_VIOLATION). Refused with ERROR_INVALID_PARAMETER while open.
    bool create(bool exclusive);
    // Deletes the file at the path; refused with ERROR_INVALID_PARAMETER while open.
    bool remove();
    // False with ERROR_FILE_NOT_FOUND when nothing is open.
    bool close();
    bool isOpen() const { return m_handle != Platform::kInvalidFileHandle; }

    // position, size and seek answer all ones on failure (ERROR_INVALID_PARAMETER when not
    // open). seek takes origins 0, 1 and 2 (end + offset); any other is refused.
    u64 position() override;
    u64 size() override;
    u64 seek(i64 offset, int origin) override;
    u32 read(void* buffer, u32 length) override;
    u32 write(const void* buffer, u32 length) override;
    // Cuts or extends the file; the position is left at the new size.
    bool setSize(u64 size) override;
    bool setPosition(u64 position);

    // Set by opening for writing or by create, cleared by opening for reading; close keeps it.
    bool isWritable() override { return m_writable; }
    u32 lastError() override { return m_lastError; }

    const std::string& path() const { return m_path; }

private:
    // Keeps the platform's last OS error as this file's error.
    void keepError();
    bool refuse(u32 error);

    u32 m_lastError = 0;
    bool m_writable = false;
    std::string m_path;
    Platform::FileHandle m_handle = Platform::kInvalidFileHandle;
};

}  // namespace Files
