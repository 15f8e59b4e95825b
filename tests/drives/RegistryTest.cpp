/*
 * Tests how Registry loads SMART data definitions from XML, and how it matches drives to them.
 * Each document is built as text by small helpers, parsed into a TiXmlDocument and handed to
 * Registry::load, with CaptureLog collecting the error lines that the refusal cases check for.
 * Further tests cover inheritance resolution, the force-treat-as-indicator flag, and DataFormat
 * parsing into byte fields. The matching tests load one definition and call Registry::match with
 * the model, serial, firmware, controller and capacity of a Drive.
 */
#include "drives/Registry.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <string>

namespace RegistryTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// Loads a document given as text into the registry; the XML itself must parse.
bool loadText(Registry& registry, const std::string& text)
{
    // A parse error only records a failed expectation and does not stop the test, so the null-root
    // check below is what keeps load from being handed a missing element.
    XML::TiXmlDocument document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.Error()) << document.ErrorDesc();
    if (!document.RootElement())
        return false;
    return registry.load(*document.RootElement());
}

// Always ID 5 named Reallocated and displayed; extra lands inside the tag, so two calls in one
// definition produce the duplicate ID 5 case.
std::string attribute(const std::string& extra) { return "<Attribute ID='5' Name='Reallocated' Display='true' " + extra + "/>"; }

// extra goes into the opening tag, which is how Inherits and DefaultDataFormat are supplied;
// definition("A", 10, "") yields "<SmartDataDefinition Name='A' Priority='10'
// ></SmartDataDefinition>".
std::string definition(const std::string& name, int priority, const std::string& body, const std::string& extra = "")
{
    return "<SmartDataDefinition Name='" + name + "' Priority='" + std::to_string(priority) + "' " + extra + ">" + body +
           "</SmartDataDefinition>";
}

// A rule with no leaves matches any drive: it is what lets Fallback catch "Y" and "XX", and the
// empty rule in ZeroCapacity match.
const std::string kMatchAll = "<DeviceClassificationRule/>";

struct LoadCase {
    const char* label;
    std::string document;
    // A null value also demands that nothing at all is logged, not just no error.
    const char* logged;  // expected error text; null when the load succeeds without any
};

class RegistryLoadTest : public ::testing::TestWithParam<LoadCase> {};

// gtest builds a streamed failure message only when the expectation fails, so front() below is
// reached only when entries exist. The second message guards for the empty log itself.
TEST_P(RegistryLoadTest, ReportsEachRefusal)
{
    const LoadCase& c = GetParam();
    TestSupport::CaptureLog log;
    Registry registry;
    bool loaded = loadText(registry, c.document);
    if (!c.logged) {
        EXPECT_TRUE(loaded);
        EXPECT_TRUE(log.entries().empty()) << log.entries().front().text;
        return;
    }
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(log.contains(Log::llError, c.logged)) << (log.entries().empty() ? "nothing logged" : log.entries().front().text);
}

// IdHuge is 2^32 + 5, which must not wrap to a valid 5. The DataFormat cases show that lengths
// must be closed and nonzero, may be octal with a leading 0 (so 08 is refused), and must total at
// most eight bytes: 4+5 and nine singles both reach 9. The two UnknownParent cases share one
// document to check two separate log lines. In Valid, spaces around entries and an empty
// DataFormat or DefaultDataFormat are accepted, and 4294967295 is the largest MaxSize.
const LoadCase kLoadCases[] = {
    {"NoDefinitions", "<Root><Other/></Root>", "No SmartDataDefinition element in the document"},
    {"NameMissing", "<R><SmartDataDefinition Priority='1'/></R>", "Definition without Name attribute"},
    {"PriorityMissing", "<R><SmartDataDefinition Name='A'/></R>", "Definition without valid Priority attribute"},
    {"DuplicatePriority", "<R>" + definition("A", 10, "") + definition("B", 10, "") + "</R>",
     "Duplicate SmartDataDefinition priority 10"},
    {"DuplicateName", "<R>" + definition("A", 1, "") + definition("A", 2, "") + "</R>",
     "Duplicate SmartDataDefinition name A"},
    {"UnknownParent", "<R>" + definition("A", 1, "", "Inherits='Nobody'") + "</R>", "Could not resolve inheritance"},
    {"UnknownParentNamed", "<R>" + definition("A", 1, "", "Inherits='Nobody'") + "</R>", "Ancestor Nobody of A doesn't exist"},
    {"Cycle", "<R>" + definition("A", 1, "", "Inherits='B'") + definition("B", 2, "", "Inherits='A'") + "</R>",
     "Could not resolve inheritance"},
    {"SelfParent", "<R>" + definition("A", 1, "", "Inherits='A'") + "</R>", "Could not resolve inheritance"},
    {"IdZero", "<R>" + definition("A", 1, "<Attribute ID='0' Name='x' Display='true'/>") + "</R>",
     "Invalid ID attribute in 'Attribute' element"},
    {"Id256", "<R>" + definition("A", 1, "<Attribute ID='256' Name='x' Display='true'/>") + "</R>",
     "Invalid ID attribute in 'Attribute' element"},
    {"IdNegative", "<R>" + definition("A", 1, "<Attribute ID='-3' Name='x' Display='true'/>") + "</R>",
     "Invalid ID attribute in 'Attribute' element"},
    {"IdHuge", "<R>" + definition("A", 1, "<Attribute ID='4294967301' Name='x' Display='true'/>") + "</R>",
     "Invalid ID attribute in 'Attribute' element"},
    {"IdMissing", "<R>" + definition("A", 1, "<Attribute Name='x' Display='true'/>") + "</R>",
     "Invalid ID attribute in 'Attribute' element"},
    {"AttributeNameMissing", "<R>" + definition("A", 1, "<Attribute ID='5' Display='true'/>") + "</R>",
     "Missing Name attribute in 'Attribute' element"},
    {"DuplicateId", "<R>" + definition("A", 1, attribute("") + attribute("")) + "</R>", "Duplicate attribute ID 5"},
    {"DisplayMissing", "<R>" + definition("A", 1, "<Attribute ID='5' Name='x'/>") + "</R>",
     "Missing Display attribute in 'Attribute' element"},
    {"DisplayYes", "<R>" + definition("A", 1, "<Attribute ID='5' Name='x' Display='yes'/>") + "</R>",
     "Invalid Display attribute in 'Attribute' element"},
    {"DataFormatShortLength", "<R>" + definition("A", 1, attribute("DataFormat='Raw[6'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: Raw[6"},
    {"DataFormatUnclosed", "<R>" + definition("A", 1, attribute("DataFormat='Raw[66'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: Raw[66"},
    {"DataFormatZero", "<R>" + definition("A", 1, attribute("DataFormat='Raw[0]'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: Raw[0]"},
    {"DataFormatNotNumber", "<R>" + definition("A", 1, attribute("DataFormat='Raw[x]'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: Raw[x]"},
    {"DataFormatBadOctal", "<R>" + definition("A", 1, attribute("DataFormat='Raw[08]'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: Raw[08]"},
    {"DataFormatPastEight", "<R>" + definition("A", 1, attribute("DataFormat='A[4],B[5]'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: A[4],B[5]"},
    {"DataFormatHugeLength", "<R>" + definition("A", 1, attribute("DataFormat='A[0x7fffffffffff]'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: A[0x7fffffffffff]"},
    {"DataFormatNineSingles", "<R>" + definition("A", 1, attribute("DataFormat='a,b,c,d,e,f,g,h,i'")) + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: a,b,c,d,e,f,g,h,i"},
    {"DataFormatDuplicateName", "<R>" + definition("A", 1, attribute("DataFormat='A[1],A[2]'")) + "</R>",
     "Duplicate value name in DataFormat attribute: A"},
    {"DefaultDataFormatBad", "<R>" + definition("A", 1, attribute(""), "DefaultDataFormat='Raw[9]'") + "</R>",
     "Invalid DataFormat attribute in 'Attribute' element: Raw[9]"},
    {"RegexMissing", "<R>" + definition("A", 1, "<DeviceClassificationRule><Model/></DeviceClassificationRule>") + "</R>",
     "Model element without Regex attribute"},
    {"RegexInvalid",
     "<R>" + definition("A", 1, "<DeviceClassificationRule><Serial Regex='(abc'/></DeviceClassificationRule>") + "</R>",
     "Serial element with invalid Regex '(abc'."},
    {"RegexEmpty",
     "<R>" + definition("A", 1, "<DeviceClassificationRule><Firmware Regex=''/></DeviceClassificationRule>") + "</R>",
     "Firmware element with empty Regex attribute."},
    {"CaseSensitiveBad",
     "<R>" +
         definition("A", 1,
                    "<DeviceClassificationRule><Controller Regex='x' CaseSensitive='maybe'/></DeviceClassificationRule>") +
         "</R>",
     "Controller element with invalid CaseSensitive attribute."},
    {"NestedRuleBadRegex",
     "<R>" +
         definition("A", 1,
                    "<DeviceClassificationRule><DeviceClassificationRule><Model Regex='[x'/></DeviceClassificationRule>"
                    "</DeviceClassificationRule>") +
         "</R>",
     "Model element with invalid Regex '[x'."},
    {"MinAboveMax",
     "<R>" +
         definition("A", 1,
                    "<DeviceClassificationRule><MinSize Value='500'/><MaxSize Value='256'/></DeviceClassificationRule>") +
         "</R>",
     "DeviceClassificationRule element with MinSize 500 above MaxSize 256"},
    {"MinSizeNegative",
     "<R>" + definition("A", 1, "<DeviceClassificationRule><MinSize Value='-1'/></DeviceClassificationRule>") + "</R>",
     "MinSize element with invalid Value attribute '-1'."},
    {"MaxSizeTooLarge",
     "<R>" + definition("A", 1, "<DeviceClassificationRule><MaxSize Value='4294967296'/></DeviceClassificationRule>") +
         "</R>",
     "MaxSize element with invalid Value attribute '4294967296'."},
    {"MaxSizeMissingValue",
     "<R>" + definition("A", 1, "<DeviceClassificationRule><MaxSize/></DeviceClassificationRule>") + "</R>",
     "MaxSize element with invalid Value attribute ''."},
    {"Valid",
     "<R>" +
         definition("A", 1,
                    attribute("DataFormat=' Worst[1], Raw[2], Min[2], Max[2] '") + kMatchAll +
                        "<DeviceClassificationRule><Model Regex='x' CaseSensitive='TRUE'/><MinSize Value='0'/>"
                        "<MaxSize Value='4294967295'/></DeviceClassificationRule>") +
         definition("B", 2, attribute("DataFormat=''"), "Inherits='A' DefaultDataFormat=''") + "</R>",
     nullptr},
};

// Labels become test names, so each must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryLoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(RegistryLoad, EmptyDocumentLoadsNothingAndFails)
{
    Registry registry;
    // A document without any SmartDataDefinition both fails and leaves nothing behind.
    EXPECT_FALSE(loadText(registry, "<Root><Other/></Root>"));
    EXPECT_TRUE(registry.definitions().empty());
}

// A failed load must also discard what an earlier successful load put in, not just refuse the new
// document.
TEST(RegistryLoad, FailingDefinitionOrDuplicateLeavesRegistryEmpty)
{
    TestSupport::CaptureLog log;
    Registry registry;
    ASSERT_TRUE(loadText(registry, "<R>" + definition("Old", 1, kMatchAll) + "</R>"));
    // Both definitions use priority 1, so the duplicate-priority refusal clears Old.
    EXPECT_FALSE(loadText(registry, "<R>" + definition("A", 1, "") + definition("B", 1, "") + "</R>"));
    EXPECT_TRUE(registry.definitions().empty());
    // The second definition has no Priority, so this refusal clears the registry as well.
    EXPECT_FALSE(loadText(registry, "<R>" + definition("A", 1, "") + "<SmartDataDefinition Name='B'/></R>"));
    EXPECT_TRUE(registry.definitions().empty());
}

TEST(RegistryLoad, NamesTheDefinitionThatFailed)
{
    TestSupport::CaptureLog log;
    Registry registry;
    EXPECT_FALSE(loadText(registry, "<R>\n" + definition("Good", 1, "") + "\n" +
                                        definition("Bad", 2, "<Attribute ID='5' Name='x' Display='maybe'/>") + "</R>"));
    EXPECT_TRUE(log.contains(Log::llError, "SmartDataDefinition 'Bad' at line 3 could not be loaded"));
}

// Unlike the refusals above, an unresolved Inherits fails the load but keeps both parsed
// definitions.
TEST(RegistryLoad, UnresolvedInheritanceKeepsDefinitions)
{
    TestSupport::CaptureLog log;
    Registry registry;
    EXPECT_FALSE(loadText(registry, "<R>" + definition("A", 1, "") + definition("B", 2, "", "Inherits='C'") + "</R>"));
    EXPECT_EQ(registry.definitions().size(), 2u);
}

// A Priority that is present but not numeric is read as 0 and accepted, while a missing one is
// refused. The lookup of "a" shows that findByName is case-sensitive.
TEST(RegistryLoad, PriorityThatIsNotANumberIsZero)
{
    Registry registry;
    ASSERT_TRUE(loadText(registry, "<R><SmartDataDefinition Name='A' Priority='abc'/></R>"));
    ASSERT_NE(registry.findByName("A"), nullptr);
    EXPECT_EQ(registry.findByName("A")->priority(), 0);
    EXPECT_EQ(registry.findByName("a"), nullptr);
}

TEST(RegistryLoad, InheritanceAccumulatesAncestorsNearestWinning)
{
    // C inherits B inherits A; C is listed first and has the lowest priority, so its parent is
    // only resolved in a later pass.
    const std::string doc =
        "<R>" +
        definition("C", 1, "<Attribute ID='3' Name='C3' Display='true'/>", "Inherits='B'") +
        definition("A", 3,
                   "<Attribute ID='1' Name='A1' Display='true'/><Attribute ID='2' Name='A2' Display='false'"
                   " DataFormat='Raw[8]'/>") +
        definition("B", 2, "<Attribute ID='2' Name='B2' Display='true'/><Attribute ID='3' Name='B3' Display='true'/>",
                   "Inherits='A' DefaultDataFormat='Value[2]'") +
        "</R>";
    Registry registry;
    ASSERT_TRUE(loadText(registry, doc));
    const Definition* c = registry.findByName("C");
    ASSERT_NE(c, nullptr);
    // The three IDs come from three levels: 1 only from A, 2 from both A and B, 3 from both B and
    // C.
    ASSERT_EQ(c->attributes().size(), 3u);
    EXPECT_EQ(c->attribute(1)->name(), "A1");
    // B's own attribute 2 replaces A's. Having no DataFormat, it takes B's DefaultDataFormat
    // Value[2], not A's Raw[8].
    EXPECT_EQ(c->attribute(2)->name(), "B2");
    EXPECT_TRUE(c->attribute(2)->hasValueField("Value"));
    EXPECT_FALSE(c->attribute(2)->hasValueField("Raw"));
    EXPECT_EQ(c->attribute(3)->name(), "C3");
    EXPECT_TRUE(c->attribute(3)->hasValueField("Raw"));  // C's own default, not B's
    // None of A, B or C defines rules, so this checks that resolving inheritance adds none.
    EXPECT_TRUE(c->rules().empty());
    // C sets no DefaultDataFormat and does not take B's Value[2], so it reports the built-in
    // "Worst[1],Raw[6]".
    EXPECT_EQ(c->defaultDataFormat(), "Worst[1],Raw[6]");
}

TEST(RegistryForceFlag, ReachesEveryAttributeBeforeAndAfterLoading)
{
    const std::string doc = "<R>" + definition("A", 1, attribute("")) +
                            definition("B", 2, "<Attribute ID='9' Name='Hours' Display='true'/>", "Inherits='A'") + "</R>";
    Registry registry;
    // Set before loading, the flag must reach attributes parsed later, including ID 5, which B
    // gets from A.
    registry.setForceTreatAsIndicator(true);
    ASSERT_TRUE(loadText(registry, doc));
    EXPECT_TRUE(registry.findByName("B")->attribute(5)->forceTreatAsIndicator());
    EXPECT_TRUE(registry.findByName("B")->attribute(9)->forceTreatAsIndicator());
    registry.setForceTreatAsIndicator(false);
    EXPECT_FALSE(registry.findByName("B")->attribute(5)->forceTreatAsIndicator());
    EXPECT_FALSE(registry.findByName("A")->forceTreatAsIndicator());
}

struct DataFormatCase {
    const char* dataFormat;
    // Each expected field gives name, offset and length in that order, as the brace initialisers
    // below use.
    std::vector<AttributeValueField> fields;  // in offset order
};

class DataFormatTest : public ::testing::TestWithParam<DataFormatCase> {};

// Offsets accumulate from zero in list order, each field starting where the previous one ends.
TEST_P(DataFormatTest, LaysFieldsFromOffsetZero)
{
    AttributeDefinition attribute;
    ASSERT_TRUE(attribute.parseDataFormat(GetParam().dataFormat));
    ASSERT_EQ(attribute.valueFields().size(), GetParam().fields.size());
    for (const AttributeValueField& expected : GetParam().fields) {
        ASSERT_TRUE(attribute.hasValueField(expected.name)) << expected.name;
        EXPECT_EQ(attribute.valueField(expected.name).offset, expected.offset) << expected.name;
        EXPECT_EQ(attribute.valueField(expected.name).length, expected.length) << expected.name;
    }
}

// "Worst[1], Raw[2], Min[2], Max[2]" gives offsets 0, 1, 3 and 5. An empty entry between commas
// becomes an unnamed one-byte field. Blank text yields no fields. 0x6 is hex and 010 is octal 8.
// Names may hold spaces. Eight one-byte fields exactly fill the eight-byte limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFormatTest,
    ::testing::Values(DataFormatCase{"Worst[1],Raw[6]", {{"Worst", 0, 1}, {"Raw", 1, 6}}},
                      DataFormatCase{"Worst[1], Raw[2], Min[2], Max[2]",
                                     {{"Worst", 0, 1}, {"Raw", 1, 2}, {"Min", 3, 2}, {"Max", 5, 2}}},
                      DataFormatCase{"Worst[1],,Raw[6]", {{"Worst", 0, 1}, {"", 1, 1}, {"Raw", 2, 6}}},
                      DataFormatCase{"", {}}, DataFormatCase{"   ", {}},
                      DataFormatCase{"Raw[0x6]", {{"Raw", 0, 6}}}, DataFormatCase{"Raw[010]", {{"Raw", 0, 8}}},
                      DataFormatCase{"Big Value[8]", {{"Big Value", 0, 8}}},
                      DataFormatCase{"a,b,c,d,e,f,g,h", {{"a", 0, 1}, {"b", 1, 1}, {"c", 2, 1}, {"d", 3, 1},
                                                         {"e", 4, 1}, {"f", 5, 1}, {"g", 6, 1}, {"h", 7, 1}}}));

TEST(AttributeDefinition, MissingFieldIsTheSharedEmptyOne)
{
    AttributeDefinition attribute;
    ASSERT_TRUE(attribute.parseDataFormat("Worst[1],Raw[6]"));
    // An unknown name returns an empty field with zero offset and length, rather than failing.
    const AttributeValueField& none = attribute.valueField("Min");
    EXPECT_EQ(none.name, "");
    EXPECT_EQ(none.offset, 0);
    EXPECT_EQ(none.length, 0);
    std::set<std::string> names{"Other"};
    // getValueNames adds to the caller's set without clearing it, so "Other" survives and the
    // unnamed fields are absent.
    attribute.getValueNames(names);
    EXPECT_EQ(names, (std::set<std::string>{"Other", "Raw", "Worst"}));
}

TEST(AttributeDefinition, DisplayIgnoresCase)
{
    XML::TiXmlDocument document;
    // Display is read case-insensitively ("TRUE" here, "False" below), and its own DataFormat
    // overrides the default passed to load.
    document.Parse("<Attribute ID='194' Name='Temperature' Display='TRUE' DataFormat='Raw[2]'/>");
    AttributeDefinition attribute;
    ASSERT_TRUE(attribute.load(*document.RootElement(), "Worst[1],Raw[6]"));
    EXPECT_EQ(attribute.id(), 194);
    EXPECT_TRUE(attribute.display());
    EXPECT_EQ(attribute.valueField("Raw").length, 2);
    XML::TiXmlDocument other;
    other.Parse("<Attribute ID='194' Name='Temperature' Display='False'/>");
    // Reusing the same object, a load without DataFormat falls back to the given default, so Raw
    // goes from 2 bytes back to 6.
    ASSERT_TRUE(attribute.load(*other.RootElement(), "Worst[1],Raw[6]"));
    EXPECT_FALSE(attribute.display());
    EXPECT_EQ(attribute.valueField("Raw").length, 6);
}

// --- matching ------------------------------------------------------------------------------

struct Drive {
    // The defaults matter to the cases below: SerialPattern relies on "S123", FirmwarePattern on
    // "FW01", ControllerEmpty on the empty controller, and the size cases on 256.
    Drive(std::string m, std::string s = "S123", std::string f = "FW01", std::string c = "", u32 gb = 256)
        : model(std::move(m)), serial(std::move(s)), firmware(std::move(f)), controller(std::move(c)), capacityGB(gb)
    {
    }
    std::string model;
    std::string serial;
    std::string firmware;
    std::string controller;
    u32 capacityGB;
};

std::string matched(const Registry& registry, const Drive& d)
{
    const Definition* definition = registry.match(d.model, d.serial, d.firmware, d.controller, d.capacityGB);
    return definition ? definition->name() : "<none>";
}

// The lower number wins: X (1) beats Fallback (5) for "X". NoRules has priority 0 but no rules, so
// it never matches. "XX" fails the anchored ^X$ and falls through to Fallback.
TEST(RegistryMatch, LowestPriorityThatMatchesWins)
{
    const std::string doc = "<R>" + definition("Fallback", 5, kMatchAll) +
                            definition("X", 1, "<DeviceClassificationRule><Model Regex='^X$'/></DeviceClassificationRule>") +
                            definition("NoRules", 0, attribute("")) + "</R>";
    Registry registry;
    ASSERT_TRUE(loadText(registry, doc));
    EXPECT_EQ(matched(registry, {"X"}), "X");
    EXPECT_EQ(matched(registry, {"Y"}), "Fallback");
    EXPECT_EQ(matched(registry, {"XX"}), "Fallback");
}

// Without a rule-less fallback, an unmatched drive gets no definition, and so does any drive on an
// empty registry.
TEST(RegistryMatch, NothingMatchesWithoutFallback)
{
    Registry registry;
    ASSERT_TRUE(loadText(registry, "<R>" + definition("X", 1, "<DeviceClassificationRule><Model Regex='X'/>"
                                                              "</DeviceClassificationRule>") + "</R>"));
    EXPECT_EQ(matched(registry, {"Y"}), "<none>");
    Registry empty;
    EXPECT_EQ(matched(empty, {"X"}), "<none>");
}

struct MatchCase {
    const char* label;
    // A plain pointer is enough because every case uses a string literal.
    const char* rule;  // body of one DeviceClassificationRule
    Drive drive;
    bool matches;
};

class RuleMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Wraps the case body in one top-level rule of a single definition, so a match means that rule
// alone accepted the drive.
TEST_P(RuleMatchTest, Matches)
{
    const MatchCase& c = GetParam();
    Registry registry;
    ASSERT_TRUE(loadText(registry, "<R>" + definition("D", 1, std::string("<DeviceClassificationRule>") + c.rule +
                                                                  "</DeviceClassificationRule>") + "</R>"));
    EXPECT_EQ(matched(registry, c.drive) == "D", c.matches);
}

// Patterns search anywhere in the value and ignore case unless CaseSensitive is some casing of
// true. Every leaf and nested rule inside a rule must match. Only the first Model leaf is used,
// which is why "A" matches despite Model 'B'. Size bounds are inclusive, and an empty controller
// fails any controller pattern.
const MatchCase kMatchCases[] = {
    {"SearchCaseless", "<Model Regex='SSD'/>", {"Foo SSD 256GB"}, true},
    {"SearchCaselessLower", "<Model Regex='SSD'/>", {"foo ssd"}, true},
    {"CaseSensitiveRefuses", "<Model Regex='SSD' CaseSensitive='true'/>", {"foo ssd"}, false},
    {"CaseSensitiveMatches", "<Model Regex='SSD' CaseSensitive='True'/>", {"Foo SSD"}, true},
    {"CaseSensitiveFalse", "<Model Regex='SSD' CaseSensitive='FALSE'/>", {"foo ssd"}, true},
    {"AnchoredWhole", "<Model Regex='^SSD$'/>", {"Foo SSD"}, false},
    {"SerialPattern", "<Serial Regex='^S1'/>", {"M"}, true},
    {"SerialPatternMiss", "<Serial Regex='^S9'/>", {"M"}, false},
    {"FirmwarePattern", "<Firmware Regex='^FW0[0-9]$'/>", {"M"}, true},
    {"ControllerPattern", "<Controller Regex='^2242$'/>", {"M", "S", "F", "2242"}, true},
    {"ControllerEmpty", "<Controller Regex='^2242$'/>", {"M"}, false},
    {"OnlyFirstModelCounts", "<Model Regex='A'/><Model Regex='B'/>", {"A"}, true},
    {"AllLeavesMustMatch", "<Model Regex='M'/><Firmware Regex='XX'/>", {"M"}, false},
    {"MinSizeInclusive", "<MinSize Value='256'/>", {"M", "S", "F", "", 256}, true},
    {"MinSizeBelow", "<MinSize Value='256'/>", {"M", "S", "F", "", 255}, false},
    {"MaxSizeInclusive", "<MaxSize Value='256'/>", {"M", "S", "F", "", 256}, true},
    {"MaxSizeAbove", "<MaxSize Value='256'/>", {"M", "S", "F", "", 257}, false},
    {"NoUpperBound", "<MinSize Value='1'/>", {"M", "S", "F", "", 0xFFFFFFFF}, true},
    {"ZeroCapacity", "", {"M", "S", "F", "", 0}, true},
    {"NestedAllMatch",
     "<Model Regex='M'/><DeviceClassificationRule><Firmware Regex='FW'/></DeviceClassificationRule>"
     "<DeviceClassificationRule><MaxSize Value='512'/></DeviceClassificationRule>",
     {"M"},
     true},
    {"NestedOneFails",
     "<Model Regex='M'/><DeviceClassificationRule><Firmware Regex='FW'/></DeviceClassificationRule>"
     "<DeviceClassificationRule><MaxSize Value='100'/></DeviceClassificationRule>",
     {"M"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RuleMatchTest, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Separate top-level rules are alternatives: a drive needs to satisfy only one of them, unlike the
// leaves inside a single rule.
TEST(RegistryMatch, AnyTopLevelRuleSuffices)
{
    Registry registry;
    ASSERT_TRUE(loadText(registry, "<R>" + definition("D", 1, "<DeviceClassificationRule><Model Regex='^A'/>"
                                                              "</DeviceClassificationRule><DeviceClassificationRule>"
                                                              "<Model Regex='^B'/></DeviceClassificationRule>") + "</R>"));
    EXPECT_EQ(matched(registry, {"A1"}), "D");
    EXPECT_EQ(matched(registry, {"B1"}), "D");
    EXPECT_EQ(matched(registry, {"C1"}), "<none>");
}

}  // namespace

}  // namespace RegistryTestUnit
