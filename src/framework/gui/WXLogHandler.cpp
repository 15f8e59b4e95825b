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
    case wxLOG_Status:
        return Log::llInfo;
    case wxLOG_Info:
        return Log::llVerbose;
    default:
        return Log::llDebug;
    }
}

void WXLogHandler::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    Log::LogRecord(info.filename ? info.filename : "wx", static_cast<u32>(info.line), levelOf(level))
        << message.utf8_string();
}

}  // namespace WXUtils
