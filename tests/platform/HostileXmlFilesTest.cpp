// The platform layer's XML files (registry roots, machine files) fed the inputs that broke
// their readers, and the registry refusing to write what it could not read back.
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/emulated/MachineFile.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/XmlDocument.h"
#include "support/HostileXml.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace HostileXmlFilesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

struct Key {
    HKEY h = nullptr;
    ~Key()
    {
        if (h)
            regCloseKey(h);
    }
};

// Each case spoils the HKEY_CURRENT_USER file; the root must then read as damaged, not crash.
TEST(RegistryRootFile, HostileFilesReadAsADamagedRegistry)
{
    struct Case {
        std::string text;
        const char* what;
    };
    const Case cases[] = {
        {TestSupport::kTrailingLeadByte, "lead byte at the end"},
        {"<Registry Root='HKEY_CURRENT_USER'><Key Name='\xDD'/></Registry>", "name that is not UTF-8"},
        {TestSupport::nestedXml("<Registry Root='HKEY_CURRENT_USER'>", "Key", "Name='k'", TestSupport::kDeepNesting,
                                "</Registry>"),
         "keys nested 20,000 deep"},
    };
    for (const Case& c : cases) {
        TestSupport::TempRoot root("registry-hostile");
        const std::string file = registryFilePath(HKEY_CURRENT_USER);
        ASSERT_TRUE(ensureFolder(file.substr(0, file.rfind('/'))));
        ASSERT_TRUE(writeFileAtomically(file, c.text));
        Key key;
        EXPECT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, "k", 0, KEY_READ, &key.h), ERROR_BADDB) << c.what;
        RegistryTransaction transaction(HKEY_CURRENT_USER);
        EXPECT_EQ(transaction.status(), ERROR_BADDB) << c.what;
    }
}

// Whatever the registry accepts, it must read back: names are UTF-8 text, keys no deeper than
// the file may nest, and string data that is not UTF-8 is kept as bytes.
TEST(RegistryRootFile, WritesOnlyWhatReadsBack)
{
    TestSupport::TempRoot root("registry-readback");
    Key key;
    EXPECT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "Bad\xDDName", 0, KEY_ALL_ACCESS, &key.h, nullptr),
              ERROR_INVALID_PARAMETER);
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "Good", 0, KEY_ALL_ACCESS, &key.h, nullptr), ERROR_SUCCESS);
    const u8 dword[4] = {1, 0, 0, 0};
    EXPECT_EQ(regSetValueEx(key.h, "v\xED\xA0\x80", REG_DWORD, dword, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(regSetValueEx(key.h, "&#x41;", REG_DWORD, dword, 4), ERROR_INVALID_PARAMETER);
    // Strings that would not read back as text (an encoded surrogate is not UTF-8; TinyXML
    // writes "&#x" unescaped) are kept as bytes, and the root still loads.
    for (const std::string& text : {std::string("a\xED\xA0\x80", 5), std::string("&#x41;", 7)}) {
        ASSERT_EQ(regSetValueEx(key.h, "s", REG_SZ, reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size())),
                  ERROR_SUCCESS);
        u8 back[8] = {};
        u32 length = sizeof back;
        ASSERT_EQ(regQueryValueEx(key.h, "s", nullptr, back, &length), ERROR_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), text);
    }

    std::string deep;
    for (std::size_t i = 0; i < kMaxXmlDepth; ++i)
        deep += "k\\";
    Key deepKey;
    EXPECT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, deep, 0, KEY_ALL_ACCESS, &deepKey.h, nullptr),
              ERROR_INVALID_PARAMETER);
    std::string allowed;
    for (std::size_t i = 0; i < kMaxXmlDepth - 3; ++i)
        allowed += "k\\";
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, allowed, 0, KEY_ALL_ACCESS, &deepKey.h, nullptr), ERROR_SUCCESS);
    const char multi[] = "x\0y\0";
    ASSERT_EQ(regSetValueEx(deepKey.h, "m", REG_MULTI_SZ, reinterpret_cast<const u8*>(multi), sizeof multi),
              ERROR_SUCCESS);
    Key reopened;
    EXPECT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, allowed, 0, KEY_READ, &reopened.h), ERROR_SUCCESS);
}

TEST(MachineFileHostile, HostileFilesAreErrorsNamingTheFile)
{
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {TestSupport::kTrailingLeadByte, "not UTF-8 text"},
        {TestSupport::nestedXml("<machine>", "drive", "path='/dev/x'", TestSupport::kDeepNesting, "</machine>"),
         "nested deeper than 256 levels"},
    };
    for (const Case& c : cases) {
        TestSupport::TempFolder folder;
        const std::string path = folder.write("m.xml", c.text);
        MachineFile machine;
        std::string error;
        EXPECT_FALSE(loadMachineFile(path, machine, error)) << c.reason;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace

}  // namespace HostileXmlFilesTestUnit
