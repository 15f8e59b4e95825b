// Hive files in the registry stand-in: loaded from a regf file under HKEY_LOCAL_MACHINE, reached
// through the ordinary registry calls, written back on flush and unload. Fixture hives start as
// the regf template and are filled with hivexsh; what the registry writes is read back with
// hivexget, so both directions are checked by hivex's own tools.
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "support/CaptureLog.h"
#include "support/HivexTools.h"
#include "support/RegfTemplate.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace RegistryHiveTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;
using namespace TestSupport;

namespace {

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Closes a key at scope end or on reset.
struct Key {
    HKEY h = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { reset(); }
    void reset()
    {
        if (h)
            regCloseKey(h);
        h = nullptr;
    }
};

i32 setValue(HKEY key, const std::string& name, u32 type, const std::string& data)
{
    return regSetValueEx(key, name, type, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()));
}

class RegistryHiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hive = m_root.path() + "/SYSTEM";
        ASSERT_TRUE(writeEmptyHive(m_hive));
    }
    void TearDown() override { regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"); }

    TempRoot m_root{"registry-hive"};
    std::string m_hive;
};

TEST_F(RegistryHiveTest, KeysAndValuesOfALoadedHiveAreReachedAndWrittenBack)
{
    const std::string big(3000, 'x');
    ASSERT_TRUE(HivexScript(m_hive)
                    .addKey("\\MountedDevices")
                    .addKey("\\Select")
                    .addKey("\\Select\\Deep")
                    .setValues("\\MountedDevices", {{"\\DosDevices\\C:", 3, std::string("\x01\x02\x03\x04", 4) +
                                                                               std::string(8, '\0')},
                                                    {"Big", 3, big},
                                                    {"Gone", 4, std::string("\x05\0\0\0", 4)}})
                    .commit());
    ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_hive), ERROR_SUCCESS);

    Key root;
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "temp_hive", 0, KEY_READ, &root.h), ERROR_SUCCESS);
    char name[64];
    u32 nameLength = sizeof name;
    ASSERT_EQ(regEnumKeyEx(root.h, 0, name, &nameLength), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, nameLength), "MountedDevices");
    nameLength = sizeof name;
    ASSERT_EQ(regEnumKeyEx(root.h, 1, name, &nameLength), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, nameLength), "Select");
    nameLength = sizeof name;
    EXPECT_EQ(regEnumKeyEx(root.h, 2, name, &nameLength), ERROR_NO_MORE_ITEMS);

    // A path from HKEY_LOCAL_MACHINE goes on inside the hive, names compare without case.
    Key md;
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_HIVE\\mounteddevices", 0, KEY_ALL_ACCESS, &md.h), ERROR_SUCCESS);

    // Enumeration with sizes: a buffer too small answers ERROR_MORE_DATA and the length.
    u32 type = 0;
    u32 dataLength = 4;
    u8 small[4];
    nameLength = sizeof name;
    EXPECT_EQ(regEnumValue(md.h, 1, name, &nameLength, &type, small, &dataLength), ERROR_MORE_DATA);
    EXPECT_EQ(dataLength, big.size());
    std::string data(dataLength, '\0');
    nameLength = sizeof name;
    ASSERT_EQ(regEnumValue(md.h, 1, name, &nameLength, &type, reinterpret_cast<u8*>(data.data()), &dataLength),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, nameLength), "Big");
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, big);
    nameLength = 3;
    EXPECT_EQ(regEnumValue(md.h, 0, name, &nameLength, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    dataLength = 0;
    ASSERT_EQ(regQueryValueEx(md.h, "\\DOSDEVICES\\C:", &type, nullptr, &dataLength), ERROR_SUCCESS);
    EXPECT_EQ(dataLength, 12u);
    EXPECT_EQ(regQueryValueEx(md.h, "missing", &type, nullptr, &dataLength), ERROR_FILE_NOT_FOUND);

    // Changes: a new value, a replaced one, a deleted one, a new key, a deleted key.
    const std::string gpt = std::string("DMIO:ID:") + std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe", 8) +
                            std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    ASSERT_EQ(setValue(md.h, "\\DosDevices\\D:", REG_BINARY, gpt), ERROR_SUCCESS);
    ASSERT_EQ(setValue(md.h, "\\DosDevices\\C:", REG_BINARY, std::string(12, '\x7f')), ERROR_SUCCESS);
    ASSERT_EQ(regDeleteValue(md.h, "gone"), ERROR_SUCCESS);
    EXPECT_EQ(regDeleteValue(md.h, "gone"), ERROR_FILE_NOT_FOUND);
    Key created;
    u32 disposition = 0;
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "TEMP_HIVE\\Control\\Made", 0, KEY_ALL_ACCESS, &created.h,
                             &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, u32(REG_CREATED_NEW_KEY));
    EXPECT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE\\Select"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE\\Select\\Deep"), ERROR_SUCCESS);
    EXPECT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"), ERROR_ACCESS_DENIED);  // the hive's root

    // Nothing reaches the file before a flush.
    std::string read;
    EXPECT_FALSE(hivexGet(m_hive, "\\MountedDevices", "\\DosDevices\\D:", read));
    ASSERT_EQ(regFlushKey(md.h), ERROR_SUCCESS);
    ASSERT_TRUE(hivexGet(m_hive, "\\MountedDevices", "\\DosDevices\\D:", read));
    EXPECT_EQ(read, gpt);

    root.reset();
    md.reset();
    EXPECT_EQ(regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"), ERROR_ACCESS_DENIED);  // created is still open
    created.reset();
    ASSERT_EQ(regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"), ERROR_SUCCESS);

    const auto values = hivexshValues(m_hive, "\\MountedDevices");
    EXPECT_EQ(values.size(), 3u);
    EXPECT_EQ(values.at("\\DosDevices\\C:").data, std::string(12, '\x7f'));
    EXPECT_EQ(values.at("\\DosDevices\\D:").data, gpt);
    EXPECT_EQ(values.count("Gone"), 0u);
    EXPECT_EQ(runTool("hivexget " + shellQuoted(m_hive) + " '\\Control\\Made'", ToolErrors::Apart).exitCode, 0);
    EXPECT_NE(runTool("hivexget " + shellQuoted(m_hive) + " '\\Select\\Deep'").exitCode, 0);
    // After the unload the name leads nowhere.
    Key after;
    EXPECT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_HIVE", 0, KEY_READ, &after.h), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryHiveTest, UnloadWithoutChangesLeavesTheFileAlone)
{
    const std::string before = fileBytes(m_hive);
    ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_hive), ERROR_SUCCESS);
    ASSERT_EQ(regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"), ERROR_SUCCESS);
    EXPECT_EQ(fileBytes(m_hive), before);
}

TEST_F(RegistryHiveTest, LoadAndUnloadRefuseWhatTheyCannotDo)
{
    const std::string notHive = m_root.path() + "/not-a-hive";
    std::ofstream(notHive) << std::string(8192, 'x');
    Key taken;
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "TAKEN", 0, KEY_ALL_ACCESS, &taken.h, nullptr), ERROR_SUCCESS);

    struct Case {
        const char* what;
        HKEY root;
        std::string name;
        std::string file;
        i32 expected;
    } cases[] = {
        {"missing file", HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_root.path() + "/missing", ERROR_FILE_NOT_FOUND},
        {"not a hive", HKEY_LOCAL_MACHINE, "TEMP_HIVE", notHive, ERROR_BADDB},
        {"a folder", HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_root.path(), ERROR_DIRECTORY},
        {"two names", HKEY_LOCAL_MACHINE, "TEMP\\HIVE", m_hive, ERROR_INVALID_PARAMETER},
        {"empty name", HKEY_LOCAL_MACHINE, "", m_hive, ERROR_INVALID_PARAMETER},
        {"other root", HKEY_CURRENT_USER, "TEMP_HIVE", m_hive, ERROR_INVALID_PARAMETER},
        {"name of a key", HKEY_LOCAL_MACHINE, "taken", m_hive, ERROR_ALREADY_EXISTS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(regLoadKey(c.root, c.name, c.file), c.expected) << c.what;

    EXPECT_EQ(regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_hive), ERROR_SUCCESS);
    EXPECT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "temp_hive", m_hive), ERROR_ALREADY_EXISTS);
    // Transactions do not reach into hives.
    RegistryTransaction transaction(HKEY_LOCAL_MACHINE);
    Key inTransaction;
    EXPECT_EQ(regOpenKeyTransacted(HKEY_LOCAL_MACHINE, "TEMP_HIVE", 0, KEY_READ, &inTransaction.h, transaction),
              ERROR_INVALID_PARAMETER);
}

// The file must stay byte for byte as it was when the write fails: a file-size limit below the
// hive's size makes every write of it fail, in the process only.
TEST_F(RegistryHiveTest, FailedWriteLeavesTheHiveFileUnchangedAndKeepsTheChanges)
{
    ASSERT_TRUE(HivexScript(m_hive).addKey("\\MountedDevices").commit());
    const std::string before = fileBytes(m_hive);
    ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_hive), ERROR_SUCCESS);
    {
        Key md;
        ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "TEMP_HIVE\\MountedDevices", 0, KEY_ALL_ACCESS, &md.h),
                  ERROR_SUCCESS);
        ASSERT_EQ(setValue(md.h, "\\DosDevices\\E:", REG_BINARY, std::string(12, '\x42')), ERROR_SUCCESS);

        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const i32 flushed = regFlushKey(md.h);
        md.reset();
        const i32 unloaded = regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE");
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_NE(flushed, ERROR_SUCCESS);
        EXPECT_NE(unloaded, ERROR_SUCCESS);
        EXPECT_EQ(fileBytes(m_hive), before);
    }
    // Still loaded, with the change: the next unload writes it.
    ASSERT_EQ(regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"), ERROR_SUCCESS);
    std::string read;
    ASSERT_TRUE(hivexGet(m_hive, "\\MountedDevices", "\\DosDevices\\E:", read));
    EXPECT_EQ(read, std::string(12, '\x42'));
}

TEST_F(RegistryHiveTest, HiveWithDifferingSequenceNumbersLoadsWithAWarningNamingIt)
{
    std::vector<unsigned char> bytes = emptyHiveBytes();
    bytes[8] = 7;  // secondary sequence number: the last write did not complete
    fixHiveChecksum(bytes);
    {
        std::ofstream out(m_hive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    CaptureLog log;
    ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_hive), ERROR_SUCCESS);
    EXPECT_TRUE(log.contains(Log::llWarning, "Hive " + m_hive + " was not written completely"));

    // A clean hive loads without one.
    ASSERT_EQ(regUnLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE"), ERROR_SUCCESS);
    ASSERT_TRUE(writeEmptyHive(m_hive));
    log.clear();
    ASSERT_EQ(regLoadKey(HKEY_LOCAL_MACHINE, "TEMP_HIVE", m_hive), ERROR_SUCCESS);
    EXPECT_FALSE(log.contains("was not written completely"));
}

}  // namespace

}  // namespace RegistryHiveTestUnit
