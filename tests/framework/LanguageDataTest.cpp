// The language folder the suite ships: it loads cleanly, and English defines every text ID the
// code asks for.
#include "framework/TranslationManager.h"

#include "framework/TranslationTestSupport.h"
#include "runtime/Result.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using Translation::TranslationManager;

const std::string kLanguageFolder = std::string(VELDRIN_SOURCE_DIR) + "/data/lng";

// Text IDs the code builds at run time rather than spelling out in a call.
std::vector<std::string> composedIDs()
{
    std::vector<std::string> ids = {"FatalError.Caption", "WindowLanguages.SelectLanguage"};
    for (i32 r = 0; r <= 37; ++r)
        ids.push_back(std::string(Utils::kResultCodeKeyPrefix) + Utils::resultName(static_cast<Result>(r)));
    // The over-provisioning page: its labels, the description per analysis status, the status
    // per partitioner state and the four outcomes' message boxes.
    for (const char* key :
         {"Header", "Volume", "DescriptionNoVolumes", "DescriptionCanOverprovision", "DescriptionDeviceNotFound",
          "DescriptionNotSimpleLayout", "DescriptionNotMounted", "DescriptionUnsupportedFilesystem",
          "DescriptionCannotBeChanged", "LabelStartOverprovision", "LabelCancelOverprovision", "LabelVolumePrefix",
          "LabelRangePrefix", "LabelRecommendedPrefix", "LabelSelectedPrefix", "LabelFreeAfterPrefix", "LabelRange",
          "LabelRecommended", "LabelSelected", "LabelFreeAfter", "StatusInitializing", "StatusScanningDrive",
          "StatusMovingFiles", "StatusResizingFileSystem", "StatusResizingPartition", "StatusFailed",
          "StatusCompleted"})
        ids.push_back(std::string("PanelOverprovision.") + key);
    for (const char* outcome : {"OverprovisionCompleted", "OverprovisionCanceled", "OverprovisionFailedInUse",
                                "OverprovisionFailedGeneric"})
        for (const char* part : {"Title", "Message"})
            ids.push_back(std::string("PanelOverprovision.") + outcome + part);
    return ids;
}

// Every text ID that the sources pass as a literal to a translation call.
std::set<std::string> literalIDs()
{
    const std::regex call(R"((translate|translateWide|translateId|hasString)\s*\(\s*\"([^\"]+)\")");
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(VELDRIN_SOURCE_DIR) + "/src")) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
            ids.insert((*it)[2]);
    }
    return ids;
}

TEST(LanguageDataTest, EnglishLoadsAndDefinesEveryIDTheCodeUses)
{
    ASSERT_TRUE(TestSupport::xmllintAccepts(kLanguageFolder + "/en.lng"));
    TestSupport::CaptureLog log;
    TranslationManager manager;
    ASSERT_TRUE(manager.load(kLanguageFolder, false));
    for (const auto& entry : log.entries())
        EXPECT_LT(entry.level, Log::llWarning) << entry.text;
    ASSERT_TRUE(manager.setLanguage("en"));
    const Translation::Language& english = *manager.findLanguage("en");

    // Variables the callers give: the controller's global ComputerName, and a drive's
    // properties for the service's alert mail.
    Utils::TextVariables given;
    for (const char* name : {"ComputerName", "HardwareModel", "HardwareSerial", "MountPoints"})
        given.set(name, "x");
    // The over-provisioning page's own variables.
    for (const char* name : {"BytesMoved", "BytesToMove", "CurrentOverprovisionFreeGB", "CurrentOverprovisionGB",
                             "Error", "Filename", "MaxOverprovisionGB", "MinOverprovisionFreeGB",
                             "RecommendedOverprovisionGB", "SelectedOverprovisionFreeSpaceGB", "SelectedOverprovisionGB"})
        given.set(name, "x");
    // The erase and write-cache pages: an operation's result by name and its progress.
    given.set("Result", "resOK");
    for (const char* name : {"Progress", "ProgressEnd", "ProgressPercent"})
        given.set(name, "1");

    std::vector<std::string> ids = composedIDs();
    for (const std::string& id : literalIDs())
        ids.push_back(id);
    for (const std::string& id : ids) {
        EXPECT_TRUE(english.hasOwnString(id)) << "the English language file lacks " << id;
        const std::string text = manager.translate(id, given);
        EXPECT_EQ(text.find("[UD"), std::string::npos) << id << ": " << text;
        EXPECT_EQ(text.find("[RECURSION"), std::string::npos) << id << ": " << text;
    }
}

TEST(LanguageDataTest, ShippedLuaHelpersMatchTheInterpreter)
{
    TestSupport::TempFolder folder;
    std::ifstream in(kLanguageFolder + "/functions.lua");
    std::stringstream functions;
    functions << in.rdbuf();

    TranslationManager manager;
    ASSERT_TRUE(manager.load(kLanguageFolder, false));
    const char* const snippets[] = {
        "return plural(1, 'file', 'files')",       "return plural('2', 'file', 'files')",
        "return formatSize(0)",                    "return formatSize(1023)",
        "return formatSize(1536)",                 "return formatSize(5 * 1024 * 1024 * 1024)",
        "return formatSize(2^60)",                 "return formatSize('unknown')",
    };
    for (const char* code : snippets) {
        EXPECT_EQ(manager.evaluateCode(code, manager.noVariables()), TestSupport::luaOracle(folder, functions.str(), code))
            << code;
    }
    EXPECT_EQ(manager.evaluateCode("return formatSize(1536)", manager.noVariables()), "1.5 KB");
}

}  // namespace
