/*
 * Tests the two settings stores: one over the Platform registry functions, whose data lives in a
 * file (registryFilePath), and one over an XML file. It parses registry paths, saves a Group tree
 * and loads it back, and checks the raw data types written and which loaded data is refused. It
 * also checks that a save that fails midway, or is cut short by a file size limit, leaves the
 * stored bytes as they were. The helpers read raw registry data through the reg* calls, and
 * sampleTree and expectSample give one tree with every value kind and the checks that it came back
 * whole.
 */
#include "framework/StoreWindowsRegistry.h"
#include "framework/StoreXMLFile.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "support/EnvironmentGuard.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace StoreTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Configuration;
using namespace Platform;

namespace {

// Each test gets its own VELDRIN_ROOT (and so its own registry) below the run's.
class Stores : public ::testing::Test {
protected:
    // Answers "<missing>" when the file cannot be read, so a comparison fails visibly instead of
    // matching an empty file.
    std::string fileContent(const std::string& path)
    {
        std::string content;
        return readWholeFile(path, content) ? content : "<missing>";
    }

    TestSupport::TempRoot m_temp{"store-test"};
    const std::string m_root = m_temp.path();
};

// Closes the held key on every return path of the helper that owns it.
struct Key {
    HKEY h = nullptr;
    ~Key()
    {
        if (h)
            regCloseKey(h);
    }
};

// An ASSERT inside a void helper ends only the helper on failure, not the calling test.
void setRaw(HKEY key, const std::string& name, u32 type, const std::string& data)
{
    ASSERT_EQ(regSetValueEx(key, name, type, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size())),
              ERROR_SUCCESS);
}

// A first query with no buffer learns the length (and the type), and a second one fills a buffer
// of that length. The marker strings tell a missing key from a missing value.
std::string rawValue(HKEY root, const std::string& keyPath, const std::string& name, u32* type = nullptr)
{
    Key key;
    if (regOpenKeyEx(root, keyPath, 0, KEY_READ, &key.h) != ERROR_SUCCESS)
        return "<no key>";
    u32 length = 0;
    if (regQueryValueEx(key.h, name, type, nullptr, &length) != ERROR_SUCCESS)
        return "<missing>";
    std::string data(length, '\0');
    regQueryValueEx(key.h, name, nullptr, reinterpret_cast<u8*>(data.data()), &length);
    return data;
}

bool keyExists(HKEY root, const std::string& path)
{
    Key key;
    return regOpenKeyEx(root, path, 0, KEY_READ, &key.h) == ERROR_SUCCESS;
}

// A tree with every kind of value, a nested group and a value that is not set.
std::unique_ptr<Group> sampleTree()
{
    auto tree = std::make_unique<Group>("", "");
    tree->getValue("DebugLog")->setInteger(1);
    tree->getValue("DebugLogFile")->setString("/home/user/debug.log");
    tree->getValue("Windows/Main/X")->setInteger(-20);
    tree->getValue("Windows/Main/Scale")->setFloat(1.25f);
    // A value that is never set; stores must leave it out, which expectSample checks.
    tree->getValue("Unset");
    // An empty group, which stores must keep.
    tree->getGroup("Empty");
    return tree;
}

void expectSample(const Group* tree)
{
    ASSERT_NE(tree, nullptr);
    Group& t = const_cast<Group&>(*tree);
    ASSERT_TRUE(t.findValue("DebugLog"));
    EXPECT_EQ(t.findValue("DebugLog")->type(), vtInteger);
    EXPECT_EQ(t.findValue("DebugLog")->asInteger(), 1);
    EXPECT_EQ(t.findValue("DebugLogFile")->asString(), "/home/user/debug.log");
    EXPECT_EQ(t.findValue("Windows/Main/X")->asInteger(), -20);
    ASSERT_TRUE(t.findValue("Windows/Main/Scale"));
    EXPECT_EQ(t.findValue("Windows/Main/Scale")->type(), vtFloat);
    EXPECT_EQ(t.findValue("Windows/Main/Scale")->asFloat(), 1.25f);
    EXPECT_FALSE(t.hasValue("Unset")) << "values that are not set are not stored";
    EXPECT_TRUE(t.hasGroup("Empty"));
}

// Runs body in a child process whose file writes fail above the given size, as on a full disk.
int inChildWithFileLimit(rlim_t bytes, const std::function<bool()>& body)
{
    // The child ignores SIGXFSZ, so a write past the limit fails with an error instead of killing
    // it. It exits 1 if body returned true and 0 otherwise, and 100 is returned when the child did
    // not exit normally. Callers expect 0: the save reported failure.
    pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, bytes};
        // Soft and hard limits are both set, so the child cannot raise the cap on file size.
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(body() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

// Root names must match case-sensitively, either abbreviated (HKCU, HKLM) or spelled out, and '/'
// and '\\' both separate, with the key given back using '\\'. A lowercase root, another root
// (HKCR) or a root without a key gives a null root and an empty key.
TEST_F(Stores, RegistryPathParsing)
{
    const struct {
        const char* path;
        HKEY root;
        const char* key;
    } cases[] = {
        {"HKCU/Software/A/B", HKEY_CURRENT_USER, "Software\\A\\B"},
        {"HKEY_CURRENT_USER\\Software\\A\\B", HKEY_CURRENT_USER, "Software\\A\\B"},
        {"HKLM\\SOFTWARE\\X/Y", HKEY_LOCAL_MACHINE, "SOFTWARE\\X\\Y"},
        {"HKEY_LOCAL_MACHINE/S", HKEY_LOCAL_MACHINE, "S"},
        {"hkcu\\Software\\A\\B", nullptr, ""},
        {"HKCR\\Software\\A\\B", nullptr, ""},
        {"HKCU", nullptr, ""},
    };
    for (const auto& c : cases) {
        StoreWindowsRegistry store(c.path);
        EXPECT_EQ(store.root(), c.root) << c.path;
        EXPECT_EQ(store.key(), c.key) << c.path;
    }
    // A store whose path did not parse refuses create, load and save.
    auto store = createRegistryStore("hkcu\\Software\\A\\B");
    EXPECT_FALSE(store->create());
    EXPECT_EQ(store->load(), nullptr);
    EXPECT_FALSE(store->save(*sampleTree()));
}

TEST_F(Stores, RegistryRoundTripAndCreate)
{
    auto store = createRegistryStore("HKCU\\SOFTWARE\\Veldrin\\Trovik");
    // load answers nullptr while the key does not exist, and create fails once the key exists.
    EXPECT_EQ(store->load(), nullptr) << "no key yet";
    EXPECT_TRUE(store->create());
    EXPECT_FALSE(store->create()) << "the key exists";
    auto empty = store->load();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->path(), "/");
    EXPECT_EQ(empty->valueCount(), 0);

    ASSERT_TRUE(store->save(*sampleTree()));
    expectSample(store->load().get());
    // Key names below the root match regardless of case, unlike the root names.
    expectSample(createRegistryStore("HKCU/software/veldrin/TROVIK")->load().get());

    u32 type = 0;
    // An integer is stored as REG_DWORD in little-endian order (1 becomes 01 00 00 00). A string
    // is stored as REG_SZ with a terminating zero byte counted in its length (20 characters give
    // 21 bytes). A float is stored as REG_BINARY holding its four bytes.
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, "SOFTWARE\\Veldrin\\Trovik", "DebugLog", &type), std::string("\1\0\0\0", 4));
    EXPECT_EQ(type, u32(REG_DWORD));
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, "SOFTWARE\\Veldrin\\Trovik", "DebugLogFile", &type),
              std::string("/home/user/debug.log\0", 21));
    EXPECT_EQ(type, u32(REG_SZ));
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, "SOFTWARE\\Veldrin\\Trovik\\Windows\\Main", "Scale", &type),
              std::string("\0\0\xa0\x3f", 4));
    EXPECT_EQ(type, u32(REG_BINARY));
}

// Keys only one or two components below the root are refused, and nothing is created;
// Software\\A\\B is accepted and its subkeys are made.
TEST_F(Stores, RegistrySaveRefusesShallowKeys)
{
    EXPECT_FALSE(createRegistryStore("HKCU\\Software\\A")->save(*sampleTree()));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, "Software\\A"));
    EXPECT_FALSE(createRegistryStore("HKCU\\Software")->save(*sampleTree()));
    EXPECT_TRUE(createRegistryStore("HKCU\\Software\\A\\B")->save(*sampleTree()));
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, "Software\\A\\B\\Windows\\Main"));
}

TEST_F(Stores, RegistryLoadReadsTypesAndRefusesOthers)
{
    // Writes raw data straight into the key, bypassing the store, to check how load maps each
    // registry type.
    Key key, g;
    ASSERT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\V\\Load", 0, KEY_ALL_ACCESS, &key.h, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(regCreateKeyEx(key.h, "G", 0, KEY_ALL_ACCESS, &g.h, nullptr), ERROR_SUCCESS);
    setRaw(key.h, "X", REG_DWORD, std::string("\7\0\0\0", 4));
    setRaw(key.h, "Name", REG_SZ, std::string("Trovik\0", 7));
    // An empty REG_SZ without a terminating zero still loads as an empty string.
    setRaw(key.h, "Empty", REG_SZ, "");
    setRaw(key.h, "A/B", REG_DWORD, std::string("\2\0\0\0", 4));
    setRaw(g.h, "F", REG_BINARY, std::string("\0\0\x20\x40", 4));
    // A REG_BINARY shorter than four bytes reads back as float 0.
    setRaw(g.h, "Short", REG_BINARY, std::string("\0\0", 2));

    auto store = createRegistryStore("HKLM\\SOFTWARE\\V\\Load");
    auto tree = store->load();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->findValue("X")->asInteger(), 7);
    EXPECT_EQ(tree->findValue("Name")->asString(), "Trovik");
    EXPECT_EQ(tree->findValue("Empty")->type(), vtString);
    EXPECT_EQ(tree->findValue("Empty")->asString(), "");
    EXPECT_EQ(tree->findValue("A/B")->asInteger(), 2) << "a value name with '/' loads as a path";
    EXPECT_EQ(tree->findValue("G/F")->asFloat(), 2.5f);
    EXPECT_EQ(tree->findValue("G/Short")->asFloat(), 0.0f);
    // Values load in sorted name order.
    EXPECT_EQ(tree->valueAt(0)->name(), "Empty");
    EXPECT_EQ(tree->valueAt(1)->name(), "Name");

    const struct {
        const char* what;
        u32 type;
        std::string data;
    } refused[] = {
        {"multi-string", REG_MULTI_SZ, std::string("a\0\0", 3)},
        {"binary over 4 bytes", REG_BINARY, std::string(5, '\1')},
        {"qword", REG_QWORD, std::string(8, '\0')},
    };
    // Bad is rewritten under one name with each type in turn; any of them makes the whole load
    // fail, not just that value.
    for (const auto& r : refused) {
        setRaw(g.h, "Bad", r.type, r.data);
        EXPECT_EQ(store->load(), nullptr) << r.what;
    }
    ASSERT_EQ(regDeleteValue(g.h, "Bad"), ERROR_SUCCESS);
    // With the refused value gone, a 512-character value name alone makes load fail.
    setRaw(g.h, std::string(512, 'n'), REG_DWORD, std::string(4, '\0'));
    EXPECT_EQ(store->load(), nullptr) << "a name too long to enumerate";
}

// A second save makes the key match the tree exactly. Values and subkeys absent from the tree are
// deleted, even one written outside the store, and a value may change from DWORD to string.
TEST_F(Stores, RegistrySaveRewritesTheKeyToTheTree)
{
    auto store = createRegistryStore("HKCU\\SOFTWARE\\Veldrin\\Save");
    auto tree = sampleTree();
    tree->getValue("Obsolete")->setInteger(3);
    tree->getValue("Old/Deep/Leaf")->setString("x");
    ASSERT_TRUE(store->save(*tree));
    {
        Key key;
        ASSERT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Veldrin\\Save", 0, KEY_ALL_ACCESS, &key.h), ERROR_SUCCESS);
        // A REG_QWORD, which load refuses, so a save that kept it would break the following load.
        setRaw(key.h, "Foreign", REG_QWORD, std::string(8, '\0'));
    }

    tree->removeValue("Obsolete");
    tree->removeGroup("Old");
    tree->getValue("DebugLog")->setString("yes");
    ASSERT_TRUE(store->save(*tree));

    const std::string key = "SOFTWARE\\Veldrin\\Save";
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, key, "Obsolete"), "<missing>");
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, key, "Foreign"), "<missing>") << "values not in the tree go";
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, key + "\\Old")) << "the subkey goes with everything below";
    u32 type = 0;
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, key, "DebugLog", &type), std::string("yes\0", 4));
    EXPECT_EQ(type, u32(REG_SZ));
    auto back = store->load();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->findValue("DebugLog")->asString(), "yes");
}

// Saves a tree, then attempts a save that must fail, and checks that nothing of the first tree was
// lost.
TEST_F(Stores, RegistrySaveFailingMidwayKeepsThePreviousSettings)
{
    auto store = createRegistryStore("HKLM\\SOFTWARE\\Veldrin\\Schedules");
    auto tree = sampleTree();
    tree->getValue("Drive1/Schedule")->setString("weekly");
    ASSERT_TRUE(store->save(*tree));
    // Compares the registry file itself rather than loaded trees, so any partial write would show.
    const std::string before = fileContent(registryFilePath(HKEY_LOCAL_MACHINE));

    // The new tree drops values and a group, rewrites others, and then holds a group whose name
    // the registry refuses: the save fails after part of the key would have been rewritten.
    auto changed = std::make_unique<Group>("", "");
    changed->getValue("DebugLog")->setString("changed");
    changed->getValue("Windows/Main/X")->setInteger(99);
    changed->getGroup(std::string(kMaxKeyNameLength + 1, 'g'));
    EXPECT_FALSE(store->save(*changed));
    // The file must be unchanged byte for byte, and loading must still give the first tree,
    // including Drive1/Schedule.
    EXPECT_EQ(fileContent(registryFilePath(HKEY_LOCAL_MACHINE)), before);
    auto kept = store->load();
    expectSample(kept.get());
    ASSERT_TRUE(kept->findValue("Drive1/Schedule"));
    EXPECT_EQ(kept->findValue("Drive1/Schedule")->asString(), "weekly");

    // A save whose file write is cut off (a full disk) changes nothing either.
    EXPECT_EQ(inChildWithFileLimit(before.size() / 2, [&] { return store->save(*sampleTree()); }), 0);
    EXPECT_EQ(fileContent(registryFilePath(HKEY_LOCAL_MACHINE)), before);
}

TEST_F(Stores, XMLFileLayoutAndRoundTrip)
{
    std::string path = m_root + "/settings/sub/config.xml";
    StoreXMLFile store(path);
    EXPECT_EQ(store.load(), nullptr);
    ASSERT_TRUE(store.create()) << "creates the folders on the way";
    // An empty tree is written as one Config element with Type Group and no children.
    EXPECT_EQ(fileContent(path), "<Config Type=\"Group\" />\n");
    auto empty = store.load();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->groupCount(), 0);

    Group tree("", "");
    tree.getValue("Top")->setInteger(-3);
    tree.getValue("G/Text")->setString("a \"quoted\" <text>");
    tree.getValue("G/Ratio")->setFloat(0.5f);
    ASSERT_TRUE(store.save(tree));
    // Groups come before values, children keep their insertion order (Text before Ratio), and each
    // level indents by four spaces. The string is written in single quotes with quotes and angle
    // brackets escaped.
    EXPECT_EQ(fileContent(path), "<Config Type=\"Group\">\n"
                                 "    <G Type=\"Group\">\n"
                                 "        <Text Type=\"String\" Value='a &quot;quoted&quot; &lt;text&gt;' />\n"
                                 "        <Ratio Type=\"Float\" Value=\"0.5\" />\n"
                                 "    </G>\n"
                                 "    <Top Type=\"Integer\" Value=\"-3\" />\n"
                                 "</Config>\n");
    StoreXMLFile sampleStore(m_root + "/sample.xml");
    EXPECT_TRUE(sampleStore.save(*sampleTree()));
    expectSample(sampleStore.load().get());
    auto back = store.load();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->findValue("G/Text")->asString(), "a \"quoted\" <text>");
    EXPECT_EQ(back->findValue("G/Ratio")->asFloat(), 0.5f);
    EXPECT_EQ(back->findValue("Top")->asInteger(), -3);
}

TEST_F(Stores, XMLFileLoadRules)
{
    const struct {
        const char* what;
        const char* document;
        bool loads;
    } cases[] = {
        {"float", "<Config Type=\"Group\"><F Type=\"Float\" Value=\"2.5\"/></Config>", true},
        {"any top element name", "<Other><I Type=\"Integer\" Value=\"12abc\"/></Other>", true},
        {"comments are skipped", "<Config><!-- note --><I Type=\"Integer\" Value=\"1\"/></Config>", true},
        {"no Value", "<Config><F Type=\"Float\"/></Config>", false},
        {"no Type", "<Config><F Value=\"1\"/></Config>", false},
        {"unknown Type", "<Config><F Type=\"Double\" Value=\"1\"/></Config>", false},
        {"failure below", "<Config><G Type=\"Group\"><S Type=\"String\"/></G></Config>", false},
        {"no element", "<!-- nothing -->", false},
        {"not XML", "<Config", false},
    };
    // Each document replaces the file and is loaded by a fresh store. A load succeeds only if
    // every element at any depth has a known Type and a Value; the top element's name is not
    // checked.
    std::string path = m_root + "/rules.xml";
    for (const auto& c : cases) {
        ASSERT_TRUE(writeFileAtomically(path, c.document));
        auto tree = StoreXMLFile(path).load();
        EXPECT_EQ(tree != nullptr, c.loads) << c.what;
    }
    ASSERT_TRUE(writeFileAtomically(path, cases[0].document));
    EXPECT_EQ(StoreXMLFile(path).load()->findValue("F")->asFloat(), 2.5f);
    ASSERT_TRUE(writeFileAtomically(path, cases[1].document));
    EXPECT_EQ(StoreXMLFile(path).load()->findValue("I")->asInteger(), 12);
    // An empty path neither loads nor saves.
    EXPECT_EQ(StoreXMLFile("").load(), nullptr);
    EXPECT_FALSE(StoreXMLFile("").save(Group("", "")));
}

TEST_F(Stores, XMLFileHomeFolderAndFailedSave)
{
    {
        // HOME is set only within this block. A leading ~ expands to HOME followed by '/', and the
        // path's own slash makes two, while a ~ elsewhere is kept as written.
        TestSupport::EnvironmentGuard home("HOME", m_root);
        StoreXMLFile inHome("~/a.xml");
        EXPECT_EQ(inHome.path(), m_root + "//a.xml");
        StoreXMLFile notHome("a~/b.xml");
        EXPECT_EQ(notHome.path(), "a~/b.xml");
    }

    std::string path = m_root + "/kept.xml";
    StoreXMLFile store(path);
    ASSERT_TRUE(store.save(*sampleTree()));
    const std::string before = fileContent(path);
    auto big = sampleTree();
    // The 8192-byte string makes the new file larger than the old one, so the limit of half the
    // old size cuts the write short; the old file must survive and still load.
    big->getValue("Large")->setString(std::string(8192, 'x'));
    EXPECT_EQ(inChildWithFileLimit(before.size() / 2, [&] { return store.save(*big); }), 0);
    EXPECT_EQ(fileContent(path), before);
    expectSample(store.load().get());
}

}  // namespace StoreTestUnit
