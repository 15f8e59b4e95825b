// The resource folder of the update medium, built by the test: a tiny newc ramdisk, a dummy
// kernel, Debian's ISOLINUX boot image and core module, loader configurations that name a
// marker, and the SYSLINUX loader file and boot sector taken from `syslinux --install` on a
// scratch image. Also the QEMU run that boots a medium up to that marker.
#pragma once

#include "firmware/LdlinuxPatch.h"
#include "firmware/ToolRun.h"

#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

constexpr char kIsolinuxBin[] = "/usr/lib/ISOLINUX/isolinux.bin";
constexpr char kLdlinuxC32[] = "/usr/lib/syslinux/modules/bios/ldlinux.c32";
// Seconds QEMU may take to reach the loader's configuration.
constexpr int kBootTimeout = 120;

// The loader's serial console starts once the configuration has been read, so the marker is
// the kernel name it then tries to load ("Loading <marker>...").
inline std::string loaderConfig(const std::string& marker)
{
    return "SERIAL 1 115200\nPROMPT 0\nTIMEOUT 1\nDEFAULT linux\nLABEL linux\n  KERNEL " + marker + "\n";
}

inline void writeText(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Fills folder/res with the resource files; the error text, empty on success.
inline std::string makeMediumResources(const std::string& folder, const std::string& marker)
{
    const std::string res = folder + "/res";
    const std::string tree = folder + "/tree";
    const auto made = runTool("mkdir -p '" + res + "' '" + tree + "/etc' && printf 'hello\\n' > '" + tree +
                              "/etc/motd' && printf '#!/bin/sh\\n' > '" + tree + "/init' && cd '" + tree +
                              "' && printf 'init\\netc\\netc/motd\\n' | cpio -o -H newc --quiet | gzip -9 > '" + res +
                              "/ramdisk.gz'");
    if (made.exitCode != 0)
        return made.output;
    writeText(res + "/bzImage", patternText(4096, 11));
    writeText(res + "/isolinux.cfg", loaderConfig(marker));
    writeText(res + "/syslinux.cfg", loaderConfig(marker));
    const std::string scratch = folder + "/scratch.img";
    const auto install = runTool("cp " + std::string(kIsolinuxBin) + " '" + res + "/isolinux.bin' && cp " + kLdlinuxC32 +
                                 " '" + res + "/ldlinux.c32' && mkfs.fat -C -F 16 '" + scratch +
                                 "' 16384 >/dev/null && syslinux --install '" + scratch + "' && mcopy -n -i '" + scratch +
                                 "' ::/LDLINUX.SYS '" + res + "/ldlinux.sys' && dd if='" + scratch + "' of='" + res +
                                 "/ldlinux.bss' bs=512 count=1 status=none && rm -f '" + scratch + "'");
    if (install.exitCode != 0)
        return install.output;
    // The installed loader carries its settings sectors behind the code; keep the code only.
    std::string loader = readWholeFile(res + "/ldlinux.sys");
    const std::vector<u8> bytes(loader.begin(), loader.end());
    Disk::LdlinuxPatchArea area;
    if (!Disk::findLdlinuxPatchArea(bytes, area))
        return "no patch area in the installed loader";
    const u32 words = bytes[area.offset + 12] | (bytes[area.offset + 13] << 8) | (bytes[area.offset + 14] << 16) |
                      (static_cast<u32>(bytes[area.offset + 15]) << 24);
    if (words * 4ull > loader.size())
        return "loader shorter than its patch area says";
    loader.resize(words * 4ull);
    writeText(res + "/ldlinux.sys", loader);
    return std::string();
}

// Runs QEMU on the medium until the marker shows on the serial console or time runs out, and
// answers the console's text. The loader writes to the second serial port, which nothing else
// uses: the firmware mirrors its screen onto the first one and would interleave the two.
inline std::string bootUntil(const std::string& folder, const std::string& mediumArguments, const std::string& marker)
{
    const std::string log = folder + "/console.log";
    const std::string script = folder + "/boot.sh";
    std::ofstream(script) << "timeout " << kBootTimeout
                          << " qemu-system-x86_64 -nographic -no-reboot -m 64 -serial null -serial 'file:" << log << "' "
                          << mediumArguments << " </dev/null >/dev/null 2>&1 &\n"
                          << "pid=$!\n"
                          << "for i in $(seq 1 " << kBootTimeout * 5 << "); do\n"
                          << "  grep -q -a '" << marker << "' '" << log << "' && break\n"
                          << "  kill -0 $pid 2>/dev/null || break\n"
                          << "  sleep 0.2\n"
                          << "done\n"
                          << "kill $pid 2>/dev/null\n"
                          << "wait $pid 2>/dev/null\n"
                          << "true\n";
    runTool("bash '" + script + "'");
    return readWholeFile(log);
}

}  // namespace TestSupport
