// What an offer document may cost: its size is limited far below a download's, and a pattern
// that backtracks without end costs a bounded number of steps, each hit of a limit logged.
#include "firmware/FirmwareOffer.h"

#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace OfferLimitsTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

std::string offer(int sequence, const std::string& rules)
{
    return "<Firmware Version=\"2.0\" URL=\"https://example.org/fw/image.bin\" DisplayVersion=\"2.0\" SequenceNumber=\"" +
           std::to_string(sequence) + "\">" + rules + "</Firmware>";
}

std::string rule(const std::string& model)
{
    return "<AppliesTo ModelPattern=\"" + model + "\" SerialPattern=\".*\" VersionPattern=\".*\"/>";
}

// A document of exactly the given size (when it is large enough), padded with a comment.
std::string documentOfSize(std::size_t size, const std::string& offers)
{
    std::string text = "<FirmwareOffers>" + offers + "</FirmwareOffers>";
    const std::size_t frame = std::string("<!---->").size();
    if (size > text.size() + frame)
        text += "<!--" + std::string(size - text.size() - frame, 'x') + "-->";
    return text;
}

}  // namespace

TEST(OfferDocument, SizeParseAndSequenceNumbersDecideWhetherItIsRead)
{
    const std::string two = offer(1, rule("SSD")) + offer(2, rule("HDD"));
    const struct {
        const char* what;
        std::string xml;
        bool read;
        const char* logged;
    } cases[] = {
        {"two offers", documentOfSize(0, two), true, ""},
        {"exactly at the limit", documentOfSize(FirmwareSpec::kMaxDocumentBytes, two), true, ""},
        {"one byte over the limit", documentOfSize(FirmwareSpec::kMaxDocumentBytes + 1, two), false,
         "Firmware offer document of 262145 bytes is larger than the limit of 262144 bytes; not read"},
        {"not XML", "<FirmwareOffers><Firmware", false, "Invalid firmware specification XML"},
        {"a sequence number twice", documentOfSize(0, offer(7, rule("A")) + offer(7, rule("B"))), false,
         "Duplicate sequence number 7"},
        {"an offer that does not load", documentOfSize(0, offer(1, "")), false, "No AppliesTo elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::CaptureLog log;
        std::map<i32, std::unique_ptr<FirmwareSpec>> offers;
        offers.emplace(99, std::make_unique<FirmwareSpec>());
        EXPECT_EQ(FirmwareSpec::readDocument(c.xml, offers), c.read);
        if (c.read) {
            ASSERT_EQ(offers.size(), 2u);
            EXPECT_EQ(offers.begin()->first, 1);
        } else {
            // What was there stays.
            EXPECT_EQ(offers.size(), 1u);
            EXPECT_TRUE(log.contains(Log::llError, c.logged));
        }
    }
}

TEST(OfferPatterns, BacktrackingIsBoundedAndLoggedAndOrdinaryPatternsStillMatch)
{
    // 200 rules of a pattern that backtracks exponentially on a model of 30 "a" and a "!".
    std::string rules;
    for (int i = 0; i < 200; ++i)
        rules += rule("(a+)+$");
    TestSupport::CaptureLog log;
    std::map<i32, std::unique_ptr<FirmwareSpec>> offers;
    ASSERT_TRUE(FirmwareSpec::readDocument(documentOfSize(0, offer(1, rules)), offers));
    const FirmwareSpec& hostile = *offers.at(1);
    EXPECT_FALSE(hostile.appliesTo(std::string(30, 'a') + "!", "S1", "F1", "", 256000000000ull));
    EXPECT_TRUE(log.contains(Log::llWarning, "Firmware offer pattern '^(a+)+$' reached the match limit on '"));
    // A model it does match is found at once.
    EXPECT_TRUE(hostile.appliesTo("aaaa", "S1", "F1", "", 256000000000ull));

    const struct {
        const char* pattern;
        const char* model;
        bool applies;
    } cases[] = {
        {"(SSD|HDD)[ -]?[0-9]+(GB|TB)", "ssd-512GB", true},
        {"VELDRIN (PRO|EVO)? ?[0-9]{3,4}", "Veldrin 9000 Plus", true},
        {"(.*)X(.*)Y(.*)Z$", "AAAAAAAAAAXBBBBBBBBBBBYCCCCCCCCCCCZ", true},
        {"(.*)X(.*)Y(.*)Z$", "AAAAAAAAAAXBBBBBBBBBBBYCCCCCCCCCCCQ", false},
    };
    for (const auto& c : cases) {
        std::map<i32, std::unique_ptr<FirmwareSpec>> one;
        ASSERT_TRUE(FirmwareSpec::readDocument(documentOfSize(0, offer(1, rule(c.pattern))), one));
        TestSupport::CaptureLog quiet;
        EXPECT_EQ(one.at(1)->appliesTo(c.model, "S", "F", "", 1), c.applies) << c.pattern;
        EXPECT_FALSE(quiet.contains("reached the")) << c.pattern;
    }
}

}  // namespace OfferLimitsTestUnit
