/*
 * Checks SCSISense decoding of fixed and descriptor sense data and the ATA register values it
 * extracts. It also covers the error logging and partial decoding of malformed input and the text
 * helpers senseKeyName, senseFormatName, describeSenseText and senseInWords. Sample byte vectors
 * are decoded through senseOf, and malformed cases are read under a CaptureLog to check the error
 * text. When sg_decode_sense is installed, the same samples are passed to it and its lowercased
 * output must agree with ours. Otherwise that test is skipped.
 */
#include "devices/SCSISense.h"
#include "support/CaptureLog.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace SCSISenseTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DevOp;

namespace {

// Every sample is decoded with the same first argument of 2. Only the bytes and their count vary.
SCSISense senseOf(const std::vector<u8>& bytes)
{
    return SCSISense(2, bytes.data(), static_cast<u32>(bytes.size()));
}

// Each char goes through unsigned char before tolower, since passing a negative char value to
// tolower is undefined.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// sg_decode_sense's reading of the bytes; empty when the tool is missing.
std::string decodeWithSgUtils(const std::vector<u8>& bytes)
{
    // Each byte is appended as a space and two lowercase hex digits. hex holds those three
    // characters plus the terminator.
    std::string command = "sg_decode_sense";
    char hex[4];
    for (u8 b : bytes) {
        std::snprintf(hex, sizeof(hex), " %02x", b);
        command += hex;
    }
    return TestSupport::runTool(command, TestSupport::ToolErrors::Apart).output;
}

// Additional length 0x0A at byte 7 gives 8 + 10 = 18 bytes in all. The ASC 0x24 sits at byte 12.
const std::vector<u8> kFixedIllegalRequest = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                                              0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00};
// Additional length 0x0E gives 8 + 14 = 22 bytes. One descriptor of type 0x09 and length 0x0C
// starts at byte 8.
const std::vector<u8> kDescriptorATAReturn = {0x72, 0x01, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x0E, 0x09, 0x0C, 0x01,
                                              0x04, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32, 0x41, 0x42, 0xE0, 0x51};
// libata's fixed-format answer to SMART RETURN STATUS with CK_COND: registers in the
// information and command-specific information fields.
const std::vector<u8> kFixedATAReturn = {0xF0, 0x00, 0x01, 0x00, 0x50, 0x00, 0x00, 0x0A, 0x00,
                                         0x00, 0x4F, 0xC2, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x00};

}  // namespace

TEST(SCSISense, FixedFormatIllegalRequest)
{
    SCSISense s = senseOf(kFixedIllegalRequest);
    EXPECT_TRUE(s.isDecoded());
    EXPECT_EQ(s.getResponseCode(), 0x70u);
    EXPECT_EQ(s.getSenseKey(), 5u);
    EXPECT_EQ(s.getASC(), 0x24);
    EXPECT_EQ(s.getASCQ(), 0x00);
    EXPECT_EQ(s.getAdditionalLength(), 10u);
    EXPECT_FALSE(s.hasATAReturn());
    // The text shows ASC and ASCQ in decimal (0x24 becomes 36) and then every raw byte in
    // lowercase hex.
    EXPECT_EQ(describeSenseText(s),
              "CURRENT FIXED ASC 36 ASQ 0 SK ILLEGAL REQUEST Data: "
              "70 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00");
}

TEST(SCSISense, DescriptorFormatWithATAStatusReturn)
{
    SCSISense s = senseOf(kDescriptorATAReturn);
    EXPECT_TRUE(s.isDecoded());
    EXPECT_EQ(s.getSenseKey(), 1u);
    EXPECT_EQ(s.getASCQ(), 0x1D);
    ASSERT_TRUE(s.hasATAReturn());
    // From descriptor bytes 11 to 21, the pairs 11/12, 21/22, 31/32 and 41/42 split into previous
    // then current. Byte 11 (0x04) goes to current alone, and 0xE0 and 0x51 go to current with
    // zero in previous.
    const u8 current[7] = {0x04, 0x12, 0x22, 0x32, 0x42, 0xE0, 0x51};
    const u8 previous[7] = {0x00, 0x11, 0x21, 0x31, 0x41, 0x00, 0x00};
    EXPECT_TRUE(std::equal(current, current + 7, s.getATAReturnCurrent()));
    EXPECT_TRUE(std::equal(previous, previous + 7, s.getATAReturnPrevious()));
    // ASQ 29 is 0x1D in decimal. rfind at position 0 tests only that the text starts with this
    // prefix.
    EXPECT_EQ(describeSenseText(s).rfind("CURRENT DESCRIPTOR ASC 0 ASQ 29 SK RECOVERED ERROR Data: 72 01 00 1d", 0), 0u);
}

TEST(SCSISense, FixedFormatATAReturnIsTakenOnRequest)
{
    // Fixed sense carries no ATA return until takeFixedATAReturn is called. Then byte 4 (0x50)
    // becomes current[6], and bytes 10 and 11 (0x4F, 0xC2) become current[3] and current[4]. The
    // call returns false for descriptor sense.
    SCSISense s = senseOf(kFixedATAReturn);
    EXPECT_FALSE(s.hasATAReturn());
    ASSERT_TRUE(s.takeFixedATAReturn());
    const u8 current[7] = {0x00, 0x00, 0x00, 0x4F, 0xC2, 0x00, 0x50};
    EXPECT_TRUE(std::equal(current, current + 7, s.getATAReturnCurrent()));
    EXPECT_FALSE(senseOf(kDescriptorATAReturn).takeFixedATAReturn());
}

// In the short cases, 17 bytes of fixed data and 3 bytes of descriptor data, the sense stays
// undecoded. Response code 0x7F is also left undecoded, with no error logged.
TEST(SCSISense, MalformedDataIsLoggedAndLeftUndecodedOrPartial)
{
    struct Case {
        std::vector<u8> bytes;
        bool decoded;
        const char* logged;  // error-level text, or null
    };
    std::vector<u8> fixed17(kFixedIllegalRequest.begin(), kFixedIllegalRequest.end() - 1);
    std::vector<u8> badLength = {0x72, 0x01, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x18, 0x09, 0x0A, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0xE0, 0x51};
    // The descriptor at byte 8 claims 6 bytes, but only 12 - 10 = 2 remain after its header.
    std::vector<u8> overlong = {0x72, 0x05, 0x20, 0x00, 0x00, 0x00, 0x00, 0x04, 0x02, 0x06, 0x00, 0x00};
    // The additional length of 0x10 claims 16 bytes, while 10 - 8 = 2 follow the header.
    std::vector<u8> shortAdditional = {0x72, 0x05, 0x20, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x06};
    // Descriptor type 0x0A is logged in decimal as 10, and decoding still counts as done.
    std::vector<u8> unhandled = {0x72, 0x05, 0x20, 0x00, 0x00, 0x00, 0x00, 0x04, 0x0A, 0x02, 0x00, 0x00};
    std::vector<u8> tinySKS = {0x72, 0x05, 0x20, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00};
    const Case cases[] = {
        {fixed17, false, "Fixed sense data too short: 17 bytes"},
        {{0x7F, 0x00, 0x05}, false, nullptr},
        {{0x72, 0x01, 0x00}, false, "too short"},
        {badLength, true, "Unexpected length 10 of ATA return sense data"},
        {overlong, true, "Sense data at 8 indicates 6 expected bytes, only 2 available"},
        {shortAdditional, true, "Additional sense data too short:16 expected, 2 provided"},
        {unhandled, true, "Unhandled sense data descriptor type 10"},
        {tinySKS, true, nullptr},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        SCSISense s = senseOf(c.bytes);
        EXPECT_EQ(s.isDecoded(), c.decoded) << describeSenseText(s);
        if (c.logged) {
            EXPECT_TRUE(log.contains(Log::llError, c.logged)) << c.logged;
        }
        // Any undecoded sense describes itself with the "Not decoded: " prefix.
        if (!c.decoded) {
            EXPECT_EQ(describeSenseText(s).rfind("Not decoded: ", 0), 0u);
        }
    }
    // The descriptor after the one of unexpected length is still read.
    SCSISense s = senseOf(badLength);
    EXPECT_TRUE(s.hasATAReturn());
    EXPECT_EQ(s.getATAReturnCurrent()[6], 0x51);
}

TEST(SCSISense, EmptyAndNames)
{
    // A default-constructed sense and one built from null with zero length both count as decoded
    // and empty.
    SCSISense empty;
    EXPECT_TRUE(empty.isDecoded());
    EXPECT_EQ(describeSenseText(empty), "Empty sense data");
    EXPECT_EQ(describeSenseText(SCSISense(0, nullptr, 0)), "Empty sense data");
    // Keys 0xC and 0x10 both fall back to "<UNKNOWN>". 0x7F names vendor-specific sense, while
    // 0x74 has no name.
    EXPECT_EQ(senseKeyName(0xC), "<UNKNOWN>");
    EXPECT_EQ(senseKeyName(0xB), "ABORTED COMMAND");
    EXPECT_EQ(senseKeyName(0x10), "<UNKNOWN>");
    EXPECT_EQ(senseFormatName(0x7F), "VENDOR SPECIFIC");
    EXPECT_EQ(senseFormatName(0x74), "<UNKNOWN>");
}

// Our reading of the samples agrees with sg3_utils' independent decoder.
TEST(SCSISense, AgreesWithSgDecodeSense)
{
    // One sample is decoded as a probe, and empty output means the tool is absent.
    if (decodeWithSgUtils(kFixedIllegalRequest).empty())
        GTEST_SKIP() << "sg_decode_sense is not installed";
    struct Case {
        const std::vector<u8>* bytes;
        const char* format;     // sg3_utils' words for the format
        const char* registers;  // sg3_utils' words for the ATA registers, or null
    };
    const Case cases[] = {
        {&kFixedIllegalRequest, "fixed format, current", nullptr},
        {&kDescriptorATAReturn, "descriptor format, current", "error=0x4"},
        {&kFixedATAReturn, "fixed format, current", "error=0x0, status=0x50, device=0x0"},
    };
    for (const Case& c : cases) {
        SCSISense ours = senseOf(*c.bytes);
        std::string theirs = lower(decodeWithSgUtils(*c.bytes));
        EXPECT_NE(theirs.find(c.format), std::string::npos) << theirs;
        // Our key name, lowercased, must appear after "sense key: ", so our names have to match
        // sg3_utils' wording.
        EXPECT_NE(theirs.find("sense key: " + lower(senseKeyName(ours.getSenseKey()))), std::string::npos) << theirs;
        if (c.registers) {
            EXPECT_NE(theirs.find(c.registers), std::string::npos) << theirs;
        }
    }
    // The LBA 0x413121423222 shown there is the previous bytes 41, 31 and 21 followed by the
    // current bytes 42, 32 and 22. The count 0x1112 is previous 0x11 with current 0x12.
    std::string descriptor = lower(decodeWithSgUtils(kDescriptorATAReturn));
    EXPECT_NE(descriptor.find("ata pass through information available"), std::string::npos);
    EXPECT_NE(descriptor.find("status=0x51"), std::string::npos);
    EXPECT_NE(descriptor.find("device=0xe0"), std::string::npos);
    // The 48-bit LBA and 16-bit count as sg3_utils assembles them from the same bytes that we
    // read as current and previous registers.
    EXPECT_NE(descriptor.find("count=0x1112 lba=0x413121423222"), std::string::npos) << descriptor;
}

// A sense a person is shown: the key in words, a common additional code in words after it, the
// raw code in brackets; a code without words of its own keeps the key's words alone.
TEST(SCSISenseTest, SenseInWords)
{
    // The key prints as one hex digit, and ASC and ASCQ as two uppercase digits each. An unknown
    // key such as 0xF gets a generic sentence.
    const struct {
        u32 key;
        u8 asc;
        u8 ascq;
        const char* words;
    } cases[] = {
        {0xB, 0x00, 0x1D, "The drive aborted the command: the drive rejected the ATA command. [B/00/1D]"},
        {0x5, 0x24, 0x00, "The drive refused the request: a field of the command is invalid. [5/24/00]"},
        {0x3, 0x11, 0x00, "The drive could not read or write its medium: a block could not be read. [3/11/00]"},
        {0x2, 0x04, 0x09, "The drive is not ready: a self-test is in progress. [2/04/09]"},
        {0x4, 0x99, 0x01, "The drive reports a hardware fault. [4/99/01]"},
        {0xF, 0x00, 0x00, "The drive reported an unknown condition. [F/00/00]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(senseInWords(c.key, c.asc, c.ascq), c.words);
}

}  // namespace SCSISenseTestUnit
