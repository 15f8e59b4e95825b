#include "platform/CodePage.h"

#include "platform/Errors.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace Platform {

namespace {

constexpr const char* kAnsiName = "WINDOWS-1252";
// Wide text is kept in the host's byte order.
constexpr const char* kWideName = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// One iconv conversion descriptor, closed when it goes out of scope.
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (valid())
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts all of `in` into `out` (sized for the worst case by the caller); false on any
    // character that cannot be converted or an incomplete sequence.
    bool run(const char* in, std::size_t inBytes, std::vector<char>& out, std::size_t& outBytes)
    {
        char* src = const_cast<char*>(in);
        char* dst = out.data();
        std::size_t srcLeft = inBytes;
        std::size_t dstLeft = out.size();
        if (iconv(m_cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1))
            return false;
        // Flush any shift state; the encodings used here have none, but the call is cheap.
        if (iconv(m_cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1))
            return false;
        outBytes = out.size() - dstLeft;
        return srcLeft == 0;
    }

private:
    iconv_t m_cd;
};

bool convert(const char* to, const char* from, const char* in, std::size_t inBytes, std::size_t outCapacity,
             std::vector<char>& out, std::size_t& outBytes)
{
    Converter converter(to, from);
    if (!converter.valid()) {
        setLastErrorFromErrno();
        return false;
    }
    out.resize(outCapacity);
    if (!converter.run(in, inBytes, out, outBytes)) {
        setLastError(errno == E2BIG ? ERROR_INSUFFICIENT_BUFFER : ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return true;
}

}  // namespace

bool wideToAnsi(const std::u16string& wide, std::string& out)
{
    out.clear();
    std::vector<char> buffer;
    std::size_t bytes = 0;
    // One byte per unit at most in a single-byte code page.
    if (!convert(kAnsiName, kWideName, reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t),
                 wide.size() + 1, buffer, bytes))
        return false;
    out.assign(buffer.data(), bytes);
    return true;
}

bool ansiToWide(const std::string& ansi, std::u16string& out)
{
    out.clear();
    std::vector<char> buffer;
    std::size_t bytes = 0;
    // One unit per byte.
    if (!convert(kWideName, kAnsiName, ansi.data(), ansi.size(), (ansi.size() + 1) * sizeof(char16_t), buffer,
                 bytes))
        return false;
    out.resize(bytes / sizeof(char16_t));
    std::memcpy(out.data(), buffer.data(), out.size() * sizeof(char16_t));
    return true;
}

}  // namespace Platform
