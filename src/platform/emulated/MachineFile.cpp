/*
 * Reads an XML machine file into a MachineFile: drives and sticks with their identity, transport,
 * behaviour, layout, blocks, SMART attributes and bytes, partitions and faults, then volumes, at
 * most one <windows> element and the <ntfs-model> elements. loadMachineFile clears the result and
 * calls loadMachineDocument, which probes the file, parses it and walks the root's children in
 * file order, handing each to its reader. Each element is read through a Reader that keeps only
 * the first bad value's message, and every error travels as "line: reason" until loadMachineFile
 * puts the path in front. Elements that name a drive are checked against the drives read so far,
 * so those drives must come earlier in the file.
 */
#include "platform/emulated/MachineFile.h"

#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/XmlDocument.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <unistd.h>

namespace Platform {

namespace {

// An error message that starts with the line of the element it is about ("12: ...");
// loadMachineFile puts the file's path in front.
std::string atLine(const TiXmlElement* e, const std::string& reason)
{
    return std::to_string(e->Row()) + ": " + reason;
}

// Base 0 lets strtoull take "0x10" as hex, "010" as octal (8) and "16" as decimal; a K/k, M, G or
// T suffix scales by powers of 1024, so "16M" gives 16 << 20 = 16777216. Empty text, any minus,
// other trailing text and results beyond 64 bits all give false with value untouched.
bool parseNumber(const std::string& text, u64& value)
{
    // strtoull reads a leading minus as a wrap-around, not as a refusal.
    if (text.empty() || text.find('-') != std::string::npos)
        return false;
    // strtoull reports overflow only through errno (ERANGE), so a value left from an earlier call
    // must not be mistaken for it.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // end still at the start means no digits were read, as in "K" or "abc".
    if (errno != 0 || end == text.c_str())
        return false;
    // Everything after the digits must be exactly one suffix letter or nothing; "16 M" fails
    // because its suffix is " M".
    std::string suffix(end);
    u64 scale = 1;
    if (suffix == "K" || suffix == "k")
        scale = 1ull << 10;
    else if (suffix == "M")
        scale = 1ull << 20;
    else if (suffix == "G")
        scale = 1ull << 30;
    else if (suffix == "T")
        scale = 1ull << 40;
    else if (!suffix.empty())
        return false;
    // Overflow is checked by division before multiplying: with T (2^40) the largest accepted
    // number is 16777215, since 16777216 << 40 would need 65 bits.
    if (v > ~0ull / scale)
        return false;
    value = v * scale;
    return true;
}

// Reads one element's attributes with one error message for the first bad value.
class Reader {
public:
    // The error string is the caller's and may be shared by several Readers; each Reader writes at
    // most one message into it.
    Reader(const TiXmlElement* e, std::string& error) : m_e(e), m_error(error) {}

    bool ok() const { return m_ok; }

    // An absent attribute leaves out as it was, so defaults set beforehand (as by stickDefaults)
    // survive; a present but empty attribute empties it.
    void text(const char* name, std::string& out)
    {
        const char* v = m_e->Attribute(name);
        if (v)
            out = v;
    }

    // The value must parse and be at most max: port="300" against a max of 255 is refused. An
    // absent attribute leaves out unchanged.
    template <typename T>
    void number(const char* name, T& out, u64 max)
    {
        const char* v = m_e->Attribute(name);
        if (!v)
            return;
        u64 n = 0;
        if (!parseNumber(v, n) || n > max)
            return bad(name, v);
        out = static_cast<T>(n);
    }

    // Only on/yes/true/1 and off/no/false/0 are accepted; anything else is marked bad and out
    // keeps its value.
    void flag(const char* name, bool& out)
    {
        const char* v = m_e->Attribute(name);
        if (!v)
            return;
        std::string s(v);
        if (s == "on" || s == "yes" || s == "true" || s == "1")
            out = true;
        else if (s == "off" || s == "no" || s == "false" || s == "0")
            out = false;
        else
            bad(name, v);
    }

    // Only the first bad value of this Reader writes a message, e.g. "12: bad value 'x' of port in
    // <drive>"; later ones only keep ok() false.
    void bad(const char* name, const char* value)
    {
        if (m_ok)
            m_error = atLine(m_e, std::string("bad value '") + value + "' of " + name + " in <" + m_e->Value() + ">");
        m_ok = false;
    }

private:
    const TiXmlElement* m_e;
    std::string& m_error;
    bool m_ok = true;
};

// "/m/machine.xml" gives "/m"; "machine.xml" gives "."; "/machine.xml" gives an empty folder,
// which callers turn into "/" by adding "/" + name.
std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The result is the Reader's state, so a bad attribute read earlier through the same Reader also
// makes this return false.
bool readFileSystem(Reader& r, const TiXmlElement* e, std::string& fs)
{
    const char* v = e->Attribute("fs");
    if (!v)
        return true;
    std::string s(v);
    if (s == "ext4" || s == "vfat" || s == "exfat" || s == "ntfs")
        fs = s;
    else if (s != "none")
        r.bad("fs", v);
    return r.ok();
}

// allow or refuse; absent: allow.
void readRefusal(Reader& r, const TiXmlElement* e, const char* name, bool& refuses)
{
    // Reports only through the Reader; callers check ok() afterwards.
    const char* v = e->Attribute(name);
    if (!v)
        return;
    std::string s(v);
    if (s == "refuse")
        refuses = true;
    else if (s == "allow")
        refuses = false;
    else
        r.bad(name, v);
}

// Where the drive is and what it calls itself: path, image, size, model, serial, firmware, vendor.
bool readDriveIdentity(const TiXmlElement* e, const std::string& folder, MachineDrive& d, std::string& error)
{
    // The path is required, since it names the drive in later messages and is what volume
    // references match against.
    Reader r(e, error);
    r.text("path", d.path);
    if (d.path.empty()) {
        error = atLine(e, "a <drive> without path");
        return false;
    }
    // The default image is the last part of the path plus ".img": "/dev/sdb" gives "sdb.img"; a
    // path without a slash uses the whole path, since npos + 1 wraps to 0.
    std::string image = d.path.substr(d.path.rfind('/') + 1) + ".img";
    r.text("image", image);
    // A relative image lies beside the machine file: "disk.img" for "/m/machine.xml" becomes
    // "/m/disk.img"; an absolute one is used as it stands.
    d.image = (!image.empty() && image[0] == '/') ? image : folder + "/" + image;
    // Any 64-bit size is read here; readDriveBlocks then requires it to be a whole number of
    // blocks.
    r.number("size", d.sizeBytes, ~0ull);
    r.text("model", d.model);
    r.text("serial", d.serial);
    r.text("firmware", d.firmware);
    r.text("vendor", d.vendor);
    return r.ok();
}

// How the drive is reached: its bus, the requests its transport carries, the devices behind a
// SAT bridge and the sense format.
bool readDriveTransport(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    // An unknown word is marked bad but the other attributes are still read; only the first
    // message is kept and the result is false.
    Reader r(e, error);
    if (const char* bus = e->Attribute("bus")) {
        std::string b(bus);
        if (b == "sata")
            d.busType = BusTypeSata;
        else if (b == "ata")
            d.busType = BusTypeAta;
        else if (b == "usb")
            d.busType = BusTypeUsb;
        else if (b == "scsi")
            d.busType = BusTypeScsi;
        else if (b == "nvme")
            d.busType = BusTypeNvme;
        else
            r.bad("bus", bus);
    }
    if (const char* t = e->Attribute("transport")) {
        std::string s(t);
        if (s == "ata")
            d.transport = MachineTransport::ata;
        else if (s == "ata-buffered")
            d.transport = MachineTransport::ataBuffered;
        else if (s == "sat")
            d.transport = MachineTransport::sat;
        else if (s == "smart")
            d.transport = MachineTransport::smart;
        else if (s == "scsi")
            d.transport = MachineTransport::scsi;
        else if (s == "none")
            d.transport = MachineTransport::none;
        else
            r.bad("transport", t);
    }
    if (const char* t = e->Attribute("sat-devices")) {
        std::string s(t);
        if (s == "master")
            d.satDevices = MachineSatDevices::master;
        else if (s == "slave")
            d.satDevices = MachineSatDevices::slave;
        else if (s == "both")
            d.satDevices = MachineSatDevices::both;
        else if (s == "distinct")
            d.satDevices = MachineSatDevices::distinct;
        else
            r.bad("sat-devices", t);
    }
    if (const char* t = e->Attribute("sense")) {
        std::string s(t);
        if (s == "fixed")
            d.fixedSense = true;
        else if (s == "descriptor")
            d.fixedSense = false;
        else
            r.bad("sense", t);
    }
    return r.ok();
}

// How the drive behaves: SMART, caches, TRIM, self-tests, medium, port.
bool readDriveBehaviour(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    Reader r(e, error);
    r.flag("smart", d.smartEnabled);
    r.flag("write-cache", d.writeCache);
    r.flag("trim", d.trim);
    r.flag("threshold-exceeded", d.thresholdExceeded);
    if (const char* t = e->Attribute("trim-data")) {
        std::string s(t);
        if (s == "zeros")
            d.trimData = MachineTrimData::zeros;
        else if (s == "keep")
            d.trimData = MachineTrimData::keep;
        else if (s == "other")
            d.trimData = MachineTrimData::other;
        else
            r.bad("trim-data", t);
    }
    r.number("ata-major", d.ataMajor, 0xFFFF);
    r.number("ata-minor", d.ataMinor, 0xFFFF);
    r.number("short-test", d.shortTestSeconds, 0xFFFFFFFF);
    r.number("extended-test", d.extendedTestSeconds, 0xFFFFFFFF);
    r.number("conveyance-test", d.conveyanceTestSeconds, 0xFFFFFFFF);
    if (const char* t = e->Attribute("self-test-result")) {
        std::string s(t);
        if (s == "pass")
            d.selfTestFails = false;
        else if (s == "read-failure")
            d.selfTestFails = true;
        else
            r.bad("self-test-result", t);
    }
    r.number("short-poll", d.shortPollMinutes, 255);
    r.number("extended-poll", d.extendedPollMinutes, 255);
    r.number("conveyance-poll", d.conveyancePollMinutes, 255);
    r.number("self-test-status", d.selfTestStatus, 255);
    r.number("offline-capability", d.offlineCapability, 255);
    r.number("offline-time", d.offlineSeconds, 0xFFFF);
    r.number("rotation", d.rotationRate, 0xFFFF);
    r.flag("sct", d.sct);
    r.number("temperature", d.temperature, 255);
    r.number("temperature-min", d.temperatureMin, 255);
    r.number("temperature-max", d.temperatureMax, 255);
    r.number("sct-busy-reads", d.sctBusyReads, 0xFFFFFFFF);
    r.text("configuration-id", d.configurationId);
    // Presence alone sets hasPercentageUsed; a bad value still fails the whole drive through the
    // Reader.
    if (e->Attribute("percentage-used")) {
        d.hasPercentageUsed = true;
        r.number("percentage-used", d.percentageUsed, 0xFFFFFFFF);
    }
    r.number("percentage-used-flags", d.percentageUsedFlags, 255);
    // The reader caps the count at 8, and zero is refused separately, so the accepted range is 1
    // to 8.
    r.number("statistics-pages", d.statisticsPages, 8);
    if (d.statisticsPages == 0)
        r.bad("statistics-pages", "0");
    r.flag("media", d.mediaPresent);
    r.flag("removable", d.removable);
    r.number("port", d.port, 255);
    return r.ok();
}

// What the image holds when it is made: partition table, file system, label.
bool readDriveLayout(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    // "none" and an absent table leave d.table as it was; readPartitions relies on this field, so
    // this reader must run before it.
    Reader r(e, error);
    if (const char* t = e->Attribute("table")) {
        std::string s(t);
        if (s == "gpt" || s == "mbr")
            d.table = s;
        else if (s != "none")
            r.bad("table", t);
    }
    // Returns at once, since the file-system error is already in the message.
    if (!readFileSystem(r, e, d.fs))
        return false;
    r.text("label", d.label);
    return r.ok();
}

// Every <attribute> child needs a nonzero id (an absent one stays 0); a 31st attribute is refused.
// raw holds up to 48 bits (at most 0xFFFFFFFFFFFF).
bool readAttributes(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    for (const TiXmlElement* a = e->FirstChildElement("attribute"); a; a = a->NextSiblingElement("attribute")) {
        MachineAttribute attribute;
        Reader ar(a, error);
        ar.number("id", attribute.id, 255);
        ar.number("flags", attribute.flags, 0xFFFF);
        ar.number("value", attribute.value, 255);
        ar.number("worst", attribute.worst, 255);
        ar.number("threshold", attribute.threshold, 255);
        ar.number("raw", attribute.raw, 0xFFFFFFFFFFFFull);
        // The Reader has already written the message for the first bad value.
        if (!ar.ok())
            return false;
        if (attribute.id == 0 || d.attributes.size() == 30) {
            error = atLine(a, "attribute without id, or more than 30 attributes, in " + d.path);
            return false;
        }
        d.attributes.push_back(attribute);
    }
    return true;
}

// Vendor bytes of the SMART data sector: after the fields the drive fills itself (up to byte
// 374) and before the checksum.
bool readSmartBytes(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    // Each <smart-bytes> gives a run of bytes as hex pairs starting at offset; runs are kept in
    // file order.
    for (const TiXmlElement* b = e->FirstChildElement("smart-bytes"); b; b = b->NextSiblingElement("smart-bytes")) {
        MachineSmartBytes entry;
        Reader br(b, error);
        br.number("offset", entry.offset, 509);
        std::string hex;
        br.text("hex", hex);
        if (!br.ok())
            return false;
        // The run must start at 375 or later and end by 510: offset 508 with "AABB" (2 bytes)
        // reaches 510 and is accepted, with "AABBCC" (3 bytes) it reaches 511 and is refused; an
        // odd number of hex characters is refused too.
        bool valid = hex.size() % 2 == 0 && entry.offset >= 375 && entry.offset + hex.size() / 2 <= 510;
        for (size_t i = 0; valid && i < hex.size(); i += 2) {
            u64 byte = 0;
            // Both characters are checked as hex digits, and the pair is then read as "0x" plus
            // the pair, so "A5" gives 165.
            valid = std::isxdigit(static_cast<unsigned char>(hex[i])) &&
                    std::isxdigit(static_cast<unsigned char>(hex[i + 1])) && parseNumber("0x" + hex.substr(i, 2), byte);
            entry.bytes.push_back(static_cast<u8>(byte));
        }
        if (!valid) {
            error = atLine(b, "smart-bytes outside bytes 375-509 or not hexadecimal pairs in " + d.path);
            return false;
        }
        d.smartBytes.push_back(std::move(entry));
    }
    return true;
}

// Partitions are kept in file order, each with its own file system, label, system flag and unmount
// refusal.
bool readPartitions(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    for (const TiXmlElement* p = e->FirstChildElement("partition"); p; p = p->NextSiblingElement("partition")) {
        MachinePartition part;
        Reader pr(p, error);
        pr.number("size", part.sizeBytes, ~0ull);
        if (!readFileSystem(pr, p, part.fs))
            return false;
        pr.text("label", part.label);
        pr.flag("system", part.system);
        readRefusal(pr, p, "unmount", part.refusesUnmount);
        if (const char* k = p->Attribute("kind")) {
            std::string s(k);
            if (s == "primary")
                part.kind = MachinePartition::primary;
            else if (s == "extended")
                part.kind = MachinePartition::extended;
            else if (s == "logical")
                part.kind = MachinePartition::logical;
            else
                pr.bad("kind", k);
        }
        if (!pr.ok())
            return false;
        // A drive without a table takes no partitions, and a GPT drive takes primary partitions
        // only; d.table is already read because readDriveLayout runs before this.
        if (d.table.empty() || (d.table == "gpt" && part.kind != MachinePartition::primary)) {
            error = atLine(p, "a <partition> of " + d.path + " does not fit its table");
            return false;
        }
        d.partitions.push_back(part);
    }
    return true;
}

// A <fault> is either a request fault (request plus a nonzero error) or a command fault (result
// abort or timeout plus a command); request wins when both are given, and one with neither is
// refused.
bool readFaults(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    for (const TiXmlElement* f = e->FirstChildElement("fault"); f; f = f->NextSiblingElement("fault")) {
        MachineFault fault;
        Reader fr(f, error);
        const char* result = f->Attribute("result");
        if (f->Attribute("request")) {
            fault.kind = MachineFault::requestError;
            fr.text("request", fault.request);
            fr.number("error", fault.error, 0x7FFFFFFF);
            // Catches both an absent error and error="0"; the empty string stands in for the value
            // when it is absent.
            if (fault.error == 0)
                fr.bad("error", f->Attribute("error") ? f->Attribute("error") : "");
        } else if (result) {
            std::string s(result);
            if (s == "abort")
                fault.kind = MachineFault::commandAbort;
            else if (s == "timeout")
                fault.kind = MachineFault::commandTimeout;
            else
                fr.bad("result", result);
            fr.number("command", fault.command, 255);
            fr.number("features", fault.features, 255);
            fr.number("lba-low", fault.lbaLow, 255);
            // Reading a command gives 0 to 255, so a value below zero remains only when no command
            // attribute was read, and that is refused.
            if (fault.command < 0)
                fr.bad("command", "");
        } else {
            fr.bad("request", "");
        }
        if (!fr.ok())
            return false;
        d.faults.push_back(fault);
    }
    return true;
}

// The logical block, exclusive use, unmounting and failing writes.
bool readDriveBlocks(const TiXmlElement* e, MachineDrive& d, std::string& error)
{
    Reader r(e, error);
    // The cap of 4096 is followed by a check that the size is one of 512, 1024, 2048 or 4096.
    r.number("block-size", d.blockSize, 4096);
    if (d.blockSize != 512 && d.blockSize != 1024 && d.blockSize != 2048 && d.blockSize != 4096)
        r.bad("block-size", e->Attribute("block-size"));
    readRefusal(r, e, "exclusive-open", d.refusesExclusiveOpen);
    readRefusal(r, e, "unmount", d.refusesUnmount);
    if (!r.ok())
        return false;
    // The drive must hold at least one block and a whole number of them: 16 MiB over 512-byte
    // blocks is 32768 blocks, while a size of 1000 is refused, as is 0.
    if (d.sizeBytes < d.blockSize || d.sizeBytes % d.blockSize) {
        error = atLine(e, "size of " + d.path + " is not a whole number of " + std::to_string(d.blockSize) +
                              "-byte blocks");
        return false;
    }
    const u64 blocks = d.sizeBytes / d.blockSize;
    for (const TiXmlElement* f = e->FirstChildElement("fail-writes"); f; f = f->NextSiblingElement("fail-writes")) {
        MachineWriteFault fault;
        Reader fr(f, error);
        fr.number("lba", fault.lba, ~0ull);
        fr.number("count", fault.count, ~0ull);
        fr.number("error", fault.error, 0x7FFFFFFF);
        // Checked only while the Reader is still ok, so an earlier bad value keeps its own
        // message.
        if (fr.ok() && fault.error == 0)
            fr.bad("error", f->Attribute("error") ? f->Attribute("error") : "");
        if (!fr.ok())
            return false;
        // Written as count > blocks - lba so the sum cannot overflow: with 100 blocks, lba 90 and
        // count 10 fit, count 11 does not; a count of 0 is refused.
        if (fault.count == 0 || fault.lba >= blocks || fault.count > blocks - fault.lba) {
            error = atLine(f, "<fail-writes> of " + d.path + " does not lie inside the drive");
            return false;
        }
        d.writeFaults.push_back(fault);
    }
    return true;
}

// The readers run in this order and stop at the first failure: identity first so the path exists
// for messages, layout before partitions for the table, and blocks after identity for the size.
bool readDrive(const TiXmlElement* e, const std::string& folder, MachineDrive& d, std::string& error)
{
    return readDriveIdentity(e, folder, d, error) && readDriveTransport(e, d, error) &&
           readDriveBehaviour(e, d, error) && readDriveLayout(e, d, error) && readDriveBlocks(e, d, error) &&
           readAttributes(e, d, error) && readSmartBytes(e, d, error) && readPartitions(e, d, error) && readFaults(e, d, error);
}

// What a <stick> is unless its attributes say otherwise: a USB flash stick behind a bridge that
// passes no ATA command through, formatted FAT over the whole medium.
MachineDrive stickDefaults()
{
    // Attributes of the <stick> element are read over these values, so each one can be replaced;
    // firmware is left empty.
    MachineDrive d;
    d.busType = BusTypeUsb;
    d.removable = true;
    d.transport = MachineTransport::none;
    d.fs = "vfat";
    d.model = "Veldrin USB Stick";
    d.serial = "VELSTICK0001";
    d.firmware.clear();
    d.sizeBytes = 16ull << 20;
    return d;
}

// The running-Windows element: a volume is named by a drive of the file and a partition.
bool readVolumeRef(const TiXmlElement* e, const MachineFile& machine, const char* driveName,
                   const char* partitionName, MachineVolumeRef& ref, std::string& error)
{
    // The attribute names differ by element (system-drive and system-partition on <windows>, drive
    // and partition elsewhere), so they are passed in.
    Reader r(e, error);
    r.text(driveName, ref.drive);
    r.number(partitionName, ref.partition, 255);
    if (!r.ok())
        return false;
    // Only drives listed before this element count, since machine.drives holds just what has been
    // read so far.
    bool known = false;
    for (const MachineDrive& d : machine.drives)
        known = known || d.path == ref.drive;
    // Partition 0 is refused; a drive path not among the drives is refused too.
    if (!known || ref.partition == 0) {
        error = atLine(e, std::string("<") + e->Value() + "> names no partition of a drive of the machine");
        return false;
    }
    return true;
}

bool readWindows(const TiXmlElement* e, MachineFile& machine, std::string& error)
{
    MachineWindows& w = machine.windows;
    Reader r(e, error);
    r.text("version", w.version);
    r.text("system-directory", w.systemDirectory);
    if (!r.ok())
        return false;
    if (!readVolumeRef(e, machine, "system-drive", "system-partition", w.systemVolume, error))
        return false;
    // Children other than <letter> and <hive> are passed over.
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        std::string kind = c->Value();
        if (kind == "letter") {
            MachineLetter l;
            const char* text = c->Attribute("letter");
            std::string letter = text ? text : "";
            // A letter must be a single capital from A to Z; "c" or "CD" is refused.
            if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
                error = atLine(c, "bad value '" + letter + "' of letter in <letter>");
                return false;
            }
            l.letter = letter[0];
            // Each letter may be given once; the second use of one is refused with its line.
            for (const MachineLetter& other : w.letters)
                if (other.letter == l.letter) {
                    error = atLine(c, "letter " + letter + " is given twice");
                    return false;
                }
            if (!readVolumeRef(c, machine, "drive", "partition", l.volume, error))
                return false;
            w.letters.push_back(l);
        } else if (kind == "hive") {
            MachineHive h;
            Reader hr(c, error);
            hr.text("key", h.key);
            hr.text("path", h.path);
            if (h.key.empty() || h.path.empty()) {
                error = atLine(c, "a <hive> needs key and path");
                return false;
            }
            // Leading backslashes are dropped, so "\\Windows\\System32\\config\\SYSTEM" is kept as
            // "Windows\\System32\\config\\SYSTEM".
            while (!h.path.empty() && h.path.front() == '\\')
                h.path.erase(0, 1);
            if (!readVolumeRef(c, machine, "drive", "partition", h.volume, error))
                return false;
            w.hives.push_back(h);
        }
    }
    // Set only once the element has been fully read; loadMachineDocument uses it to refuse a
    // second <windows>.
    machine.hasWindows = true;
    return true;
}

// The NTFS volume models (<ntfs-model>).

// "lcn+count" runs separated by commas; "*+count" is sparse.
bool parseNtfsRuns(const std::string& text, std::vector<MachineNtfsRun>& runs)
{
    // "100+8,*+4" gives a run of 8 clusters at LCN 100 and a sparse run of 4 (lcn -1). Empty text
    // gives no runs; a trailing comma ends the loop, but an empty item between two commas has no
    // '+' and fails.
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t plus = item.find('+');
        if (plus == std::string::npos)
            return false;
        MachineNtfsRun run;
        u64 lcn = 0;
        if (item.substr(0, plus) == "*")
            run.lcn = -1;
        else if (parseNumber(item.substr(0, plus), lcn) && lcn < (1ull << 48))
            run.lcn = static_cast<i64>(lcn);
        else
            return false;
        // Counts must be from 1 to below 2^48, the same bound as LCNs.
        if (!parseNumber(item.substr(plus + 1), run.count) || run.count == 0 || run.count >= (1ull << 48))
            return false;
        runs.push_back(run);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

bool readNtfsEntry(const TiXmlElement* c, bool folder, MachineNtfsModel& m, std::string& error)
{
    MachineNtfsFile f;
    f.folder = folder;
    Reader r(c, error);
    r.text("path", f.path);
    // Slashes at both ends are trimmed, so "/a/b/" is stored as "a/b", and "/x" and "x/" count as
    // the same path below.
    while (!f.path.empty() && f.path.front() == '/')
        f.path.erase(0, 1);
    while (!f.path.empty() && f.path.back() == '/')
        f.path.pop_back();
    // Any "..", even inside a name such as "a..b", is refused, as is a path that trims to nothing.
    if (f.path.empty() || f.path.find("..") != std::string::npos) {
        error = atLine(c, std::string("a <") + c->Value() + "> needs a path below the root");
        return false;
    }
    if (const char* runs = c->Attribute("runs"); runs && !parseNtfsRuns(runs, f.runs))
        r.bad("runs", runs);
    if (const char* open = c->Attribute("open")) {
        if (std::string(open) == "exclusive")
            f.heldOpen = true;
        else if (std::string(open) != "shared")
            r.bad("open", open);
    }
    readRefusal(r, c, "move", f.refusesMove);
    if (!r.ok())
        return false;
    // Paths are compared after trimming; a repeat is refused with the later line.
    for (const MachineNtfsFile& other : m.files)
        if (other.path == f.path) {
            error = atLine(c, "the path " + f.path + " is given twice");
            return false;
        }
    m.files.push_back(f);
    return true;
}

// Clusters that an element of an <ntfs-model> gives to a file or marks in use.
struct NtfsClaim {
    // first is the first cluster and end the one after the last, so run 100+8 claims 100 to 108.
    u64 first = 0;
    u64 end = 0;
    int line = 0;
    std::string owner;  // the file's path; empty for a <used> range
};

// A cluster belongs to one file at most: the model frees the clusters a move leaves, so
// clusters shared with another file or a <used> range would turn free while still held. <used>
// ranges may overlap each other, since nothing ever frees them.
bool checkNtfsClaims(std::vector<NtfsClaim>& claims, std::string& error)
{
    // After sorting by first cluster, one sweep suffices: each claim only needs comparing with the
    // earlier claim that reaches furthest.
    std::sort(claims.begin(), claims.end(), [](const NtfsClaim& a, const NtfsClaim& b) {
        return a.first < b.first;
    });
    const NtfsClaim* reachFile = nullptr;  // of the claims so far, the file's that ends last
    const NtfsClaim* reachAny = nullptr;   // and the one of any kind that ends last
    for (const NtfsClaim& c : claims) {
        // A file's claim is checked against every earlier claim, a <used> range only against
        // files. With a file at 10 to 20 and a used range at 15+10, the range meets the file and
        // the message names clusters 15 to 19. A file whose own runs overlap also fails, against
        // itself.
        const NtfsClaim* other = c.owner.empty() ? reachFile : reachAny;
        if (other && c.first < other->end) {
            // The message is given at whichever of the two elements stands later in the file and
            // names the earlier one's line.
            const NtfsClaim& later = c.line >= other->line ? c : *other;
            const NtfsClaim& earlier = &later == &c ? *other : c;
            auto name = [](const NtfsClaim& claim) {
                return claim.owner.empty() ? std::string("a <used> range") : claim.owner;
            };
            error = std::to_string(later.line) + ": clusters " + std::to_string(c.first) + " to " +
                    std::to_string(std::min(c.end, other->end) - 1) + " of " + name(later) +
                    " are already those of " + name(earlier) + " (line " + std::to_string(earlier.line) + ")";
            return false;
        }
        // reachFile advances only for file claims, so <used> ranges never hide a file claim that
        // reaches further.
        if (!c.owner.empty() && (!reachFile || c.end > reachFile->end))
            reachFile = &c;
        if (!reachAny || c.end > reachAny->end)
            reachAny = &c;
    }
    return true;
}

bool readNtfsModel(const TiXmlElement* e, const MachineFile& machine, MachineNtfsModel& m, std::string& error)
{
    Reader r(e, error);
    r.text("path", m.path);
    r.text("root", m.root);
    r.number("cluster-size", m.clusterSize, 65536);
    if (!r.ok())
        return false;
    // root must be absolute and end in '/', so "/" alone (shorter than 2) and "/mnt" are refused;
    // "/mnt/" passes.
    if (m.path.empty() || m.root.size() < 2 || m.root.front() != '/' || m.root.back() != '/') {
        error = atLine(e, "an <ntfs-model> needs a path and an absolute root folder ending with '/'");
        return false;
    }
    // The reader caps the size at 65536; this requires at least 512 and a single set bit, so 4096
    // passes and 3000 does not.
    if (m.clusterSize < 512 || (m.clusterSize & (m.clusterSize - 1)) != 0) {
        error = atLine(e, "the cluster-size of an <ntfs-model> must be a power of two from 512 to 65536");
        return false;
    }
    // Two models may not share a path; the check uses the models already read.
    for (const MachineNtfsModel& other : machine.ntfsModels)
        if (other.path == m.path) {
            error = atLine(e, "a second <ntfs-model> with the path " + m.path);
            return false;
        }
    if (!readVolumeRef(e, machine, "drive", "partition", m.volume, error))
        return false;
    std::vector<NtfsClaim> claims;
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        std::string kind = c->Value();
        if (kind == "file" || kind == "folder") {
            if (!readNtfsEntry(c, kind == "folder", m, error))
                return false;
            // The model counts virtual clusters and sizes in bytes as signed 64-bit numbers.
            const MachineNtfsFile& f = m.files.back();
            // With 4096-byte clusters, most is about 2^51 clusters, keeping the file's bytes
            // within a signed 64-bit count.
            const u64 most = static_cast<u64>(std::numeric_limits<i64>::max()) / m.clusterSize;
            u64 total = 0;
            for (const MachineNtfsRun& run : f.runs) {
                // Compared as most - total so the sum cannot overflow; sparse runs count toward
                // the size but claim no clusters.
                if (run.count > most - total) {
                    error = atLine(c, "the runs of " + f.path + " give a file larger than 2^63 bytes");
                    return false;
                }
                total += run.count;
                if (run.lcn >= 0)
                    claims.push_back({static_cast<u64>(run.lcn), static_cast<u64>(run.lcn) + run.count, c->Row(),
                                      f.path});
            }
        } else if (kind == "used") {
            MachineNtfsRun run;
            u64 lcn = 0;
            Reader ur(c, error);
            // Both values must stay below 2^48; a count of 0 is recorded but claims nothing.
            ur.number("lcn", lcn, (1ull << 48) - 1);
            ur.number("count", run.count, (1ull << 48) - 1);
            if (!ur.ok())
                return false;
            run.lcn = static_cast<i64>(lcn);
            m.used.push_back(run);
            if (run.count > 0)
                claims.push_back({lcn, lcn + run.count, c->Row(), std::string()});
        } else if (kind == "fault") {
            MachineNtfsFault f;
            Reader fr(c, error);
            fr.text("request", f.request);
            fr.number("error", f.error, 0x7FFFFFFF);
            if (!fr.ok())
                return false;
            static const char* const kRequests[] = {"grow-partition", "shrink-partition", "extend-volume",
                                                    "shrink-prepare", "shrink-commit",    "shrink-abort",
                                                    "bitmap",         "volume-data",      "partition-info"};
            bool known = false;
            for (const char* name : kRequests)
                known = known || f.request == name;
            // The request must be one of the listed names and the error nonzero; an absent error
            // stays 0 and is refused.
            if (!known || f.error == 0) {
                error = atLine(c, "a <fault> of an <ntfs-model> needs a known request and an error");
                return false;
            }
            m.faults.push_back(f);
        }
    }
    // Overlaps are checked only once every child is read, across files and <used> ranges alike.
    return checkNtfsClaims(claims, error);
}

}  // namespace

namespace {

// Reads the file into machine; an error is "line: reason" (line 0 when there is none).
bool loadMachineDocument(const std::string& path, MachineFile& machine, std::string& error)
{
    const int probe = openRegularFile(path, O_RDONLY, 0, FileLinks::follow);
    if (probe < 0) {
        // When openRegularFile reports ERROR_OPEN_FAILED, that error's text is given; otherwise
        // errno's text.
        const bool refused = lastError() == ERROR_OPEN_FAILED;
        error = "0: cannot open the machine file: " + (refused ? systemErrorText(ERROR_OPEN_FAILED) : std::strerror(errno));
        return false;
    }
    ::close(probe);
    TiXmlDocument doc;
    std::string reason;
    if (!loadXmlFile(path, doc, reason)) {
        // The XML reader's message starts with the file's path, which the caller puts first.
        if (reason.rfind(path + ": ", 0) == 0)
            reason.erase(0, path.size() + 2);
        // ErrorRow() gives the line the XML reader stopped at, keeping the "line: reason" form.
        error = std::to_string(doc.ErrorRow()) + ": cannot read the machine file: " + reason;
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "machine") {
        error = (root ? atLine(root, "") : std::string("1: ")) + "the machine file has no <machine> element";
        return false;
    }
    if (const char* name = root->Attribute("name"))
        machine.name = name;
    if (const char* version = root->Attribute("os-version"))
        machine.osVersion = version;
    std::string folder = folderOf(path);
    // Children are read in file order, so a <windows> or <ntfs-model> can name only drives listed
    // before it; unknown elements are passed over.
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        std::string kind = e->Value();
        if (kind == "drive" || kind == "stick") {
            MachineDrive d = kind == "stick" ? stickDefaults() : MachineDrive();
            if (!readDrive(e, folder, d, error))
                return false;
            // A stick with a partition table has its file systems on the partitions.
            if (kind == "stick" && !d.table.empty() && !e->Attribute("fs"))
                d.fs.clear();
            machine.drives.push_back(d);
        } else if (kind == "volume") {
            MachineVolume v;
            if (const char* p = e->Attribute("path"))
                v.path = p;
            if (v.path.empty()) {
                error = atLine(e, "a <volume> without path");
                return false;
            }
            machine.volumes.push_back(v);
        } else if (kind == "windows") {
            if (machine.hasWindows) {
                error = atLine(e, "a second <windows>");
                return false;
            }
            if (!readWindows(e, machine, error))
                return false;
        } else if (kind == "ntfs-model") {
            MachineNtfsModel m;
            if (!readNtfsModel(e, machine, m, error))
                return false;
            machine.ntfsModels.push_back(m);
        }
    }
    return true;
}

}  // namespace

bool loadMachineFile(const std::string& path, MachineFile& machine, std::string& error)
{
    // Reset first so nothing from an earlier load remains; on failure machine holds what was read
    // before the error.
    machine = MachineFile();
    if (!loadMachineDocument(path, machine, error)) {
        // "file:line: reason", or "file: reason" where no line is to blame.
        error = error.rfind("0: ", 0) == 0 ? path + ": " + error.substr(3) : path + ":" + error;
        return false;
    }
    return true;
}

}  // namespace Platform
