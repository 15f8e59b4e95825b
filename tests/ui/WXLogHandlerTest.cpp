// The widget library's log messages in the program's log: level by level, with the library's
// source location, an empty message and a record without a file name.
#include "framework/gui/WXLogHandler.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

namespace WXLogHandlerTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

class Handler : public WXUtils::WXLogHandler {
public:
    using WXUtils::WXLogHandler::DoLogRecord;
};

TEST(WXLogHandler, EveryLibraryLevelHasItsProgramLevel)
{
    const std::pair<wxLogLevel, Log::LogLevel> levels[] = {
        {wxLOG_FatalError, Log::llError}, {wxLOG_Error, Log::llError},   {wxLOG_Warning, Log::llWarning},
        {wxLOG_Message, Log::llInfo},     {wxLOG_Status, Log::llNotice}, {wxLOG_Info, Log::llVerbose},
        {wxLOG_Debug, Log::llDebug},      {wxLOG_Trace, Log::llDebug},   {wxLOG_Progress, Log::llDebug},
        {wxLOG_User, Log::llWarning},     {wxLOG_User + 7, Log::llWarning}, {9, Log::llWarning},
    };
    Handler handler;
    for (const auto& [wx, expected] : levels) {
        TestSupport::CaptureLog log;
        wxLogRecordInfo info("src/common/image.cpp", 1234, "LoadFile", "component");
        handler.DoLogRecord(wx, "message", info);
        ASSERT_EQ(log.entries().size(), 1u) << wx;
        EXPECT_EQ(log.entries()[0].level, expected) << wx;
        EXPECT_EQ(log.entries()[0].sourceFile, "src/common/image.cpp");
        EXPECT_EQ(log.entries()[0].line, 1234u);
    }
}

TEST(WXLogHandler, EmptyMessagesAndMissingFileNamesStayEmpty)
{
    Handler handler;
    TestSupport::CaptureLog log;
    wxLogRecordInfo noFile(nullptr, 0, nullptr, nullptr);
    handler.DoLogRecord(wxLOG_Error, "", noFile);
    handler.DoLogRecord(wxLOG_Message, wxString::FromUTF8("gr\xC3\xBC\xC3\x9F"), noFile);
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_EQ(log.entries()[0].text, "");
    EXPECT_EQ(log.entries()[0].sourceFile, "");
    EXPECT_EQ(log.entries()[1].text, "gr\xC3\xBC\xC3\x9F");
}

}  // namespace

}  // namespace WXLogHandlerTestUnit
