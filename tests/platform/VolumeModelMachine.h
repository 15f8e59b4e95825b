// Test helper for the volume model and the clone model: a machine with an MBR drive (sfdisk: an
// active NTFS primary partition and a FAT logical partition in an extended one) and a GPT
// drive (sgdisk: an EFI System partition with FAT and an NTFS basic-data partition), all
// identities fixed, and a running Windows (version 6.1, system on sda1 as C:, the BCD store on
// the EFI partition). The drives are attached as loop devices with their volumes mounted
// (needs root and loop devices), in the test's own VELDRIN_ROOT.
#pragma once

#include "support/MachineFixture.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace TestSupport {

inline bool sparseImage(const std::string& path, off_t size)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return ok;
}

class VolumeModelMachine {
public:
    static constexpr const char* kMBRDrive = "/dev/veldrin/sda";
    static constexpr const char* kGPTDrive = "/dev/veldrin/sdb";
    static constexpr const char* kEFIGuid = "aaaaaaaa-0000-4000-8000-000000000001";
    static constexpr const char* kDataGuid = "bbbbbbbb-0000-4000-8000-000000000002";

    VolumeModelMachine()
    {
        if (!Platform::LoopDevice::available()) {
            m_skip = "needs root and loop devices";
            return;
        }
        m_machine = std::make_unique<MachineFixture>(
            "<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"96M\" table=\"mbr\">\n"
            "  <partition fs=\"ntfs\" label=\"SYSTEM\"/>\n"
            "  <partition kind=\"extended\"/>\n"
            "  <partition kind=\"logical\" fs=\"vfat\" label=\"LOGICAL\"/>\n"
            "</drive>\n"
            "<drive path=\"/dev/veldrin/sdb\" image=\"sdb.img\" size=\"64M\" table=\"gpt\">\n"
            "  <partition fs=\"vfat\" label=\"EFI\"/>\n"
            "  <partition fs=\"ntfs\" label=\"DATA\"/>\n"
            "</drive>\n"
            "<windows version=\"6.1\" system-drive=\"/dev/veldrin/sda\" system-partition=\"1\"\n"
            "         system-directory=\"\\Windows\\System32\">\n"
            "  <letter letter=\"C\" drive=\"/dev/veldrin/sda\" partition=\"1\"/>\n"
            "  <letter letter=\"D\" drive=\"/dev/veldrin/sdb\" partition=\"2\"/>\n"
            "  <hive key=\"\\REGISTRY\\MACHINE\\SYSTEM\" drive=\"/dev/veldrin/sda\" partition=\"1\"\n"
            "        path=\"Windows\\System32\\config\\SYSTEM\"/>\n"
            "  <hive key=\"\\REGISTRY\\MACHINE\\BCD00000000\" drive=\"/dev/veldrin/sdb\" partition=\"1\"\n"
            "        path=\"EFI\\Microsoft\\Boot\\BCD\"/>\n"
            "</windows>");
        const std::string sda = m_machine->path("sda.img");
        const std::string sdb = m_machine->path("sdb.img");
        bool made = sparseImage(sda, 96 << 20) && sparseImage(sdb, 64 << 20) &&
                    runToolWithInput("sfdisk -q " + sda, "label: dos\nlabel-id: 0x1234abcd\n,40M,7,*\n,,5\n,16M,c\n")
                        .succeeded() &&
                    runTool("sgdisk -o -U 11111111-2222-3333-4444-555555555555"
                            " -n 1:2048:+16M -t 1:EF00 -u 1:" + std::string(kEFIGuid) + " -c 1:EFI"
                            " -n 2:0:+32M -t 2:0700 -u 2:" + std::string(kDataGuid) + " -c 2:DATA " + sdb)
                        .succeeded();
        if (!made) {
            m_skip = "sfdisk or sgdisk could not make the images";
            return;
        }
        if (!m_machine->attach() || m_machine->mountFolders(kMBRDrive).size() != 2 ||
            m_machine->mountFolders(kGPTDrive).size() != 2)
            m_skip = "the machine's volumes could not be attached and mounted";
    }

    VolumeModelMachine(const VolumeModelMachine&) = delete;
    VolumeModelMachine& operator=(const VolumeModelMachine&) = delete;

    // Why the machine cannot be used; empty when it can.
    const std::string& skipReason() const { return m_skip; }
    std::shared_ptr<Platform::EmulatedMachine> machine() const { return m_machine->machine(); }
    std::string loop(const char* drive) const { return m_machine->loop(drive); }
    std::vector<std::string> mountFolders(const char* drive) const { return m_machine->mountFolders(drive); }

private:
    TempRoot m_root;
    std::unique_ptr<MachineFixture> m_machine;  // released when it goes, before the root
    std::string m_skip;
};

}  // namespace TestSupport
