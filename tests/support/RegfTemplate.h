// Test helper: the smallest Windows registry hive file (regf) that hivex opens for writing: a
// base block, one 4 KiB hive bin holding the root key, its security record and the free rest.
// hivex cannot create a hive, so tests write this template and fill it with hivex (hivexsh or
// the registry stand-in).
//
// Layout of what is written (all numbers little-endian):
//   0x0000 base block: "regf", sequence numbers, version 1.3, root cell offset, bins size,
//          checksum (XOR of the first 127 32-bit words) at 508
//   0x1000 hive bin "hbin" of 4096 bytes, its cells at bin offset 32:
//          root key "nk" (flags: hive entry, no delete, ASCII name), no subkeys or values
//          security "sk": a self-relative descriptor, owner Administrators, group SYSTEM, a DACL
//          that grants Administrators and SYSTEM full access; linked to itself
//          one free cell over the rest of the bin
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

namespace regf_detail {

inline void put16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint32_t get32(const std::vector<unsigned char>& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// A SID S-1-5-<sub...> in its binary form.
inline std::vector<unsigned char> ntAuthoritySid(std::vector<std::uint32_t> subAuthorities)
{
    std::vector<unsigned char> sid(8 + 4 * subAuthorities.size(), 0);
    sid[0] = 1;
    sid[1] = static_cast<unsigned char>(subAuthorities.size());
    sid[7] = 5;  // SECURITY_NT_AUTHORITY, big-endian 48-bit
    for (std::size_t i = 0; i < subAuthorities.size(); ++i)
        put32(sid, 8 + 4 * i, subAuthorities[i]);
    return sid;
}

// Self-relative security descriptor: owner Administrators, group SYSTEM, a DACL with two
// ACCESS_ALLOWED ACEs of KEY_ALL_ACCESS (Administrators, SYSTEM).
inline std::vector<unsigned char> securityDescriptor()
{
    const std::vector<unsigned char> admins = ntAuthoritySid({32, 544});
    const std::vector<unsigned char> system = ntAuthoritySid({18});
    std::vector<unsigned char> acl(8, 0);
    for (const auto* sid : {&admins, &system}) {
        std::vector<unsigned char> ace(8, 0);
        ace[0] = 0;  // ACCESS_ALLOWED_ACE_TYPE
        put16(ace, 2, static_cast<std::uint16_t>(8 + sid->size()));
        put32(ace, 4, 0xF003F);
        ace.insert(ace.end(), sid->begin(), sid->end());
        acl.insert(acl.end(), ace.begin(), ace.end());
    }
    acl[0] = 2;  // ACL_REVISION
    put16(acl, 2, static_cast<std::uint16_t>(acl.size()));
    put16(acl, 4, 2);

    std::vector<unsigned char> sd(20, 0);
    sd[0] = 1;
    put16(sd, 2, 0x8004);  // SE_SELF_RELATIVE | SE_DACL_PRESENT
    put32(sd, 4, 20);      // owner
    put32(sd, 8, static_cast<std::uint32_t>(20 + admins.size()));                  // group
    put32(sd, 16, static_cast<std::uint32_t>(20 + admins.size() + system.size()));  // DACL
    sd.insert(sd.end(), admins.begin(), admins.end());
    sd.insert(sd.end(), system.begin(), system.end());
    sd.insert(sd.end(), acl.begin(), acl.end());
    return sd;
}

}  // namespace regf_detail

// The bytes of an empty hive whose root key is named rootName (ASCII, at most 64 characters).
inline std::vector<unsigned char> emptyHiveBytes(const std::string& rootName = "ROOT")
{
    using namespace regf_detail;
    constexpr std::size_t kBase = 0x1000;
    constexpr std::size_t kBinSize = 0x1000;
    std::vector<unsigned char> b(kBase + kBinSize, 0);

    // Hive bin header.
    std::memcpy(&b[kBase], "hbin", 4);
    put32(b, kBase + 4, 0);
    put32(b, kBase + 8, kBinSize);

    // Cells are addressed from the start of the first bin; cell sizes are multiples of 8,
    // negative while allocated.
    auto align8 = [](std::size_t n) { return (n + 7) & ~std::size_t(7); };
    const std::size_t rootCell = 0x20;
    const std::size_t rootSize = align8(4 + 76 + rootName.size());
    const std::size_t skCell = rootCell + rootSize;
    const std::vector<unsigned char> sd = securityDescriptor();
    const std::size_t skSize = align8(4 + 20 + sd.size());
    const std::size_t freeCell = skCell + skSize;

    // Root key.
    std::size_t nk = kBase + rootCell;
    put32(b, nk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(rootSize)));
    nk += 4;
    std::memcpy(&b[nk], "nk", 2);
    put16(b, nk + 2, 0x2C);  // KEY_HIVE_ENTRY | KEY_NO_DELETE | KEY_COMP_NAME
    put32(b, nk + 16, 0xFFFFFFFF);  // parent
    put32(b, nk + 28, 0xFFFFFFFF);  // subkey list
    put32(b, nk + 32, 0xFFFFFFFF);  // volatile subkey list
    put32(b, nk + 40, 0xFFFFFFFF);  // value list
    put32(b, nk + 44, static_cast<std::uint32_t>(skCell));
    put32(b, nk + 48, 0xFFFFFFFF);  // class name
    put16(b, nk + 72, static_cast<std::uint16_t>(rootName.size()));
    std::memcpy(&b[nk + 76], rootName.data(), rootName.size());

    // Security record, the only one, so its list links point at itself.
    std::size_t sk = kBase + skCell;
    put32(b, sk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(skSize)));
    sk += 4;
    std::memcpy(&b[sk], "sk", 2);
    put32(b, sk + 4, static_cast<std::uint32_t>(skCell));
    put32(b, sk + 8, static_cast<std::uint32_t>(skCell));
    put32(b, sk + 12, 1);  // reference count: the root key
    put32(b, sk + 16, static_cast<std::uint32_t>(sd.size()));
    std::memcpy(&b[sk + 20], sd.data(), sd.size());

    // The rest of the bin is one free cell.
    put32(b, kBase + freeCell, static_cast<std::uint32_t>(kBinSize - freeCell));

    // Base block.
    std::memcpy(&b[0], "regf", 4);
    put32(b, 4, 1);   // primary sequence number
    put32(b, 8, 1);   // secondary sequence number (equal: the hive is clean)
    put32(b, 20, 1);  // major version
    put32(b, 24, 3);  // minor version
    put32(b, 28, 0);  // primary file
    put32(b, 32, 1);  // direct memory load
    put32(b, 36, static_cast<std::uint32_t>(rootCell));
    put32(b, 40, kBinSize);
    put32(b, 44, 1);  // clustering factor
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 508; i += 4)
        sum ^= get32(b, i);
    put32(b, 508, sum);
    return b;
}

// Writes the empty hive to path; false when the file cannot be written.
inline bool writeEmptyHive(const std::string& path, const std::string& rootName = "ROOT")
{
    const std::vector<unsigned char> bytes = emptyHiveBytes(rootName);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Recomputes the base block's checksum after a test changed its first 508 bytes.
inline void fixHiveChecksum(std::vector<unsigned char>& bytes)
{
    using namespace regf_detail;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 508; i += 4)
        sum ^= get32(bytes, i);
    put32(bytes, 508, sum);
}

}  // namespace TestSupport
