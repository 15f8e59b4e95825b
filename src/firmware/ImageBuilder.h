// Turns a firmware update into a bootable medium on its own thread: the shipped ramdisk is
// rebuilt with the update files, then either an ISO 9660 image is written to the chosen path
// or a FAT16 image is built in a temporary file and copied onto a USB stick, whose volumes are
// dismounted and held while it is written. The owner starts it, reads its progress on its own
// thread, and reads the result once the thread has ended. Progress and result are the job's
// status; the ramdisk step and both medium builders report to progress sinks that refuse every
// report once a stop was asked for.
#pragma once

#include "firmware/CDROMBuilder.h"
#include "firmware/FATBuilder.h"
#include "firmware/RamdiskArchive.h"
#include "runtime/File.h"
#include "runtime/Job.h"
#include "runtime/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace Devices {
class PhysicalDevice;
}
namespace OEM {
class Group;
}

namespace TrovikApp {

enum ImageBuilderState : i32 {
    Initializing = 0,
    CreatingRootFS = 1,
    CreatingImage = 2,
    Done = 3,
};

// "Initializing", "CreatingRootFS", "CreatingImage", "Done"; another value as its number.
std::string imageBuilderStateName(i32 state);

// The stage the builder is in and how far it has got, out of maximum (always 100).
struct ImageBuilderProgress {
    ImageBuilderState stage = Initializing;
    u32 value = 0;
    u32 maximum = 100;
};

// The medium builders (CDROMBuilderProgressCallback and FATBuilderProgressCallback are both the
// one progress sink) report to the builder itself.
class ImageBuilder : public Threads::Job<ImageBuilderProgress>, public Threads::ProgressSink {
public:
    static constexpr u32 kMaximum = 100;
    // The product's name in the ISO's application identifier.
    static constexpr char kApplicationId[] = "Harnwick Inc Trovik";

    using Progress = ImageBuilderProgress;

    // USB-stick form. The stick is borrowed and must outlive the builder. The builder owns
    // every stream of the extra files from now on.
    ImageBuilder(const std::string& resourceDirectory, Devices::PhysicalDevice* stick,
                 const std::vector<ImageBuilderFile>& extraFiles);
    // ISO form: the image goes to isoPath.
    ImageBuilder(const std::string& resourceDirectory, const std::string& isoPath,
                 const std::vector<ImageBuilderFile>& extraFiles);
    // Asks the thread to stop and waits for it.
    ~ImageBuilder() override;

    // The OEM tree that names the ISO's volume and publisher; the application controller's
    // when none is set.
    void setOEM(const OEM::Group* oem) { m_oem = oem; }

    // progress() (the job's) may be read at any time; result() is the run's once the thread
    // has ended.
    bool isoForm() const { return m_isoForm; }

    // Progress of the medium step; false (progress untouched) once a stop was asked for.
    bool reportProgress(u64 done, u64 total) override;
    // Progress of the ramdisk step (1, 2, then up to 60), as its sink passes it on while no
    // stop was asked for.
    virtual void setRamdiskProgress(u32 value);

protected:
    int run() override;

private:
    void setProgress(ImageBuilderState stage, u32 value);
    // Reads the ISO's identifiers from the OEM tree; resInvalidConfiguration when one is missing.
    Result readIdentifiers();
    Result buildRamdisk();
    Result buildISO();
    Result writeUSBStick();
    // Dismounts and holds the stick's volumes, writes the image over the whole stick and has
    // its layout read again.
    Result copyToStick();
    // Opens a file of the resource directory for reading; null after logging when it cannot.
    std::unique_ptr<Files::File> openResource(const std::string& name);
    // The loader's core module, which the product may ship: null when it does not; false when
    // it is there but cannot be opened.
    bool openLoaderModule(std::unique_ptr<Files::File>& module);
    // A failed call of the platform layer: logs it, keeps its error as the run's cause (with
    // the error's result, or as where given) and answers that result.
    Result failOS(i32 error, const std::string& what, Result as = resOK);

    bool m_isoForm;
    std::string m_resourceDirectory;
    // The ISO path, or the temporary image of the stick form.
    std::string m_outputPath;
    std::unique_ptr<Files::File> m_output;
    // Why the run failed, published with its result when it explains it.
    Utils::ErrorInfo m_cause;
    Devices::PhysicalDevice* m_stick = nullptr;
    std::vector<ImageBuilderFile> m_extraFiles;
    std::vector<std::unique_ptr<Utils::RandomAccessStream>> m_extraStreams;
    std::unique_ptr<Utils::MemoryRandomAccessStream> m_ramdisk;
    const OEM::Group* m_oem = nullptr;
    std::string m_volumeId;
    std::string m_publisher;
};

}  // namespace TrovikApp
