// The media boot: an ISO with Debian's ISOLINUX and a FAT16 image with Debian's SYSLINUX loader
// files start under QEMU (software emulation) far enough to read their configuration and name,
// on the serial console, the kernel it asks for. SYSLINUX 6 also needs its core module LDLINUX.C32 beside
// the loader, so the tests add it to both media.
#include "firmware/CDROMBuilder.h"
#include "firmware/FATBuilder.h"
#include "firmware/LdlinuxPatch.h"

#include "firmware/ToolRun.h"
#include "runtime/File.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

using TestSupport::memoryStream;
using TestSupport::patternText;
using TestSupport::readWholeFile;
using TestSupport::runTool;

namespace {

const char* const kIsolinuxBin = "/usr/lib/ISOLINUX/isolinux.bin";
const char* const kLdlinuxC32 = "/usr/lib/syslinux/modules/bios/ldlinux.c32";
// Seconds QEMU may take to reach the loader's configuration.
const int kBootTimeout = 120;

// The loader's serial console starts once the configuration has been read, so the marker is
// the kernel name it then tries to load ("Loading <marker>...").
std::string loaderConfig(const std::string& marker)
{
    return "SERIAL 1 115200\nPROMPT 0\nTIMEOUT 1\nDEFAULT linux\nLABEL linux\n  KERNEL " + marker + "\n";
}

Utils::RandomAccessStream* fileStream(const std::string& path)
{
    return memoryStream(readWholeFile(path));
}

// Runs QEMU on the medium until the marker shows on the serial console or time runs out, and
// answers the console's text. The loader writes to the second serial port, which nothing else
// uses: the firmware mirrors its screen onto the first one and would interleave the two.
std::string bootUntil(const std::string& folder, const std::string& mediumArguments, const std::string& marker)
{
    const std::string log = folder + "/console.log";
    const std::string timeout = std::to_string(kBootTimeout);
    const std::string script = folder + "/boot.sh";
    std::ofstream(script) << "timeout " << timeout << " qemu-system-x86_64 -nographic -no-reboot -m 64 -serial null -serial 'file:"
                          << log << "' " << mediumArguments << " </dev/null >/dev/null 2>&1 &\n"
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

class BootMediumTest : public ::testing::Test {
protected:
    TestSupport::TempFolder m_folder;
};

TEST_F(BootMediumTest, IsoBootsIsolinuxToItsConfiguration)
{
    const std::string marker = "VELDRIN-ISO-BOOT-MARKER";
    Disk::CDROMBuilder builder;
    builder.setVolumeID("FIRMWARE");
    builder.addFile("BZIMAGE", memoryStream(patternText(4096, 1)));
    builder.addFile("ramdisk.gz", memoryStream(patternText(1000, 2)));
    builder.addFile("BOOT/ISOLINUX/isolinux.cfg", memoryStream(loaderConfig(marker)));
    builder.addFile("BOOT/ISOLINUX/ldlinux.c32", fileStream(kLdlinuxC32));
    builder.setBootImage("BOOT/ISOLINUX/isolinux.bin", fileStream(kIsolinuxBin));
    const std::string image = m_folder / "boot.iso";
    {
        Files::File file(image);
        ASSERT_TRUE(file.create(true));
        ASSERT_EQ(resOK, builder.write(&file));
    }
    const std::string console = bootUntil(m_folder.path(), "-boot d -cdrom '" + image + "'", marker);
    EXPECT_NE(std::string::npos, console.find(marker)) << console;
}

TEST_F(BootMediumTest, FatImageBootsSyslinuxToItsConfiguration)
{
    // Debian ships the loader file and boot sector inside its installer: install once on a
    // scratch volume and take the loader (without the settings sectors the installer appends)
    // and the boot sector from there.
    const std::string scratch = m_folder / "scratch.img";
    const auto install = runTool("mkfs.fat -C -F 16 '" + scratch + "' 16384 && syslinux --install '" + scratch +
                                 "' && mcopy -n -i '" + scratch + "' ::/LDLINUX.SYS '" + (m_folder / "ldlinux.sys") +
                                 "' && dd if='" + scratch + "' of='" + (m_folder / "ldlinux.bss") +
                                 "' bs=512 count=1 status=none");
    ASSERT_EQ(0, install.exitCode) << install.output;
    std::string loader = readWholeFile(m_folder / "ldlinux.sys");
    const std::vector<u8> bytes(loader.begin(), loader.end());
    Disk::LdlinuxPatchArea area;
    ASSERT_TRUE(Disk::findLdlinuxPatchArea(bytes, area));
    const u32 words = bytes[area.offset + 12] | (bytes[area.offset + 13] << 8) | (bytes[area.offset + 14] << 16) |
                      (static_cast<u32>(bytes[area.offset + 15]) << 24);
    ASSERT_LE(words * 4ull, loader.size());
    loader.resize(words * 4ull);

    const std::string marker = "VELDRIN-FAT-BOOT-MARKER";
    Disk::FATBuilder builder;
    ASSERT_NE(nullptr, builder.setBootLoader("LDLINUX.SYS", memoryStream(loader)));
    ASSERT_NE(nullptr, builder.addFile("LDLINUX.C32", fileStream(kLdlinuxC32)));
    ASSERT_NE(nullptr, builder.addFile("BZIMAGE", memoryStream(patternText(4096, 1))));
    ASSERT_NE(nullptr, builder.addFile("RAMDISK.GZ", memoryStream(patternText(1000, 2))));
    ASSERT_NE(nullptr, builder.addFile("BOOT/SYSLINUX/SYSLINUX.CFG", memoryStream(loaderConfig(marker))));
    std::unique_ptr<Utils::RandomAccessStream> bootSector(fileStream(m_folder / "ldlinux.bss"));
    ASSERT_TRUE(builder.setBootSector(bootSector.get()));
    const std::string image = m_folder / "boot.img";
    {
        Files::File file(image);
        ASSERT_TRUE(file.create(true));
        ASSERT_EQ(resOK, builder.write(&file));
    }
    const auto fsck = runTool("fsck.fat -n '" + image + "'");
    EXPECT_EQ(0, fsck.exitCode) << fsck.output;
    const std::string console =
        bootUntil(m_folder.path(), "-boot c -drive file='" + image + "',format=raw,if=ide", marker);
    EXPECT_NE(std::string::npos, console.find(marker)) << console;
}

}  // namespace
