/*
 * Maps each wxWidgets log level to the program's nearest log level and writes every message the
 * library logs as a record of the program's log, with the source file and line the library
 * reports.
 */
#include "framework/gui/WXLogHandler.h"

namespace WXUtils {

Log::LogLevel WXLogHandler::levelOf(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error:
        return Log::llError;
    case wxLOG_Warning:
        return Log::llWarning;
    case wxLOG_Message:
        return Log::llInfo;
    case wxLOG_Status:
        return Log::llNotice;
    case wxLOG_Info:
        return Log::llVerbose;
    case wxLOG_Debug:
    case wxLOG_Trace:
    case wxLOG_Progress:
        return Log::llDebug;
    default:
        // The library's user levels (wxLOG_User and above) are messages someone chose to log.
        return Log::llWarning;
    }
}

void WXLogHandler::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    // A record without a file name gets an empty one. The message is passed on as UTF-8.
    Log::LogRecord(info.filename ? info.filename : "", static_cast<u32>(info.line), levelOf(level))
        << message.utf8_string();
}

}  // namespace WXUtils
