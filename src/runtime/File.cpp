/*
 * Wraps a platform file handle and keeps, after every call, the OS error that call left, so
 * callers check lastError instead of catching exceptions. A call made in the wrong state fails
 * without reaching the platform. It stores ERROR_INVALID_PARAMETER, or ERROR_FILE_NOT_FOUND for
 * close. Position, size and seek report failure as all ones; read and write report 0 bytes.
 */
#include "runtime/File.h"

#include "platform/Errors.h"

namespace Files {

namespace {

// The failure answer of position, size and seek.
constexpr u64 kAllOnes = ~u64(0);

}  // namespace

File::File(const std::string& path) : m_path(path) {}

File::~File()
{
    if (isOpen())
        Platform::closeHandle(m_handle);
}

// Called right after each platform call, so the stored code is the one that call left.
void File::keepError() { m_lastError = static_cast<u32>(Platform::lastError()); }

bool File::refuse(u32 error)
{
    m_lastError = error;
    return false;
}

bool File::open(bool writable)
{
    if (isOpen())
        return refuse(Platform::ERROR_INVALID_PARAMETER);
    m_handle = Platform::createFile(m_path, writable, Platform::FileShare::readWriteDelete,
                                    Platform::FileDisposition::openExisting);
    // Kept before the handle is checked, so a failed open keeps the platform's reason; a success
    // then resets it to 0.
    keepError();
    if (!isOpen())
        return false;
    m_writable = writable;
    m_lastError = 0;
    return true;
}

bool File::create(bool exclusive)
{
    if (isOpen())
        return refuse(Platform::ERROR_INVALID_PARAMETER);
    m_handle = Platform::createFile(m_path, true,
                                    exclusive ? Platform::FileShare::none : Platform::FileShare::readWriteDelete,
                                    Platform::FileDisposition::createAlways);
    keepError();
    if (!isOpen())
        return false;
    m_writable = true;
    m_lastError = 0;
    return true;
}

bool File::remove()
{
    if (isOpen())
        return refuse(Platform::ERROR_INVALID_PARAMETER);
    bool ok = Platform::deleteFile(m_path);
    keepError();
    return ok;
}

bool File::close()
{
    if (!isOpen())
        return refuse(Platform::ERROR_FILE_NOT_FOUND);
    bool ok = Platform::closeHandle(m_handle);
    // The handle is forgotten even when the close fails, so a later close is refused and the
    // destructor does not close it again.
    m_handle = Platform::kInvalidFileHandle;
    keepError();
    return ok;
}

u64 File::position()
{
    if (!isOpen()) {
        m_lastError = Platform::ERROR_INVALID_PARAMETER;
        return kAllOnes;
    }
    u64 p = 0;
    bool ok = Platform::setFilePointer(m_handle, 0, seekCurrent, p);
    keepError();
    return ok ? p : kAllOnes;
}

u64 File::size()
{
    if (!isOpen()) {
        m_lastError = Platform::ERROR_INVALID_PARAMETER;
        return kAllOnes;
    }
    u64 s = 0;
    bool ok = Platform::getFileSize(m_handle, s);
    keepError();
    return ok ? s : kAllOnes;
}

u64 File::seek(i64 offset, int origin)
{
    // Only origins from seekBegin to seekEnd are passed on; any other origin is refused before any
    // platform call.
    if (!isOpen() || origin < seekBegin || origin > seekEnd) {
        m_lastError = Platform::ERROR_INVALID_PARAMETER;
        return kAllOnes;
    }
    u64 p = 0;
    bool ok = Platform::setFilePointer(m_handle, offset, origin, p);
    keepError();
    return ok ? p : kAllOnes;
}

u32 File::read(void* buffer, u32 length)
{
    if (!isOpen()) {
        m_lastError = Platform::ERROR_INVALID_PARAMETER;
        return 0;
    }
    u32 done = 0;
    bool ok = Platform::readFile(m_handle, buffer, length, done);
    keepError();
    // A failed read also reports 0 bytes, the same count as a read that found nothing.
    return ok ? done : 0;
}

u32 File::write(const void* buffer, u32 length)
{
    if (!isOpen()) {
        m_lastError = Platform::ERROR_INVALID_PARAMETER;
        return 0;
    }
    u32 done = 0;
    bool ok = Platform::writeFile(m_handle, buffer, length, done);
    keepError();
    return ok ? done : 0;
}

bool File::setSize(u64 size)
{
    if (!isOpen())
        return refuse(Platform::ERROR_INVALID_PARAMETER);
    // The pointer is moved to the new size first, because setEndOfFile cuts or extends at the
    // current position; this is also why the position ends up at the new size.
    if (!setPosition(size))
        return false;
    bool ok = Platform::setEndOfFile(m_handle);
    keepError();
    return ok;
}

bool File::setPosition(u64 position)
{
    // The all-ones failure answer must not pass for a request of all ones.
    u64 reached = seek(static_cast<i64>(position), seekBegin);
    // Example: a failed request for all ones returns all ones, equal to the request, but the
    // stored error is set, so the answer is still false.
    return reached == position && m_lastError == 0;
}

}  // namespace Files
