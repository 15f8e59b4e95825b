// Test helper: the byte forms of what ntfs-3g shows as its system.ntfs_* attributes (reparse
// data, security descriptors, extended attributes, attribute bits, creation time), so that a
// test can give the files of an NTFS volume mounted through ntfs-3g the metadata Windows gives
// them, and patterned file data.
#pragma once

#include "base/Types.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace TestSupport {

namespace ntfs_detail {

inline std::vector<u8> utf16(const std::string& ascii)
{
    std::vector<u8> out;
    for (char c : ascii) {
        out.push_back(static_cast<u8>(c));
        out.push_back(0);
    }
    return out;
}

inline void put16(std::vector<u8>& v, u16 x)
{
    v.push_back(static_cast<u8>(x));
    v.push_back(static_cast<u8>(x >> 8));
}

inline void put32(std::vector<u8>& v, u32 x)
{
    put16(v, static_cast<u16>(x));
    put16(v, static_cast<u16>(x >> 16));
}

}  // namespace ntfs_detail

inline constexpr u32 kReparseSymlink = 0xA000000C;
inline constexpr u32 kReparseMountPoint = 0xA0000003;

// REPARSE_DATA_BUFFER of a symbolic link or a mount point (junction).
inline std::vector<u8> reparseData(u32 tag, const std::string& substitute, const std::string& print, bool relative)
{
    using namespace ntfs_detail;
    const std::vector<u8> s = utf16(substitute), p = utf16(print);
    const bool link = tag == kReparseSymlink;
    std::vector<u8> body;
    put16(body, 0);
    put16(body, static_cast<u16>(s.size()));
    put16(body, static_cast<u16>(s.size() + (link ? 0 : 2)));
    put16(body, static_cast<u16>(p.size()));
    if (link)
        put32(body, relative ? 1 : 0);
    body.insert(body.end(), s.begin(), s.end());
    if (!link)
        put16(body, 0);
    body.insert(body.end(), p.begin(), p.end());
    if (!link)
        put16(body, 0);
    std::vector<u8> out;
    put32(out, tag);
    put16(out, static_cast<u16>(body.size()));
    put16(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A self-relative security descriptor: owner Administrators, group SYSTEM, a DACL that lets
// Everyone read.
inline std::vector<u8> ntfsSecurityDescriptor()
{
    using namespace ntfs_detail;
    const std::vector<u8> owner = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const std::vector<u8> group = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    const std::vector<u8> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<u8> sd;
    put16(sd, 0x0001);  // revision 1, no Sbz1
    put16(sd, 0x8004);  // self-relative, DACL present
    put32(sd, 20);
    put32(sd, static_cast<u32>(20 + owner.size()));
    put32(sd, 0);
    put32(sd, static_cast<u32>(20 + owner.size() + group.size()));
    sd.insert(sd.end(), owner.begin(), owner.end());
    sd.insert(sd.end(), group.begin(), group.end());
    sd.push_back(2);
    sd.push_back(0);
    put16(sd, static_cast<u16>(8 + 8 + everyone.size()));
    put16(sd, 1);
    put16(sd, 0);
    sd.push_back(0);  // access allowed
    sd.push_back(0);
    put16(sd, static_cast<u16>(8 + everyone.size()));
    put32(sd, 0x120089);
    sd.insert(sd.end(), everyone.begin(), everyone.end());
    return sd;
}

// One extended attribute as NTFS keeps it: offset of the next entry, flags, name and value.
inline std::vector<u8> extendedAttribute(const std::string& name, const std::string& value)
{
    using namespace ntfs_detail;
    std::vector<u8> body;
    body.push_back(0);
    body.push_back(static_cast<u8>(name.size()));
    put16(body, static_cast<u16>(value.size()));
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    body.insert(body.end(), value.begin(), value.end());
    u32 size = static_cast<u32>(4 + body.size());
    size += (4 - size % 4) % 4;
    std::vector<u8> out;
    put32(out, size);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(size, 0);
    return out;
}

// Sets one attribute on the entry itself (links are not followed); the error text, empty on
// success.
inline std::string setSystemAttribute(const std::string& path, const char* name, const void* value, size_t size)
{
    if (lsetxattr(path.c_str(), name, value, size, 0) == 0)
        return {};
    return std::string(name) + " on " + path + ": " + std::strerror(errno);
}

inline std::string setNtfsAttributes(const std::string& path, u32 attributes)
{
    return setSystemAttribute(path, "system.ntfs_attrib", &attributes, sizeof(attributes));
}

// Access and write times (write = access time's seconds given, nanoseconds + 2000) and the
// creation time, set after the others, which ntfs-3g would otherwise not keep.
inline std::string setNtfsTimes(const std::string& path, time_t access, time_t write, long nanoseconds, u64 creation)
{
    struct timespec times[2] = {{access, nanoseconds}, {write, nanoseconds + 2000}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return "times of " + path + ": " + std::strerror(errno);
    return setSystemAttribute(path, "system.ntfs_crtime", &creation, sizeof(creation));
}

// Data that differs from byte to byte and from buffer to buffer; seed picks another sequence.
inline std::string patterned(size_t size, u32 seed = 7)
{
    std::string s(size, '\0');
    u32 x = seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

inline bool writeWholeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out);
}

}  // namespace TestSupport
