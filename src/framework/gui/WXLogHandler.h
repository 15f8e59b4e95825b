// The wxWidgets log target of the user interface: every message the library logs becomes a
// record of the program's log, at the nearest level, naming the library's source file and line.
#pragma once

#include "runtime/Log.h"

#include <wx/log.h>

namespace WXUtils {

class WXLogHandler : public wxLog {
public:
    static Log::LogLevel levelOf(wxLogLevel level);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;
};

}  // namespace WXUtils
