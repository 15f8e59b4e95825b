// The modal dialog that downloads the firmware image of one firmware offer for one drive into
// the folder downloads go to (the application-data folder), under the offer's file name. The
// image is written to a temporary file beside its place and renamed into place only once all of
// it is on disk, so a failed download leaves no partial file and keeps an earlier good one.
#pragma once

#include "ui/TrovikFetchFirmwareBase.h"

class FirmwareSpec;
class TrovikDevice;

class TrovikFetchFirmware : public TrovikFetchFirmwareBase {
public:
    static constexpr wxWindowID kWindowId = 10400;

    // The id, position and style given are not used: the dialog has its own.
    TrovikFetchFirmware(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                        const wxSize& size = wxSize(400, 300), long style = 0);

    // Downloads the offer's image modally; true when the dialog ended with wxOK, that is when
    // the image file was written.
    bool fetch(TrovikDevice* drive, FirmwareSpec* offer);

    // The downloaded image's place: the download folder and the offer's file name.
    static std::string targetPath(const FirmwareSpec& offer);

protected:
    void leadingVariables(Utils::TextVariables& variables) override;
    void middleVariables(Utils::TextVariables& variables) override;
    int received(Utils::MemoryRandomAccessStream& body) override;

private:
    // Copies the body into a new temporary file beside target and renames it into place; the
    // message key of the failure, or empty on success.
    static std::string writeImage(Utils::MemoryRandomAccessStream& body, const std::string& target);

    TrovikDevice* m_drive = nullptr;
    FirmwareSpec* m_offer = nullptr;
};
