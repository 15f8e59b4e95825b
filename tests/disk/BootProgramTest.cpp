// The built-in MBR boot program: its message table, and real boots in an emulated PC (qemu's
// BIOS, serial console on a pipe) of planned MBR images. The active partition holds a test boot
// record that reports the boot drive and the partition entry it was handed on COM1; the
// failures show their message on the BIOS console.

#include "disk/engine/MBRPartitionTable.h"
#include "disk/PlannerImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace BootProgramTestUnit {  // the unit's own names: test binaries are unity builds


using Clone::MBRPartitionTable;
using namespace TestSupport;

namespace {

constexpr u64 MiB = 1ull << 20;

const char* const kMessages[] = {"Invalid partition table", "Error loading operating system",
                                 "Missing operating system"};

std::vector<u8> readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes 437-439 hold each message's offset in the sector less 256; the program prints through
// them, so each must lead to its NUL-terminated text inside the 440 bytes.
TEST(BootProgram, MessageTableLeadsToTheMessages)
{
    const auto& program = MBRPartitionTable::bootProgram();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kMessages[i]);
        const std::size_t offset = program[437 + i] + 256u;
        const std::string text(kMessages[i]);
        ASSERT_LE(offset + text.size() + 1, 437u);
        EXPECT_EQ(std::string(program.begin() + offset, program.begin() + offset + text.size()), text);
        EXPECT_EQ(program[offset + text.size()], 0);
    }
}

// The BIOS console repaints the screen with terminal sequences, which may fall between the
// characters of a message; the text without them.
std::string consoleText(const std::string& output)
{
    static const std::regex sequence("\x1b(\\[[0-9;?]*[A-Za-z]|c)");
    return std::regex_replace(output, sequence, "");
}

// What an emulated boot printed on its serial console (without terminal sequences) and how the
// emulator ended.
struct Boot {
    std::string output;
    bool exited = false;
    int exitCode = -1;
};

// Boots the image with qemu and collects the serial console until `awaited` appears (then the
// emulator is stopped), the emulator exits (an empty `awaited`), or 20 seconds pass.
Boot bootImage(const std::string& image, const std::string& awaited)
{
    Boot boot;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return boot;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string drive = "file=" + image + ",format=raw,if=ide";
    std::vector<std::string> args = {"qemu-system-x86_64", "-nographic", "-no-reboot", "-machine", "accel=kvm:tcg",
                                     "-m", "16", "-net", "none", "-monitor", "none", "-serial", "stdio", "-drive",
                                     drive, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start qemu: " << spawned;
        return boot;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!ended && (awaited.empty() || consoleText(boot.output).find(awaited) == std::string::npos)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0)
            boot.output.append(buffer, static_cast<std::size_t>(n));
        else
            ended = true;
    }
    close(out[0]);
    boot.output = consoleText(boot.output);
    // An emulator that closed its output is exiting: wait for it within the same deadline.
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    while (ended && reaped == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
        reaped = waitpid(pid, &status, WNOHANG);
    }
    if (reaped == pid) {
        boot.exited = WIFEXITED(status);
        boot.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return boot;
}

struct BootCase {
    const char* name;
    bool bootable;
    // The boot program from the tests' own build instead of the built-in one.
    const char* program;
    // The active entry's first block, 0 for the planned one.
    u32 firstLBA;
    bool bootRecord;
    // What the console must show; empty: the test boot record's report.
    const char* message;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

void patchLE32(std::array<u8, 512>& sector, std::size_t at, u32 value)
{
    for (std::size_t i = 0; i < 4; ++i)
        sector[at + i] = static_cast<u8>(value >> (8 * i));
}

class BootProgramBoots : public ::testing::TestWithParam<BootCase> {
protected:
    void SetUp() override
    {
        if (!haveTools({"qemu-system-x86_64"}))
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)";
    }
    TempFolder folder;
};

// The planned MBR of a 16 MiB disk with one partition at 1 MiB, booted.
TEST_P(BootProgramBoots, Boot)
{
    const BootCase& c = GetParam();
    PlannerImage image(folder, "boot.img", 16 * MiB, 512);
    auto analysed = image.analyse();
    MBRPartitionTable planner;
    ASSERT_EQ(planner.initEmpty(analysed->disk()), Clone::OK);
    // The emulator locks the image; the analysis holds it open.
    analysed.reset();
    planner.addNewPartition(0, 0x07, c.bootable, 8 * MiB);
    ASSERT_EQ(planner.plan(false), Clone::OK);
    image.write(planner.tableBlocks(planner.diskSignature(), 512));

    auto mbr = planner.mbrImage(planner.diskSignature(), 512);
    if (c.program) {
        const std::vector<u8> program = readFile(c.program);
        ASSERT_EQ(program.size(), MBRPartitionTable::kBootProgramSize) << c.program;
        std::copy(program.begin(), program.end(), mbr.begin());
    }
    if (c.firstLBA)
        patchLE32(mbr, 446 + 8, c.firstLBA);
    image.write(0, mbr.data(), mbr.size());
    if (c.bootRecord)
        image.write(MiB, readFile(VELDRIN_TEST_BOOT_RECORD));

    const Boot boot = bootImage(image.path(), c.message ? c.message : "");
    if (boot.output.find("No accelerator found") != std::string::npos)
        GTEST_SKIP() << "qemu has neither KVM nor its own emulation here: " << boot.output;
    if (c.message) {
        EXPECT_NE(boot.output.find(c.message), std::string::npos) << boot.output;
    } else {
        // The boot record was handed drive 0x80 and DS:SI at the first entry of the relocated
        // table, whose LBA is the partition's; it ends the emulator with status 0x21.
        EXPECT_NE(boot.output.find("VELDRIN-TEST-BOOT-RECORD drive=80 entry=07BE lba=00000800"), std::string::npos)
            << boot.output;
        EXPECT_TRUE(boot.exited);
        EXPECT_EQ(boot.exitCode, 0x21);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planned, BootProgramBoots,
    ::testing::Values(BootCase{"ExtendedRead", true, nullptr, 0, true, nullptr},
                      BootCase{"CHSRead", true, VELDRIN_CHS_BOOT_PROGRAM, 0, true, nullptr},
                      BootCase{"NoActiveEntry", false, nullptr, 0, true, kMessages[0]},
                      BootCase{"UnreadablePartition", true, nullptr, 0x7FFFFF00u, false, kMessages[1]},
                      BootCase{"NoBootSignature", true, nullptr, 0, false, kMessages[2]}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace BootProgramTestUnit
