/*
 * Downloads one firmware offer's image for one drive through the shared fetch dialog and stores it
 * at the offer's path. fetch records the drive and offer and starts the base dialog's modal run.
 * While that run lasts, the base calls leadingVariables and middleVariables each time it fills its
 * text variables, and calls received with the whole body once the download has succeeded. received
 * hands the body to writeImage, whose result picks both the message shown and whether the dialog
 * ends with wxOK or wxCANCEL.
 */
#include "ui/TrovikFetchFirmware.h"

#include "firmware/FirmwareOffer.h"
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/File.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"
#include "ui/FirmwareFileList.h"
#include "ui/TrovikDevice.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The piece the body is copied in.
constexpr u32 kCopyPiece = 8192;

}  // namespace

TrovikFetchFirmware::TrovikFetchFirmware(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint&,
                                         const wxSize& size, long)
    : TrovikFetchFirmwareBase(parent, kWindowId, caption, size, "FetchFirmwareWindow.")
{
}

std::string TrovikFetchFirmware::targetPath(const FirmwareSpec& offer)
{
    return FirmwareFileList::firmwarePath(offer, manager().appUserDataPath());
}

bool TrovikFetchFirmware::fetch(TrovikDevice* drive, FirmwareSpec* offer)
{
    // Both pointers must be set before runFetch, because the variable hooks and received read them
    // during the modal loop.
    m_drive = drive;
    m_offer = offer;
    return runFetch(offer->url());
}

void TrovikFetchFirmware::leadingVariables(Utils::TextVariables& variables)
{
    if (m_drive)
        m_drive->getProperties(variables);
}

void TrovikFetchFirmware::middleVariables(Utils::TextVariables& variables)
{
    // A null offer gives empty values, so the texts can still be filled before fetch has set one.
    variables.set("URL", m_offer ? m_offer->url() : std::string());
    variables.set("FileName", m_offer ? m_offer->fileName() : std::string());
}

int TrovikFetchFirmware::received(Utils::MemoryRandomAccessStream& body)
{
    // received is reached only from runFetch's modal loop, after fetch has stored the offer.
    const std::string target = targetPath(*m_offer);
    Utils::TextVariables path;
    path.set("FileName", target);
    const std::string failure = writeImage(body, target);
    if (!failure.empty()) {
        // The failure key is also the message key, and the caption key adds "Title":
        // "FileWriteFailed" gives "FileWriteFailedTitle". The base puts "FetchFirmwareWindow." in
        // front of both.
        showMessage(failure, failure + "Title", path);
        return wxCANCEL;
    }
    LOG_INFO << "Firmware image stored as " << target;
    showMessage("FetchCompleted", "FetchCompletedTitle", path);
    return wxOK;
}

std::string TrovikFetchFirmware::writeImage(Utils::MemoryRandomAccessStream& body, const std::string& target)
{
    const std::string folder = Files::directoryPart(target);
    // A folder that cannot be created is only logged here; the file creation below then fails and
    // reports it.
    if (!folder.empty() && !Files::isDirectory(folder) && !Files::createDirectories(folder))
        LOG_ERROR << "Could not create the folder " << folder;
    const std::string temporary = Files::makeSiblingTempFile(target);
    Files::File file(temporary);
    // An empty temporary name means no sibling file could be made, so the error names the target
    // instead.
    if (temporary.empty() || !file.create(true)) {
        LOG_ERROR << "Could not create " << (temporary.empty() ? target : temporary) << ": "
                  << Utils::osErrorDescription(static_cast<i32>(file.lastError()));
        if (!temporary.empty())
            Files::deleteFile(temporary);
        return "FileCreateFailed";
    }
    std::vector<u8> piece(kCopyPiece);
    bool written = true;
    // Copies in kCopyPiece steps; a 20000-byte body goes as 8192, 8192 and 3616 bytes. A short
    // read or write ends the loop with written false.
    for (u64 left = body.size(); written && left > 0;) {
        const u32 n = static_cast<u32>(std::min<u64>(kCopyPiece, left));
        written = body.read(piece.data(), n) == n && file.write(piece.data(), n) == n;
        left -= n;
    }
    // close is checked because data still buffered can fail to reach the disk at that point.
    if (!file.close())
        written = false;
    // The rename happens only after a full write and a good close, so the target never holds part
    // of an image.
    if (written && std::rename(temporary.c_str(), target.c_str()) != 0) {
        Platform::setLastErrorFromErrno();
        LOG_ERROR << "Could not move the image to " << target << ": " << Utils::osErrorDescription(Platform::lastError());
        written = false;
    }
    if (!written) {
        LOG_ERROR << "Could not write the image " << target;
        // The temporary file is removed on every failure, including a failed rename.
        Files::deleteFile(temporary);
        return "FileWriteFailed";
    }
    return std::string();
}
