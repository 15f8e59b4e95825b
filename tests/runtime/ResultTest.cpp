/*
 * Checks the Result helpers. resultName gives every Result from 0 to 37 its own name and
 * "<Unknown>" outside that range, and streaming a Result prints the same name. mapOSError turns a
 * fixed table of OS error numbers into Results without logging, and logs exactly one error line
 * for any other number. The osError text helpers combine the system's message with the number, in
 * decimal or in hex.
 */
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/Result.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ResultTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(ResultName, NamesEveryCodeAndUnknownOutsideTheRange)
{
    EXPECT_STREQ(Utils::resultName(resOK), "resOK");
    EXPECT_STREQ(Utils::resultName(resInvalidRequestType), "resInvalidRequestType");
    EXPECT_STREQ(Utils::resultName(resNameTooLong), "resNameTooLong");
    // 38 and -1 lie just outside the 0..37 range that the loop below checks.
    EXPECT_STREQ(Utils::resultName(static_cast<Result>(38)), "<Unknown>");
    EXPECT_STREQ(Utils::resultName(static_cast<Result>(-1)), "<Unknown>");
    // The << v part adds the value to the failure message, so a gap in the name table shows which
    // code it is.
    for (i32 v = 0; v <= 37; ++v)
        EXPECT_STRNE(Utils::resultName(static_cast<Result>(v)), "<Unknown>") << v;
}

TEST(ResultName, StreamsAsItsName)
{
    std::ostringstream os;
    // 99 is outside the named range, so the stream operator falls back to the same "<Unknown>"
    // text as resultName.
    os << resNotSupported << "," << static_cast<Result>(99);
    EXPECT_EQ(os.str(), "resNotSupported,<Unknown>");
}

struct MapCase {
    i32 code;
    Result expected;
};

class MapOSErrorTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapOSErrorTest, MapsKnownCodesWithoutLogging)
{
    // CaptureLog collects log entries while it lives; an empty list proves that a known code maps
    // without writing any log line.
    TestSupport::CaptureLog log;
    EXPECT_EQ(Utils::mapOSError(GetParam().code), GetParam().expected);
    EXPECT_TRUE(log.entries().empty());
}

// Several OS numbers share one Result: 1 and 50 both give resInvalidRequestType, and 21 and 55
// both give resNotReady. Also, 0 gives resInternalError, not resOK.
INSTANTIATE_TEST_SUITE_P(Table, MapOSErrorTest,
                         ::testing::Values(MapCase{0, resInternalError}, MapCase{1, resInvalidRequestType},
                                           MapCase{2, resNotFound}, MapCase{3, resDirectoryNotFound},
                                           MapCase{5, resAccessDenied}, MapCase{21, resNotReady},
                                           MapCase{32, resSharingViolation}, MapCase{50, resInvalidRequestType},
                                           MapCase{55, resNotReady}, MapCase{87, resInvalidParameter},
                                           MapCase{112, resOutOfSpace}, MapCase{170, resBusy},
                                           MapCase{326, resNotSupported},
                                           MapCase{1117, resIOError}, MapCase{1460, resTimeout}));

TEST(MapOSError, UnknownCodeLogsOneErrorWithItsText)
{
    TestSupport::CaptureLog log;
    // 6 is not in the table, so it falls through to resUnhandledOSError.
    EXPECT_EQ(Utils::mapOSError(6), resUnhandledOSError);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, Log::llError);
    EXPECT_EQ(log.entries()[0].text, "Could not map OS error 6 (" + Utils::osErrorText(6) + ")");
    // The entry's source file must name ErrorMap, so the line is logged inside the mapping code
    // and not by the caller.
    EXPECT_NE(log.entries()[0].sourceFile.find("ErrorMap"), std::string::npos);
}

TEST(MapOSError, NegativeCodesAreUnknownAndLoggedInSignedDecimal)
{
    TestSupport::CaptureLog log;
    // The cast wraps 0x80070005 to -2147024891, and the log must print that signed value, not the
    // hex form.
    EXPECT_EQ(Utils::mapOSError(static_cast<i32>(0x80070005u)), resUnhandledOSError);
    ASSERT_EQ(log.entries().size(), 1u);
    // rfind(..., 0) == 0 is a prefix test; only the start is checked because the part in
    // parentheses is the system's text.
    EXPECT_EQ(log.entries()[0].text.rfind("Could not map OS error -2147024891 (", 0), 0u);
}

TEST(OSErrorDescription, DecimalForErrorsHexForHresults)
{
    EXPECT_EQ(Utils::osErrorDescription(5), Utils::osErrorText(5) + " (5)");
    EXPECT_FALSE(Utils::osErrorText(5).empty());
    // No text for an HRESULT: the description starts with the blank.
    EXPECT_EQ(Utils::osErrorDescription(static_cast<i32>(0x80070005u)), " (80070005)");
}

TEST(OSErrorLogText, NamesTheErrorOrTheNumberAlone)
{
    // When the system has a message, the log text puts the number first and the message in
    // parentheses, the reverse order of osErrorDescription.
    EXPECT_EQ(Utils::osErrorLogText(1005), "1005 (The volume does not contain a recognized file system.)");
    EXPECT_EQ(Utils::osErrorLogText(-5), "-5");
}

TEST(OSErrorText, IsOneLineWithoutLineEnd)
{
    // (121 a timed-out device request, 1005 a volume without a file system the system knows.)
    for (i32 code : {0, 1, 2, 3, 5, 87, 112, 121, 1005, 1117}) {
        const std::string t = Utils::osErrorText(code);
        EXPECT_FALSE(t.empty()) << code;
        // npos means neither CR nor LF appears anywhere, so a trailing line end also fails.
        EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << code;
    }
}

}  // namespace

}  // namespace ResultTestUnit
