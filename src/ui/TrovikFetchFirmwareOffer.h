// The modal dialog that downloads the firmware offer document from the OEM address
// "Settings/FirmwareSpecURL". A document that differs from the one stored last ("UpdateData")
// goes to the manager, which parses and keeps it; every successful check stores its time as
// "LastUpdateCheck" (seconds since 1970, low 32 bits).
#pragma once

#include "ui/TrovikFetchFirmwareBase.h"

class TrovikFetchFirmwareSpec : public TrovikFetchFirmwareBase {
public:
    static constexpr wxWindowID kWindowId = 10500;
    // Seconds the offer document's download may take as a whole.
    static constexpr u32 kTotalTimeoutSeconds = 120;

    // The id, position and style given are not used: the dialog has its own.
    TrovikFetchFirmwareSpec(wxWindow* parent, wxWindowID id, const wxString& caption,
                            const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
                            long style = 0);

    // Downloads modally; true when the dialog ended with wxOK (the check succeeded).
    bool fetch();

    // "LastUpdateCheck" = now, in seconds since 1970 reduced to 32 bits.
    static void storeCheckTime();

protected:
    int received(Utils::MemoryRandomAccessStream& body) override;
};
