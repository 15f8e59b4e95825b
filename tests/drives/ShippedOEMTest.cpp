#include "drives/Registry.h"
#include "framework/OEMBlock.h"
#include "framework/OEMData.h"
#include "platform/XmlDocument.h"
#include "runtime/PointerRandomAccessStream.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <string>

namespace ShippedOEMTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// The definition database travels inside the OEM block the programs link; what they load at
// start must be the shipped file, whole and without a single complaint.
TEST(ShippedOEM, CarriesTheDefinitionDatabaseAndItLoadsCleanly)
{
    Utils::PointerRandomAccessStream source(OEM::kOEMBlock, OEM::kOEMBlockSize);
    OEM::OEMData data;
    ASSERT_TRUE(data.read(source));
    ASSERT_TRUE(data.root().hasValue("Settings/SmartXML"));
    const OEM::Variant& blob = data.root().value("Settings/SmartXML").variant();
    ASSERT_GT(blob.blobLength(), 0u);

    const std::string text(reinterpret_cast<const char*>(blob.blobData()), blob.blobLength());
    XML::TiXmlDocument document;
    document.Parse(text.c_str());
    ASSERT_FALSE(document.Error()) << document.ErrorDesc();
    ASSERT_NE(document.RootElement(), nullptr);

    TestSupport::CaptureLog log;
    Registry registry;
    EXPECT_TRUE(registry.load(*document.RootElement()));
    for (const auto& e : log.entries())
        EXPECT_LT(e.level, Log::llWarning) << e.text;
}

}  // namespace

}  // namespace ShippedOEMTestUnit
