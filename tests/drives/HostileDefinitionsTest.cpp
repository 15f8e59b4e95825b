// The SMART definitions fed the inputs that broke their reader.
#include "drives/Registry.h"
#include "platform/XmlDocument.h"
#include "support/CaptureLog.h"
#include "support/HostileXml.h"

#include <gtest/gtest.h>

#include <string>

namespace HostileDefinitionsTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

const std::string kHead = "<Definitions><SmartDataDefinition Name='Deep' Priority='1'>";
const std::string kTail = "</SmartDataDefinition></Definitions>";

TEST(HostileDefinitions, TheLoaderRefusesThemBeforeTheRegistrySeesThem)
{
    const std::string cases[] = {
        TestSupport::kTrailingLeadByte,
        kHead + "<Attribute ID='5' Name='\xDD'/>" + kTail,
        TestSupport::nestedXml(kHead, "DeviceClassificationRule", "", TestSupport::kDeepNesting, kTail),
    };
    for (const std::string& text : cases) {
        XML::TiXmlDocument document;
        std::string error;
        EXPECT_FALSE(Platform::parseXml(text, "Settings/SmartXML", document, error));
        EXPECT_EQ(error.rfind("Settings/SmartXML: ", 0), 0u) << error;
    }
}

// A document parsed some other way may still nest rules without limit: the rule reader stops
// at the loader's depth instead of running out of stack.
TEST(HostileDefinitions, DeeplyNestedRulesFailTheLoad)
{
    for (std::size_t depth : {Platform::kMaxXmlDepth + 1, TestSupport::kDeepNesting}) {
        XML::TiXmlDocument document;
        const std::string text = TestSupport::nestedXml(kHead, "DeviceClassificationRule", "", depth, kTail);
        document.Parse(text.c_str());
        ASSERT_FALSE(document.Error()) << document.ErrorDesc();
        TestSupport::CaptureLog log;
        Registry registry;
        EXPECT_FALSE(registry.load(*document.RootElement())) << depth;
        EXPECT_TRUE(log.contains(Log::llError, "DeviceClassificationRule elements nested deeper than 256 levels"));
    }
    XML::TiXmlDocument document;
    document.Parse(TestSupport::nestedXml(kHead, "DeviceClassificationRule", "", Platform::kMaxXmlDepth, kTail).c_str());
    Registry registry;
    EXPECT_TRUE(registry.load(*document.RootElement()));
}

}  // namespace

}  // namespace HostileDefinitionsTestUnit
