// Firmware offers read from their XML, matched against drives, and the manual form.
#include "firmware/FirmwareOffer.h"

#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace FirmwareOfferTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// A well-formed offer whose attributes and rules the cases replace.
const char* const kOfferAttributes =
    R"(Version="FW2" URL="http://example.invalid/fw/image_v2.bin" DisplayVersion="2.0" SequenceNumber="42")";
// One valid plain rule, for cases that need a rule but test something else.
const char* const kRule = R"(<AppliesTo ModelPattern="ABC" SerialPattern=".*" VersionPattern=".*"/>)";

// Parses the XML and loads its root element as an offer.
bool loadOffer(const std::string& xml, FirmwareSpec& loaded)
{
    XML::TiXmlDocument document;
    std::string error;
    // A parse error is recorded as a test failure rather than returned; the helper's result is
    // false when there is no root or when load refuses it.
    EXPECT_TRUE(Platform::parseXml(xml, "offer", document, error)) << error;
    const XML::TiXmlElement* root = document.RootElement();
    return root && loaded.load(*root);
}

// Joins ready-made XML text with no escaping, so attributes and children must already be valid
// XML.
std::string offer(const std::string& attributes, const std::string& children)
{
    return "<Firmware " + attributes + ">" + children + "</Firmware>";
}

// kRule with extra attributes added; with extra empty it matches kRule but for one trailing space.
std::string rule(const std::string& extra)
{
    return R"(<AppliesTo ModelPattern="ABC" SerialPattern=".*" VersionPattern=".*" )" + extra + "/>";
}

// This program's version with one part moved by delta (-1 or +1), as a version text.
std::string versionAround(int delta)
{
    u32 own = 0;
    EXPECT_TRUE(FirmwareSpec::parseVersion(FirmwareSpec::applicationVersion(), own));
    const u32 moved = own + static_cast<u32>(delta);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", moved >> 24, (moved >> 16) & 255, (moved >> 8) & 255, moved & 255);
    return text;
}

// Each case must both fail to load and log its own error; the log is made per case so a message
// from one case cannot satisfy the next.
TEST(FirmwareSpec, EveryLoadErrorIsLoggedAndFailsTheOffer)
{
    struct Case {
        std::string xml;
        const char* message;
    };
    // An empty Version, DisplayVersion or ModelPattern counts as missing, UpdateProcess is
    // compared with its case (phison1 fails where Phison1 loads in the next test), and elements
    // other than AppliesTo and AppliesToVersioned do not count as rules.
    const Case cases[] = {
        {offer(R"(URL="u" DisplayVersion="d" SequenceNumber="1")", kRule), "Version not set"},
        {offer(R"(Version="" URL="u" DisplayVersion="d" SequenceNumber="1")", kRule), "Version not set"},
        {offer(R"(Version="v" DisplayVersion="d" SequenceNumber="1")", kRule), "URL not set"},
        {offer(R"(Version="v" URL="u" DisplayVersion="" SequenceNumber="1")", kRule), "DisplayVersion not set"},
        {offer(R"(Version="v" URL="u" DisplayVersion="d")", kRule), "SequenceNumber is not set or invalid"},
        {offer(std::string(kOfferAttributes) + R"( UpdateProcess="phison1")", kRule), "UpdateProcess 'phison1' is invalid"},
        {offer(std::string(kOfferAttributes) + R"( UpdateProcess="Other")", kRule), "UpdateProcess 'Other' is invalid"},
        {offer(kOfferAttributes, ""), "No AppliesTo elements"},
        {offer(kOfferAttributes, "<Other/>"), "No AppliesTo elements"},
        {offer(kOfferAttributes, R"(<AppliesTo SerialPattern=".*" VersionPattern=".*"/>)"), "ModelPattern not set"},
        {offer(kOfferAttributes, R"(<AppliesTo ModelPattern="" SerialPattern=".*" VersionPattern=".*"/>)"),
         "ModelPattern not set"},
        {offer(kOfferAttributes, R"(<AppliesTo ModelPattern="A" VersionPattern=".*"/>)"), "SerialPattern not set"},
        {offer(kOfferAttributes, R"(<AppliesTo ModelPattern="A" SerialPattern=".*"/>)"), "VersionPattern not set"},
        {offer(kOfferAttributes, R"(<AppliesTo ModelPattern="A(" SerialPattern=".*" VersionPattern=".*"/>)"),
         "ModelPattern isn't a valid regex"},
        {offer(kOfferAttributes, R"(<AppliesTo ModelPattern="A" SerialPattern="[x" VersionPattern=".*"/>)"),
         "SerialPattern isn't a valid regex"},
        {offer(kOfferAttributes, R"(<AppliesTo ModelPattern="A" SerialPattern=".*" VersionPattern="*"/>)"),
         "VersionPattern isn't a valid regex"},
        {offer(kOfferAttributes, rule(R"(ApplicationVersionMin="3.1.0")")), "ApplicationVersionMin is not valid"},
        {offer(kOfferAttributes, rule(R"(ApplicationVersionMin="3.1a.0.0")")), "ApplicationVersionMin is not valid"},
        {offer(kOfferAttributes, rule(R"(ApplicationVersionMax="1.2.3.256")")), "ApplicationVersionMax is not valid"},
        {offer(kOfferAttributes, rule(R"(ApplicationVersionMax="1.-2.3.4")")), "ApplicationVersionMax is not valid"},
        // A bad rule after a good one, and a bad versioned rule, fail the whole offer.
        {offer(kOfferAttributes, std::string(kRule) + R"(<AppliesTo ModelPattern="A"/>)"), "SerialPattern not set"},
        {offer(kOfferAttributes, std::string(kRule) + R"(<AppliesToVersioned ModelPattern="(" SerialPattern="a" VersionPattern="b"/>)"),
         "ModelPattern isn't a valid regex"},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        FirmwareSpec loaded;
        EXPECT_FALSE(loadOffer(c.xml, loaded)) << c.xml;
        EXPECT_TRUE(log.contains(Log::llError, c.message)) << c.xml;
    }
}

TEST(FirmwareSpec, LoadsFieldsFileNameAndRules)
{
    struct Case {
        std::string xml;
        const char* fileName;
        i32 sequenceNumber;
        bool updateProcess;
        size_t rules;
    };
    // The file name is the sequence number padded with zeros to eight digits, an underscore and
    // the URL's last segment after a slash or backslash; a ninth digit is kept, the leading digits
    // of 12abc read as 12, and abc reads as 0 but still loads, unlike a missing SequenceNumber.
    const Case cases[] = {
        {offer(kOfferAttributes, kRule), "00000042_image_v2.bin", 42, false, 1},
        {offer(R"(Version="v" URL="image.bin" DisplayVersion="d" SequenceNumber="42")", kRule), "00000042_image.bin", 42, false, 1},
        {offer(R"(Version="v" URL="ftp://h\dir\image.bin" DisplayVersion="d" SequenceNumber="7")", kRule), "00000007_image.bin", 7,
         false, 1},
        {offer(R"(Version="v" URL="u/x" DisplayVersion="d" SequenceNumber="12abc")", kRule), "00000012_x", 12, false, 1},
        {offer(R"(Version="v" URL="u/x" DisplayVersion="d" SequenceNumber="123456789")", kRule), "123456789_x", 123456789, false, 1},
        {offer(R"(Version="v" URL="u/x" DisplayVersion="d" SequenceNumber="abc")", kRule), "00000000_x", 0, false, 1},
        {offer(std::string(kOfferAttributes) + R"( UpdateProcess="Phison1")", kRule), "00000042_image_v2.bin", 42, true, 1},
        {offer(std::string(kOfferAttributes) + R"( UpdateProcess="")", kRule), "00000042_image_v2.bin", 42, false, 1},
        {offer(kOfferAttributes, R"(<AppliesToVersioned ModelPattern="X" SerialPattern="Y" VersionPattern="Z"/>)"),
         "00000042_image_v2.bin", 42, false, 1},
        {offer(kOfferAttributes, std::string(kRule) + "<Other/>" + kRule + R"(<AppliesToVersioned ModelPattern="X" SerialPattern="Y" VersionPattern="Z"/>)"),
         "00000042_image_v2.bin", 42, false, 3},
    };
    // The last case has two AppliesTo and one AppliesToVersioned; the Other element is skipped,
    // giving three rules.
    for (const Case& c : cases) {
        FirmwareSpec loaded;
        ASSERT_TRUE(loadOffer(c.xml, loaded)) << c.xml;
        EXPECT_EQ(loaded.fileName(), c.fileName) << c.xml;
        EXPECT_EQ(loaded.sequenceNumber(), c.sequenceNumber) << c.xml;
        EXPECT_EQ(loaded.updateProcess(), c.updateProcess) << c.xml;
        EXPECT_EQ(loaded.rules().size(), c.rules) << c.xml;
    }
}

TEST(FirmwareSpec, RulesKeepTheirOrderAnchoringAndOptionalValues)
{
    FirmwareSpec loaded;
    // The versioned rule comes first in the text but last in the result; spaces around the parts
    // of ApplicationVersionMax are allowed.
    ASSERT_TRUE(loadOffer(offer(kOfferAttributes,
                                R"(<AppliesToVersioned ModelPattern="^V" SerialPattern="S" VersionPattern="R" ApplicationVersionMin="3.1.0.0" ApplicationVersionMax=" 3 . 2 . 1 . 0 "/>)"
                                R"(<AppliesTo ModelPattern="ABC" SerialPattern="^S" VersionPattern="R" SizeGB="256"/>)"
                                R"(<AppliesTo ModelPattern="ABC" SerialPattern="S" VersionPattern="R" SizeGB="lots" ConfigurationID="C1" UpdateProcess="Phison1"/>)"),
                          loaded));
    // Stops here on a wrong count so the indexed reads below stay in range.
    ASSERT_EQ(loaded.rules().size(), 3u);
    // Plain rules first, then versioned ones, each in document order.
    const FirmwareSpecRule& sized = loaded.rules()[0];
    // Patterns gain a leading ^ unless they already start with one, as ^V and ^S show.
    EXPECT_EQ(sized.modelPattern(), "^ABC");
    EXPECT_EQ(sized.serialPattern(), "^S");
    EXPECT_EQ(sized.sizeGB(), 256u);
    // Without version bounds a rule spans the whole packed range, 0 to 0xFFFFFFFF.
    EXPECT_EQ(sized.applicationVersionMin(), 0u);
    EXPECT_EQ(sized.applicationVersionMax(), 0xFFFFFFFFu);
    EXPECT_EQ(sized.configurationId(), "");
    const FirmwareSpecRule& configured = loaded.rules()[1];
    // A SizeGB that is not a number reads as 0.
    EXPECT_EQ(configured.sizeGB(), 0u);
    EXPECT_EQ(configured.configurationId(), "C1");
    const FirmwareSpecRule& versioned = loaded.rules()[2];
    EXPECT_EQ(versioned.modelPattern(), "^V");
    EXPECT_EQ(versioned.applicationVersionMin(), 0x03010000u);
    EXPECT_EQ(versioned.applicationVersionMax(), 0x03020100u);
}

TEST(FirmwareSpec, ParseVersionPacksFourPartsAndRefusesTheRest)
{
    struct Case {
        const char* text;
        bool ok;
        u32 packed;
    };
    // Empty parts read as 0 (1..3.4 packs to 0x01000304); fewer or more than four parts, letters,
    // a sign, or a part above 255 are refused.
    const Case cases[] = {
        {"3.1.0.0", true, 0x03010000},   {"1.2.3.4", true, 0x01020304},     {"255.255.255.255", true, 0xFFFFFFFF},
        {" 1 . 2 . 3 . 4 ", true, 0x01020304}, {"1..3.4", true, 0x01000304}, {"0.0.0.0", true, 0},
        {"3.1.0", false, 0},            {"1.2.3.4.5", false, 0},           {"", false, 0},
        {"1.2a.3.4", false, 0},         {"1.2.3.256", false, 0},           {"1.-1.3.4", false, 0},
        {"99999999999.1.1.1", false, 0}, {"a.b.c.d", false, 0},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        // Starts at a value no case expects, so a success that wrote nothing would show.
        u32 packed = 0xDEADBEEF;
        EXPECT_EQ(FirmwareSpec::parseVersion(c.text, packed), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(packed, c.packed) << c.text;
        } else {
            // Only refusals are checked for the warning, which carries the text as given.
            EXPECT_TRUE(log.contains(Log::llWarning, std::string("Invalid version: ") + c.text)) << c.text;
        }
    }
    u32 own = 0;
    // versionAround depends on the application's own version parsing.
    EXPECT_TRUE(FirmwareSpec::parseVersion(FirmwareSpec::applicationVersion(), own));
}

TEST(FirmwareSpec, AppliesToMatchesEveryConditionOfARule)
{
    // The rule's version window is one step either side of this program's version, so it holds for
    // this program whatever that version is.
    const std::string xml = offer(
        kOfferAttributes,
        rule(R"(SizeGB="256" ConfigurationID="CFG-7" ApplicationVersionMin=")" + versionAround(-1) +
             R"(" ApplicationVersionMax=")" + versionAround(+1) + R"(")"));
    FirmwareSpec loaded;
    ASSERT_TRUE(loadOffer(xml, loaded));
    struct Case {
        const char* label;
        const char* model;
        const char* configuration;
        u64 capacity;
        bool applies;
    };
    // Capacity is rounded to whole gigabytes of 10^9 bytes: 255500000000 rounds up to 256 and
    // 256500000000 up to 257, so the window is 255500000000 through 256499999999, and at ~0ull the
    // rounding must not wrap to a small value. The model pattern is anchored only at its start and
    // ignores case; the configuration must match exactly, case included.
    const Case cases[] = {
        {"exact", "ABC", "CFG-7", 256000000000ull, true},
        {"prefix of the model", "ABCDEF", "CFG-7", 256000000000ull, true},
        {"case ignored", "abc", "CFG-7", 256000000000ull, true},
        {"not at the start", "XABC", "CFG-7", 256000000000ull, false},
        {"lowest capacity that rounds to 256", "ABC", "CFG-7", 255500000000ull, true},
        {"just below it", "ABC", "CFG-7", 255499999999ull, false},
        {"highest capacity that rounds to 256", "ABC", "CFG-7", 256499999999ull, true},
        {"rounds to 257", "ABC", "CFG-7", 256500000000ull, false},
        {"top of the range does not wrap", "ABC", "CFG-7", ~0ull, false},
        {"other configuration", "ABC", "CFG-8", 256000000000ull, false},
        {"configuration compared exactly", "ABC", "cfg-7", 256000000000ull, false},
    };
    // Serial and revision are fixed; the rule's .* patterns accept them.
    for (const Case& c : cases)
        EXPECT_EQ(loaded.appliesTo(c.model, "SERIAL", "REV", c.configuration, c.capacity), c.applies) << c.label;
}

TEST(FirmwareSpec, VersionBoundsAndCapacityFreeRules)
{
    struct Case {
        std::string extra;
        bool applies;
    };
    // Both bounds are inclusive: this program's version equal to either still applies, one step
    // past either does not. A SizeGB of 0 or not a number leaves capacity unchecked, which is why
    // 123456789 bytes, well under 1 GB, still applies.
    const Case cases[] = {
        {"", true},
        {R"(SizeGB="0")", true},
        {R"(SizeGB="lots")", true},  // not a number: any capacity
        {R"(ApplicationVersionMin=")" + versionAround(0) + R"(")", true},
        {R"(ApplicationVersionMax=")" + versionAround(0) + R"(")", true},
        {R"(ApplicationVersionMin=")" + versionAround(+1) + R"(")", false},
        {R"(ApplicationVersionMax=")" + versionAround(-1) + R"(")", false},
    };
    for (const Case& c : cases) {
        FirmwareSpec loaded;
        ASSERT_TRUE(loadOffer(offer(kOfferAttributes, rule(c.extra)), loaded)) << c.extra;
        EXPECT_EQ(loaded.appliesTo("ABC", "S", "R", "", 123456789ull), c.applies) << c.extra;
    }
    // Any rule that matches is enough; an offer without rules applies to nothing.
    FirmwareSpec two;
    ASSERT_TRUE(loadOffer(offer(kOfferAttributes, rule(R"(SizeGB="1")") + R"(<AppliesTo ModelPattern="X" SerialPattern="." VersionPattern="."/>)"), two));
    EXPECT_TRUE(two.appliesTo("ABC", "S", "R", "", 1000000000ull));
    EXPECT_TRUE(two.appliesTo("XYZ", "S", "R", "", 5ull));
    EXPECT_FALSE(two.appliesTo("ABC", "S", "R", "", 5ull));
    // A default-made offer has no rules and so applies to nothing.
    EXPECT_FALSE(FirmwareSpec().appliesTo("ABC", "S", "R", "", 5ull));
}

TEST(FirmwareSpec, ManualFormMatchesTheModelAsLiteralText)
{
    struct Case {
        const char* model;
        const char* drive;
        bool applies;
    };
    // The model is matched as literal text, anchored at the start and ignoring case: brackets,
    // parentheses, dot and +*?\$ lose their regex meaning, so M.2 does not match MX2 and A+B* does
    // not match AAB, while a longer drive name still matches its prefix.
    const Case cases[] = {
        {"SSD [A]", "SSD [A]", true},
        {"SSD [A]", "SSD A", false},
        {"SSD (rev. 2)", "ssd (REV. 2) 512GB", true},
        {"SSD (rev. 2)", "SSD rev. 2", false},
        {"M.2 Drive", "M.2 Drive", true},
        {"M.2 Drive", "MX2 Drive", false},
        {"A+B*C?\\E$", "a+b*c?\\e$", true},
        {"A+B*C?\\E$", "AAB", false},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        // The manual form takes a file path and a model; the path becomes fileName as given, and
        // no regex error may be logged.
        FirmwareSpec loaded("/tmp/picked/firmware.bin", c.model);
        EXPECT_FALSE(log.contains(Log::llError, "regex")) << c.model;
        EXPECT_EQ(loaded.appliesTo(c.drive, "ANY SERIAL", "ANY REV", "any", 1ull), c.applies) << c.model << " / " << c.drive;
        EXPECT_EQ(loaded.version(), "Manual");
        EXPECT_EQ(loaded.displayVersion(), "Manual");
        EXPECT_EQ(loaded.url(), "");
        EXPECT_EQ(loaded.fileName(), "/tmp/picked/firmware.bin");
        EXPECT_EQ(loaded.sequenceNumber(), 1);
        EXPECT_FALSE(loaded.updateProcess());
        // One rule, whose serial and version patterns accept anything.
        ASSERT_EQ(loaded.rules().size(), 1u);
        EXPECT_EQ(loaded.rules()[0].serialPattern(), "^.*");
        EXPECT_EQ(loaded.rules()[0].versionPattern(), "^.*");
    }
}

}  // namespace

}  // namespace FirmwareOfferTestUnit
