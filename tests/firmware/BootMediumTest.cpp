// The media boot: an ISO with Debian's ISOLINUX and a FAT16 image with Debian's SYSLINUX loader
// files start under QEMU (software emulation) far enough to read their configuration and name,
// on the serial console, the kernel it asks for. SYSLINUX 6 also needs its core module LDLINUX.C32 beside
// the loader, so the tests add it to both media.
#include "firmware/CDROMBuilder.h"
#include "firmware/FATBuilder.h"

#include "firmware/MediumResources.h"
#include "firmware/ToolRun.h"
#include "runtime/File.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace BootMediumTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::memoryStream;
using TestSupport::patternText;
using TestSupport::readWholeFile;
using TestSupport::runTool;
using TestSupport::bootUntil;
using TestSupport::kIsolinuxBin;
using TestSupport::kLdlinuxC32;
using TestSupport::loaderConfig;

namespace {

Utils::RandomAccessStream* fileStream(const std::string& path)
{
    return memoryStream(readWholeFile(path));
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
    // The loader file and boot sector come from Debian's installer, run on a scratch volume.
    const std::string marker = "VELDRIN-FAT-BOOT-MARKER";
    ASSERT_EQ("", TestSupport::makeMediumResources(m_folder.path(), marker));
    const std::string loader = readWholeFile(m_folder / "res/ldlinux.sys");
    Disk::FATBuilder builder;
    ASSERT_NE(nullptr, builder.setBootLoader("LDLINUX.SYS", memoryStream(loader)));
    ASSERT_NE(nullptr, builder.addFile("LDLINUX.C32", fileStream(kLdlinuxC32)));
    ASSERT_NE(nullptr, builder.addFile("BZIMAGE", memoryStream(patternText(4096, 1))));
    ASSERT_NE(nullptr, builder.addFile("RAMDISK.GZ", memoryStream(patternText(1000, 2))));
    ASSERT_NE(nullptr, builder.addFile("BOOT/SYSLINUX/SYSLINUX.CFG", memoryStream(loaderConfig(marker))));
    std::unique_ptr<Utils::RandomAccessStream> bootSector(fileStream(m_folder / "res/ldlinux.bss"));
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

}  // namespace BootMediumTestUnit
