// What a firmware-update medium carries besides its boot files, so that the update program on
// it knows what to do: the firmware image as "firmware.bin" and the update description
// "fwspec.xml". The list owns its streams until it hands them to the image builder.
//
// The update description is XML printed as TinyXML prints it: root "XML" holding, in order,
// "ExperimentalEnabled" (Value="Yes", only once experimental features were accepted),
// "Firmware" (Filename, Version, DisplayVersion), "SelectedDevice" (Vendor, Model, Serial,
// Firmware of the drive to update) and one "AppliesTo" per rule of the offer (ModelPattern,
// SerialPattern, VersionPattern as the rule holds them). Values are UTF-8, unchanged but for
// TinyXML's escapes.
#pragma once

#include "firmware/RamdiskArchive.h"
#include "runtime/Stream.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class FirmwareSpec;

namespace Devices {
class PhysicalDevice;
}

class FirmwareFileList {
public:
    static constexpr char kFirmwareName[] = "firmware.bin";
    static constexpr char kDescriptionName[] = "fwspec.xml";

    void add(const std::string& name, std::unique_ptr<Utils::RandomAccessStream> stream);
    size_t size() const { return m_files.size(); }
    const std::string& name(size_t index) const { return m_files[index].first; }
    Utils::RandomAccessStream* stream(size_t index) const { return m_files[index].second.get(); }
    // Hands every stream over, in order; the receiver (the image builder) deletes them. The list
    // is empty afterwards.
    std::vector<TrovikApp::ImageBuilderFile> release();

    // Where the offer's firmware file is: its file name itself when that is an absolute path
    // (a file the user picked), else that name in the folder downloads go to.
    static std::string firmwarePath(const FirmwareSpec& offer, const std::string& downloadFolder);
    // The update description's text for the drive and the offer.
    static std::string describeUpdate(bool experimental, const FirmwareSpec& offer, Devices::PhysicalDevice& drive);

private:
    std::vector<std::pair<std::string, std::unique_ptr<Utils::RandomAccessStream>>> m_files;
};
