/*
 * Drives the registry API through handles from regCreateKeyEx, regOpenKeyEx and
 * regOpenKeyTransacted, and checks what a caller can see: values of every type round-trip byte for
 * byte through the root's file, key and value names ignore case, failures come back as error
 * codes, a transaction stays hidden until it commits, a save that fails keeps the previous file,
 * and two processes lose no updates. The fixture gives each test a fresh root, Key closes handles
 * when it leaves scope, and the helpers wrap the two-step query and index enumeration. inChild and
 * failFileWritesAbove run risky steps in a forked child, so the file-size limit never reaches the
 * test process.
 */
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace RegistryTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

// Each test has its own VELDRIN_ROOT, so tests running in parallel never share a registry.
class RegistryTest : public ::testing::Test {
protected:
    // As a fixture member it is built before the test body and destroyed after it, so every Key
    // declared in a body has closed its handle by then.
    TestSupport::TempRoot m_root{"registry-test"};
};

// Closes a key at scope end.
struct Key {
    HKEY h = nullptr;
    ~Key()
    {
        // A failed open leaves h null, as the missing-key test checks, so there is nothing to
        // close.
        if (h)
            regCloseKey(h);
    }
};

// The size is passed as is, so a REG_SZ value only has a terminating NUL if the data carries one;
// the "Unterminated" case relies on this.
i32 setValue(HKEY key, const std::string& name, u32 type, const std::string& data)
{
    return regSetValueEx(key, name, type, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()));
}

// First asks for the length and type only, then reads into a buffer of that size. A missing value
// gives "<missing>", and a zero-length value gives an empty string.
std::string queryValue(HKEY key, const std::string& name, u32* type = nullptr)
{
    u32 length = 0;
    if (regQueryValueEx(key, name, type, nullptr, &length) != ERROR_SUCCESS)
        return "<missing>";
    std::string data(length, '\0');
    // The type is passed as null because the first call has already filled it.
    EXPECT_EQ(regQueryValueEx(key, name, nullptr, reinterpret_cast<u8*>(data.data()), &length), ERROR_SUCCESS);
    return data;
}

// Walks indices from 0 until a call fails. Any failure code other than ERROR_NO_MORE_ITEMS fails
// the test, so a name too long for the buffer is caught.
std::vector<std::string> subkeyNames(HKEY key)
{
    std::vector<std::string> names;
    char name[256];
    for (u32 i = 0;; ++i) {
        // Reset on every round, because the call overwrites it with the name's length without the
        // terminator.
        u32 length = sizeof name;
        i32 rc = regEnumKeyEx(key, i, name, &length);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

std::vector<std::string> valueNames(HKEY key)
{
    std::vector<std::string> names;
    char name[256];
    for (u32 i = 0;; ++i) {
        u32 length = sizeof name;
        // Null type and data pointers ask for the name only.
        i32 rc = regEnumValue(key, i, name, &length, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

// Runs body in a child process and answers its exit status.
int inChild(const std::function<int()>& body)
{
    // The child leaves with _exit, which skips the exit handlers it inherited from the test
    // process. Only the low 8 bits of body's result survive.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal answers 100, which no body here returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Limits the size of any file this process writes, so the next registry save fails midway as on
// a full disk.
void failFileWritesAbove(rlim_t bytes)
{
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process, so the registry can report the failure.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace

TEST_F(RegistryTest, CreateOpenAndTypedValuesSurviveTheFile)
{
    Key key;
    u32 disposition = 0;
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Veldrin\\Test", 0, KEY_ALL_ACCESS, &key.h, &disposition),
              ERROR_SUCCESS);
    // The root is fresh, so the whole path is new.
    EXPECT_EQ(disposition, u32(REG_CREATED_NEW_KEY));

    // 15 bytes: "one", NUL, "two words", then the NUL that ends that string and the NUL that ends
    // the list.
    const std::string multi("one\0two words\0\0", 15);
    const struct {
        const char* name;
        u32 type;
        std::string data;
    } cases[] = {
        {"Text", REG_SZ, std::string("  spaced <&\"'> text ä\0", 23)},
        {"Path", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9)},
        {"Dword", REG_DWORD, std::string("\x07\x00\x00\x80", 4)},
        {"Qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\xff", 8)},
        {"Binary", REG_BINARY, std::string("\x00\x01\xfe", 3)},
        {"List", REG_MULTI_SZ, multi},
        {"LineBreak", REG_SZ, std::string("a\nb\0", 4)},
        {"Unterminated", REG_SZ, std::string("abc", 3)},
        {"ShortDword", REG_DWORD, std::string("\x01", 1)},
        {"Empty", REG_BINARY, std::string()},
        {"Odd", 0x1234, std::string("xyz", 3)},
    };
    for (const auto& c : cases)
        ASSERT_EQ(setValue(key.h, c.name, c.type, c.data), ERROR_SUCCESS) << c.name;

    // Every call reads the file again, so this is a round trip through it.
    Key reopened;
    // The path uses different case from the one created, so this also checks that key lookup
    // ignores case.
    ASSERT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, "software\\VELDRIN\\test", 0, KEY_READ, &reopened.h), ERROR_SUCCESS);
    for (const auto& c : cases) {
        u32 type = 0;
        EXPECT_EQ(queryValue(reopened.h, c.name, &type), c.data) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    EXPECT_EQ(queryValue(reopened.h, "TEXT"), cases[0].data) << "value names ignore case";

    std::string file;
    ASSERT_TRUE(readWholeFile(registryFilePath(HKEY_CURRENT_USER), file));
    EXPECT_NE(file.find("<Key Name=\"Veldrin\""), std::string::npos) << file;
    // The DWORD bytes 07 00 00 80, read little-endian, are 0x80000007 = 2147483655. This checks
    // that the number is written unsigned.
    EXPECT_NE(file.find("Number=\"2147483655\""), std::string::npos) << file;
    EXPECT_NE(file.find("two words"), std::string::npos) << file;
    // Nothing in this test wrote HKEY_LOCAL_MACHINE, so its file must not exist.
    EXPECT_FALSE(readWholeFile(registryFilePath(HKEY_LOCAL_MACHINE), file)) << "roots are separate files";
}

TEST_F(RegistryTest, MissingKeysAndValuesAndBadArguments)
{
    Key key;
    EXPECT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &key.h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.h, nullptr);
    // Opened with KEY_READ only, so the write and delete below must be refused.
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &key.h, nullptr), ERROR_SUCCESS);
    u32 length = 0;
    EXPECT_EQ(regQueryValueEx(key.h, "None", nullptr, nullptr, &length), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(setValue(key.h, "X", REG_DWORD, "1234"), ERROR_ACCESS_DENIED) << "a read handle cannot write";
    EXPECT_EQ(regDeleteValue(key.h, "X"), ERROR_ACCESS_DENIED);

    Key created;
    u32 disposition = 0;
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\a", 0, KEY_ALL_ACCESS, &created.h, &disposition),
              ERROR_SUCCESS);
    // "Software\\a" matches "SOFTWARE\\A", created just above.
    EXPECT_EQ(disposition, u32(REG_OPENED_EXISTING_KEY)) << "key names ignore case";
    EXPECT_EQ(regDeleteValue(created.h, "X"), ERROR_FILE_NOT_FOUND);
    Key tooLong;
    // One character over kMaxKeyNameLength.
    EXPECT_EQ(regCreateKeyEx(created.h, std::string(kMaxKeyNameLength + 1, 'k'), 0, KEY_ALL_ACCESS, &tooLong.h, nullptr),
              ERROR_INVALID_PARAMETER);

    // The address of a local variable was never handed out by the API, so query and close must
    // both answer ERROR_INVALID_HANDLE.
    HKEY bogus = reinterpret_cast<HKEY>(&length);
    EXPECT_EQ(regQueryValueEx(bogus, "X", nullptr, nullptr, &length), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regCloseKey(bogus), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, EnumerationOrderAndBufferSizes)
{
    Key key;
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Enum", 0, KEY_ALL_ACCESS, &key.h, nullptr), ERROR_SUCCESS);
    for (const char* name : {"beta", "Alpha", "gamma", "_under", "Zeta"}) {
        Key sub;
        ASSERT_EQ(regCreateKeyEx(key.h, name, 0, KEY_ALL_ACCESS, &sub.h, nullptr), ERROR_SUCCESS);
    }
    for (const char* name : {"z", "a", "M"})
        ASSERT_EQ(setValue(key.h, name, REG_SZ, std::string("value\0", 6)), ERROR_SUCCESS);

    // Subkeys in case-insensitive order ('_' sorts after the letters once they are upper case);
    // values in the order they were created.
    EXPECT_EQ(subkeyNames(key.h), (std::vector<std::string>{"Alpha", "beta", "gamma", "Zeta", "_under"}));
    EXPECT_EQ(valueNames(key.h), (std::vector<std::string>{"z", "a", "M"}));

    char name[6];
    u32 length = 5;  // "Alpha" needs 6 with its terminating zero
    EXPECT_EQ(regEnumKeyEx(key.h, 0, name, &length), ERROR_MORE_DATA);
    length = 6;
    EXPECT_EQ(regEnumKeyEx(key.h, 0, name, &length), ERROR_SUCCESS);
    // On success the length is given without the terminator.
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(name, "Alpha");

    u8 data[4];
    u32 dataLength = sizeof data;
    u32 type = 0;
    // The value "value\0" needs 6 bytes and the buffer has 4, so the call answers ERROR_MORE_DATA
    // together with the length it needs.
    EXPECT_EQ(regQueryValueEx(key.h, "a", &type, data, &dataLength), ERROR_MORE_DATA);
    EXPECT_EQ(dataLength, 6u) << "the length needed is answered";
    dataLength = 0;
    // Null data with a zero length asks only for the size and type.
    EXPECT_EQ(regQueryValueEx(key.h, "a", &type, nullptr, &dataLength), ERROR_SUCCESS);
    EXPECT_EQ(dataLength, 6u);
    EXPECT_EQ(type, u32(REG_SZ));
    length = sizeof name;
    dataLength = sizeof data;
    // Index 1 is "a", because values keep their creation order z, a, M. The name fits, but its 6
    // data bytes do not fit in 4.
    EXPECT_EQ(regEnumValue(key.h, 1, name, &length, &type, data, &dataLength), ERROR_MORE_DATA);
    // There are three values, so index 3 is past the end.
    EXPECT_EQ(regEnumValue(key.h, 3, name, &length, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeletingKeysAndValues)
{
    Key key, child, grandchild;
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Del", 0, KEY_ALL_ACCESS, &key.h, nullptr), ERROR_SUCCESS);
    // A two-level path creates both Child and Grand in one call.
    ASSERT_EQ(regCreateKeyEx(key.h, "Child\\Grand", 0, KEY_ALL_ACCESS, &grandchild.h, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(regOpenKeyEx(key.h, "child", 0, KEY_ALL_ACCESS, &child.h), ERROR_SUCCESS);
    ASSERT_EQ(setValue(child.h, "V", REG_DWORD, "abcd"), ERROR_SUCCESS);

    EXPECT_EQ(regDeleteKey(key.h, "Child"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
    EXPECT_EQ(regDeleteKey(key.h, "Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regDeleteKey(key.h, "CHILD\\grand"), ERROR_SUCCESS);
    // A handle to a deleted key answers ERROR_KEY_DELETED instead of writing.
    EXPECT_EQ(setValue(grandchild.h, "V", REG_DWORD, "abcd"), ERROR_KEY_DELETED);
    EXPECT_EQ(regDeleteValue(child.h, "v"), ERROR_SUCCESS);
    EXPECT_EQ(queryValue(child.h, "V"), "<missing>");
    // With Grand gone, Child has no subkeys left, so it can be deleted even though a handle to it
    // is still open.
    EXPECT_EQ(regDeleteKey(key.h, "Child"), ERROR_SUCCESS);
    EXPECT_TRUE(subkeyNames(key.h).empty());
}

TEST_F(RegistryTest, TransactionIsInvisibleUntilCommittedAndDiscardedWithout)
{
    Key plain;
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx", 0, KEY_ALL_ACCESS, &plain.h, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(setValue(plain.h, "Kept", REG_SZ, std::string("old\0", 4)), ERROR_SUCCESS);
    {
        RegistryTransaction transaction(HKEY_LOCAL_MACHINE);
        ASSERT_EQ(transaction.status(), ERROR_SUCCESS);
        Key key;
        ASSERT_EQ(regOpenKeyTransacted(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx", 0, KEY_ALL_ACCESS, &key.h, transaction),
                  ERROR_SUCCESS);
        ASSERT_EQ(setValue(key.h, "Kept", REG_SZ, std::string("new\0", 4)), ERROR_SUCCESS);
        EXPECT_EQ(queryValue(key.h, "Kept"), std::string("new\0", 4));
        EXPECT_EQ(queryValue(plain.h, "Kept"), std::string("old\0", 4)) << "others see the old state";
    }
    EXPECT_EQ(queryValue(plain.h, "Kept"), std::string("old\0", 4)) << "no commit, no change";
    {
        RegistryTransaction transaction(HKEY_LOCAL_MACHINE);
        Key key, sub;
        ASSERT_EQ(regOpenKeyTransacted(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx", 0, KEY_ALL_ACCESS, &key.h, transaction),
                  ERROR_SUCCESS);
        // A key created under a transacted handle joins the same transaction. It shows in plain.h
        // only after the commit.
        ASSERT_EQ(regCreateKeyEx(key.h, "Sub", 0, KEY_ALL_ACCESS, &sub.h, nullptr), ERROR_SUCCESS)
            << "keys below a transacted key belong to the transaction";
        ASSERT_EQ(setValue(key.h, "Kept", REG_SZ, std::string("new\0", 4)), ERROR_SUCCESS);
        EXPECT_EQ(transaction.commit(), ERROR_SUCCESS);
        // Once committed, a handle opened in the transaction is no longer valid.
        EXPECT_EQ(setValue(key.h, "Late", REG_SZ, std::string("x\0", 2)), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(queryValue(plain.h, "Kept"), std::string("new\0", 4));
    EXPECT_EQ(subkeyNames(plain.h), std::vector<std::string>{"Sub"});
}

TEST_F(RegistryTest, SaveFailingMidwayLeavesThePreviousFile)
{
    Key key;
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Safe", 0, KEY_ALL_ACCESS, &key.h, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key.h, "Schedule", REG_SZ, std::string("weekly\0", 7)), ERROR_SUCCESS);
    std::string before;
    ASSERT_TRUE(readWholeFile(registryFilePath(HKEY_CURRENT_USER), before));

    int status = inChild([&] {
        // Half the current file size is too small for a file that gains 4096 more bytes. Exit code
        // 1 means the open failed, 2 means the save claimed success, and 0 means it reported its
        // failure.
        failFileWritesAbove(before.size() / 2);
        Key child;
        if (regOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Safe", 0, KEY_ALL_ACCESS, &child.h) != ERROR_SUCCESS)
            return 1;
        return setValue(child.h, "Big", REG_BINARY, std::string(4096, 'x')) == ERROR_SUCCESS ? 2 : 0;
    });
    EXPECT_EQ(status, 0) << "the save must report its failure";

    std::string after;
    ASSERT_TRUE(readWholeFile(registryFilePath(HKEY_CURRENT_USER), after));
    // Byte for byte the same: the failed save did not touch the real file.
    EXPECT_EQ(after, before);
    EXPECT_EQ(queryValue(key.h, "Schedule"), std::string("weekly\0", 7));
    const std::filesystem::path file = registryFilePath(HKEY_CURRENT_USER);
    // Only the file and its lock may remain; a failed save must not leave its temporary file
    // behind.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_TRUE(entry.path() == file || entry.path().string() == file.string() + ".lock")
            << "temporary left: " << entry.path();
}

TEST_F(RegistryTest, TwoProcessesLoseNoUpdates)
{
    Key key;
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &key.h, nullptr), ERROR_SUCCESS);
    constexpr int kRounds = 40;
    // The inner lambda captures prefix by value, because it runs in a forked child after worker
    // returns.
    auto worker = [&](const std::string& prefix) {
        return [prefix] {
            for (int i = 0; i < kRounds; ++i) {
                Key k;
                if (regOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &k.h) != ERROR_SUCCESS)
                    return 1;
                if (setValue(k.h, prefix + std::to_string(i), REG_DWORD, "\x01\x00\x00\x00") != ERROR_SUCCESS)
                    return 2;
                // A read-modify-write of one counter, made whole by a transaction.
                RegistryTransaction transaction(HKEY_LOCAL_MACHINE);
                Key t;
                if (regOpenKeyTransacted(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &t.h,
                                         transaction) != ERROR_SUCCESS)
                    return 3;
                u32 counter = 0, length = sizeof counter;
                // The result is not checked; counter is zeroed first, so a round that finds no
                // Counter stores 1.
                regQueryValueEx(t.h, "Counter", nullptr, reinterpret_cast<u8*>(&counter), &length);
                ++counter;
                if (regSetValueEx(t.h, "Counter", REG_DWORD, reinterpret_cast<u8*>(&counter), sizeof counter) !=
                        ERROR_SUCCESS ||
                    transaction.commit() != ERROR_SUCCESS)
                    return 4;
            }
            return 0;
        };
    };
    // The first worker runs in a child forked directly and the second through inChild. Both run at
    // the same time while the parent waits on the second, then the first.
    pid_t first = fork();
    if (first == 0)
        _exit(worker("a")());
    int secondStatus = inChild(worker("b"));
    int firstStatus = 0;
    waitpid(first, &firstStatus, 0);
    ASSERT_TRUE(WIFEXITED(firstStatus));
    EXPECT_EQ(WEXITSTATUS(firstStatus), 0);
    EXPECT_EQ(secondStatus, 0);

    // 40 values named a0..a39, 40 named b0..b39, plus Counter: 81.
    EXPECT_EQ(valueNames(key.h).size(), size_t(2 * kRounds + 1));
    u32 counter = 0, length = sizeof counter;
    ASSERT_EQ(regQueryValueEx(key.h, "Counter", nullptr, reinterpret_cast<u8*>(&counter), &length), ERROR_SUCCESS);
    // 80 transacted increments in all; any lost update would leave a smaller count.
    EXPECT_EQ(counter, u32(2 * kRounds));
}

TEST_F(RegistryTest, DamagedFileIsReportedAndNotOverwritten)
{
    std::string path = registryFilePath(HKEY_LOCAL_MACHINE);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The XML has tags that are never closed, so the file cannot be parsed.
    ASSERT_TRUE(writeFileAtomically(path, "<Registry><Key Name=\"A\">"));
    Key key;
    EXPECT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key.h), ERROR_BADDB);
    // Create also refuses a damaged file, and the check below confirms it did not replace the file
    // with a fresh registry.
    EXPECT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "B", 0, KEY_ALL_ACCESS, &key.h, nullptr), ERROR_BADDB);
    std::string content;
    ASSERT_TRUE(readWholeFile(path, content));
    EXPECT_EQ(content, "<Registry><Key Name=\"A\">");
}

}  // namespace RegistryTestUnit
