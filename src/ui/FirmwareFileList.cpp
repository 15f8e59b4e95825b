/*
 * Collects the named streams of a firmware-update medium and builds its texts: add keeps each
 * stream in order, release passes them on as raw pointers, firmwarePath resolves where the
 * firmware file is, and describeUpdate prints the update description for one drive and offer.
 */
#include "ui/FirmwareFileList.h"

#include "devices/DeviceModel.h"
#include "firmware/FirmwareOffer.h"
#include "platform/XmlDocument.h"

namespace {

// Null texts of a device read as empty.
const char* text(const char* value) { return value ? value : ""; }

}  // namespace

void FirmwareFileList::add(const std::string& name, std::unique_ptr<Utils::RandomAccessStream> stream)
{
    m_files.emplace_back(name, std::move(stream));
}

// Each unique_ptr gives up its stream, so the list no longer deletes it; clearing then drops the
// names and the empty pointers.
std::vector<TrovikApp::ImageBuilderFile> FirmwareFileList::release()
{
    std::vector<TrovikApp::ImageBuilderFile> files;
    for (auto& [name, stream] : m_files)
        files.push_back({name, stream.release()});
    m_files.clear();
    return files;
}

// Examples: "/home/u/fw.bin" is returned as it is; "fw.bin" in "dl" or "dl/" gives "dl/fw.bin";
// with an empty folder it gives "fw.bin".
std::string FirmwareFileList::firmwarePath(const FirmwareSpec& offer, const std::string& downloadFolder)
{
    const std::string& name = offer.fileName();
    if (!name.empty() && name[0] == '/')
        return name;
    if (downloadFolder.empty() || downloadFolder.back() == '/')
        return downloadFolder + name;
    return downloadFolder + "/" + name;
}

std::string FirmwareFileList::describeUpdate(bool experimental, const FirmwareSpec& offer, Devices::PhysicalDevice& drive)
{
    XML::TiXmlDocument document;
    // The elements are linked into the document, which deletes them when it goes.
    auto* root = new XML::TiXmlElement("XML");
    document.LinkEndChild(root);
    // Each element is appended at the end of the root, so the calls' order is the printed order.
    auto append = [root](const char* name) {
        auto* element = new XML::TiXmlElement(name);
        root->LinkEndChild(element);
        return element;
    };
    if (experimental)
        append("ExperimentalEnabled")->SetAttribute("Value", "Yes");
    XML::TiXmlElement* firmware = append("Firmware");
    // The file name is always the medium's fixed name, not the offer's own file name.
    firmware->SetAttribute("Filename", kFirmwareName);
    firmware->SetAttribute("Version", offer.version().c_str());
    firmware->SetAttribute("DisplayVersion", offer.displayVersion().c_str());
    XML::TiXmlElement* device = append("SelectedDevice");
    // Null hardware texts become empty attribute values.
    device->SetAttribute("Vendor", text(drive.getHardwareVendor()));
    device->SetAttribute("Model", text(drive.getHardwareModel()));
    device->SetAttribute("Serial", text(drive.getHardwareSerial()));
    device->SetAttribute("Firmware", text(drive.getHardwareRevision()));
    for (const FirmwareSpecRule& rule : offer.rules()) {
        XML::TiXmlElement* applies = append("AppliesTo");
        applies->SetAttribute("ModelPattern", rule.modelPattern().c_str());
        applies->SetAttribute("SerialPattern", rule.serialPattern().c_str());
        applies->SetAttribute("VersionPattern", rule.versionPattern().c_str());
    }
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}
