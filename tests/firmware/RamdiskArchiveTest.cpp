// The ramdisk rebuild, checked with gzip and cpio.
#include "firmware/RamdiskArchive.h"

#include "firmware/ToolRun.h"
#include "runtime/GZipCompression.h"
#include "support/TempFolder.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace RamdiskArchiveTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::memoryStream;
using TestSupport::patternText;
using TestSupport::readWholeFile;
using TestSupport::runTool;
using TrovikApp::ImageBuilderFile;

namespace {

// Compresses the whole input in one write. finish() flushes the gzip trailer, so available() then
// covers the complete output, which one read takes.
std::string gzip(const std::string& plain)
{
    Compress::GZipCompressor c;
    c.write(plain.data(), static_cast<u32>(plain.size()));
    c.finish();
    std::string out(c.available(), '\0');
    u32 got = 0;
    c.read(out.data(), static_cast<u32>(out.size()), &got);
    return out;
}

// Same single-pass shape as gzip(): everything is written, finish() ends the stream, and every
// available byte is read in one call.
std::string gunzip(const std::string& packed)
{
    Compress::GZipDecompressor d;
    d.write(packed.data(), static_cast<u32>(packed.size()));
    d.finish();
    std::string out(d.available(), '\0');
    u32 got = 0;
    d.read(out.data(), static_cast<u32>(out.size()), &got);
    return out;
}

// Formats a newc header field as eight uppercase hex digits, e.g. 11 gives "0000000B".
std::string hex8(u32 v)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08X", v);
    return t;
}

// One raw newc entry; the name size field can be given as text to make it malformed.
std::string entry(const std::string& name, const std::string& data, const std::string& nameSizeField = "",
                  const std::string& fileSizeField = "")
{
    // Six magic bytes, then thirteen 8-digit fields, so 110 bytes: inode, mode 0100644 (regular
    // file rw-r--r--), uid, gid, nlink 1, mtime, filesize, four device numbers, namesize, check.
    // An override string replaces its field verbatim.
    std::string h = "070701" + hex8(0) + hex8(0100644) + hex8(0) + hex8(0) + hex8(1) + hex8(0) +
                    (fileSizeField.empty() ? hex8(static_cast<u32>(data.size())) : fileSizeField) + hex8(0) +
                    hex8(0) + hex8(0) + hex8(0) +
                    (nameSizeField.empty() ? hex8(static_cast<u32>(name.size() + 1)) : nameSizeField) + hex8(0);
    std::string e = h + name + '\0';
    // Header plus name is padded to a multiple of 4. Name "a": 110+2 = 112, no padding.
    // "fwspec.xml": 110+11 = 121, padded to 124.
    e.resize((e.size() + 3) / 4 * 4, '\0');
    e += data;
    // The data is padded too: "xyz" gets one zero byte, "1234" none.
    e.resize((e.size() + 3) / 4 * 4, '\0');
    return e;
}

// Name of 10 characters plus terminator: 121 bytes, padded to 124, which is why the rebuilt
// archive ends in "TRAILER!!!" and four zero bytes.
std::string trailer() { return entry("TRAILER!!!", ""); }

// Records every value reported and refuses the report numbered refuseFrom and all after it.
class Recorder : public Threads::ProgressSink {
public:
    // The default -1 never refuses. Otherwise the report whose 1-based count reaches refuseFrom
    // returns false: with 1 the very first report is refused.
    explicit Recorder(int refuseFrom = -1) : m_refuseFrom(refuseFrom) {}
    bool reportProgress(u64 done, u64 total) override
    {
        EXPECT_EQ(total, TrovikApp::kRamdiskProgressEnd);
        values.push_back(static_cast<u32>(done));
        return m_refuseFrom < 0 || static_cast<int>(values.size()) < m_refuseFrom;
    }
    std::vector<u32> values;

private:
    int m_refuseFrom;
};

class RamdiskArchiveTest : public ::testing::Test {
protected:
    // Writes the packed archive as ramdisk.gz and rebuilds it with the extra files.
    Result rebuild(const std::string& packed, const std::vector<std::pair<std::string, std::string>>& extras,
                   Threads::ProgressSink* callback = nullptr)
    {
        // Each stream is owned by a unique_ptr in streams, so the raw pointers in files stay valid
        // even when the vector grows, until buildRamdisk returns.
        const std::string path = m_folder.write("ramdisk.gz", packed);
        std::vector<std::unique_ptr<Utils::RandomAccessStream>> streams;
        std::vector<ImageBuilderFile> files;
        for (const auto& [name, content] : extras) {
            streams.emplace_back(memoryStream(content));
            files.push_back({name, streams.back().get()});
        }
        std::unique_ptr<Utils::MemoryRandomAccessStream> out;
        // On success the output stream must be rewound to 0. Its bytes are kept in m_output and
        // also written to rebuilt.gz for the system gzip and cpio.
        const Result r = TrovikApp::buildRamdisk(path, files, callback, out);
        if (r == resOK) {
            EXPECT_EQ(0u, out->position());
            m_output = std::string(out->data().begin(), out->data().end());
            m_rebuilt = m_folder.write("rebuilt.gz", m_output);
        }
        return r;
    }

    TestSupport::TempFolder m_folder;
    std::string m_output;
    std::string m_rebuilt;
};

// A ramdisk made by cpio itself gets the extra files before its trailer; gzip and cpio read the
// result with the entries in order, the added files executable and intact.
TEST_F(RamdiskArchiveTest, ExtraFilesGoBeforeTheTrailerAndUnpack)
{
    const std::string source = m_folder / "source";
    ASSERT_EQ(0, runTool("mkdir -p '" + source + "/bin' '" + source + "/etc'").exitCode);
    std::ofstream(source + "/bin/tool", std::ios::binary) << "12345";
    std::ofstream(source + "/etc/empty", std::ios::binary);
    // The input archive comes from cpio and gzip themselves, not from entry().
    const auto made = runTool("cd '" + source + "' && printf 'bin\\nbin/tool\\netc\\netc/empty\\n' | cpio -o -H newc | gzip > '" +
                              (m_folder / "ramdisk.gz") + "'");
    ASSERT_EQ(0, made.exitCode) << made.output;

    const std::string fwspecXml = "<fw></fw>\n";
    // 70001 bytes, the size the verbose listing below must show next to mode rwxr-xr-x.
    const std::string firmware = patternText(70001, 5);
    Recorder progress;
    ASSERT_EQ(resOK, rebuild(readWholeFile(m_folder / "ramdisk.gz"),
                             {{"fwspec.xml", fwspecXml}, {"firmware.bin", firmware}, {"abc/defgh", "x"}}, &progress));

    EXPECT_EQ(0, runTool("gzip -t '" + m_rebuilt + "'").exitCode);
    const auto list = runTool("gzip -dc '" + m_rebuilt + "' | cpio -it --quiet");
    EXPECT_EQ("bin\nbin/tool\netc\netc/empty\nfwspec.xml\nfirmware.bin\nabc/defgh\n", list.output);
    const auto verbose = runTool("gzip -dc '" + m_rebuilt + "' | cpio -itv --quiet");
    EXPECT_NE(std::string::npos, verbose.output.find("-rwxr-xr-x   1 root     root        70001")) << verbose.output;

    const std::string out = m_folder / "out";
    const auto unpack =
        runTool("mkdir '" + out + "' && cd '" + out + "' && gzip -dc '" + m_rebuilt + "' | cpio -idv --no-absolute-filenames");
    ASSERT_EQ(0, unpack.exitCode) << unpack.output;
    EXPECT_EQ(fwspecXml, readWholeFile(out + "/fwspec.xml"));
    EXPECT_EQ(firmware, readWholeFile(out + "/firmware.bin"));
    EXPECT_EQ("12345", readWholeFile(out + "/bin/tool"));
    struct stat st;
    ASSERT_EQ(0, stat((out + "/firmware.bin").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);

    // The unpacked archive ends with the trailer entry and no padding after it.
    const std::string plain = gunzip(m_output);
    EXPECT_EQ(std::string("TRAILER!!!\0\0\0\0", 14), plain.substr(plain.size() - 14));
    // "fwspec.xml": name size 0000000B and 3 zero bytes after the terminator.
    const size_t at = plain.find("fwspec.xml");
    ASSERT_NE(std::string::npos, at);
    // The header begins 110 bytes before the name. namesize is the twelfth field, at 6 + 11*8 =
    // 94.
    EXPECT_EQ("0000000B", plain.substr(at - 110 + 94, 8));
    // 10 name bytes, the terminator and 3 padding bytes make 14, so the data's '<' follows at
    // at+14.
    EXPECT_EQ(std::string("fwspec.xml\0\0\0\0", 14), plain.substr(at, 14));
    EXPECT_EQ('<', plain[at + 14]);

    ASSERT_FALSE(progress.values.empty());
    // The test expects the first report to be 1 and the last 60, and the loop below checks the
    // values never decrease.
    EXPECT_EQ(1u, progress.values.front());
    EXPECT_EQ(60u, progress.values.back());
    for (size_t i = 1; i < progress.values.size(); ++i)
        EXPECT_LE(progress.values[i - 1], progress.values[i]);
}

TEST_F(RamdiskArchiveTest, EntriesAreCopiedAsTheyAreAndPaddingAfterTheTrailerIsDropped)
{
    // Covers empty data, data needing padding, data already aligned and a 1022-character name
    // (namesize 1023, accepted; 1023 characters give 1024 and are refused below).
    const std::string archive =
        entry("a", "") + entry("b", "xyz") + entry("c", "1234") + entry(std::string(1022, 'n'), "long") + trailer();
    {
        TestSupport::CaptureLog log;
        // The 400 zero bytes after the trailer are dropped, so the output equals the bare archive,
        // and a warning names the count.
        ASSERT_EQ(resOK, rebuild(gzip(archive + std::string(400, '\0')), {}));
        EXPECT_EQ(archive, gunzip(m_output));
        EXPECT_TRUE(log.contains(Log::llWarning, "400 bytes after the cpio trailer are not copied"));
    }
    // A ramdisk of two gzip members (as concatenating two compressed archives gives) is read
    // whole, not cut after the first member.
    const size_t cut = archive.size() / 2;
    ASSERT_EQ(resOK, rebuild(gzip(archive.substr(0, cut)) + gzip(archive.substr(cut)), {}));
    EXPECT_EQ(archive, gunzip(m_output));

    // A trailer-only archive plus one extra file lists just that file and still ends with the
    // trailer.
    ASSERT_EQ(resOK, rebuild(gzip(trailer()), {{"only", "data"}}));
    EXPECT_EQ("only\n", runTool("gzip -dc '" + m_rebuilt + "' | cpio -it --quiet").output);
    const std::string plain = gunzip(m_output);
    EXPECT_EQ(trailer(), plain.substr(plain.size() - trailer().size()));
}

TEST_F(RamdiskArchiveTest, MalformedArchivesAreRefused)
{
    struct Case {
        std::string packed;
        Result result;
        const char* message;
    };
    // Malformed inputs: a file size of 4096 or FFFFFFFF with only 4 or 0 bytes present; no
    // trailer; 50 bytes, short of a 110-byte header; 115 bytes, a header but a cut name. Input
    // that is not gzip at all gives resInvalidParameter instead.
    const Case cases[] = {
        {gzip(entry(std::string(1023, 'n'), "")), resInvalidConfiguration, "namesize too large"},
        {gzip(entry("a", "", "0000000G")), resInvalidConfiguration, "invalid namesize"},
        {gzip(entry("a", "", "00000000")), resInvalidConfiguration, "invalid namesize"},
        {gzip(entry("a", "", "", "XYZ00000")), resInvalidConfiguration, "invalid filesize"},
        {gzip(entry("a", "data", "", "00001000") + trailer()), resInvalidConfiguration, "Error copying file data"},
        {gzip(entry("a", "", "", "FFFFFFFF") + trailer()), resInvalidConfiguration, "Error copying file data"},
        {gzip(entry("a", "data")), resInvalidConfiguration, "Corrupted cpio file"},
        {gzip(trailer().substr(0, 50)), resInvalidConfiguration, "Corrupted cpio file"},
        {gzip(trailer().substr(0, 115)), resInvalidConfiguration, "couldn't read name"},
        {"this is not gzip data", resInvalidParameter, "Decompression error"},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        EXPECT_EQ(c.result, rebuild(c.packed, {})) << c.message;
        EXPECT_TRUE(log.contains(Log::llError, c.message)) << c.message;
    }
    std::unique_ptr<Utils::MemoryRandomAccessStream> out;
    TestSupport::CaptureLog log;
    // A missing ramdisk file fails as resInvalidConfiguration and leaves out null.
    EXPECT_EQ(resInvalidConfiguration, TrovikApp::buildRamdisk(m_folder / "missing.gz", {}, nullptr, out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(RamdiskArchiveTest, AddedNamesMustStayBelowTheRoot)
{
    // Refused: absolute paths, parent steps, an empty name, an empty component, a "." component
    // and a trailing slash.
    for (const char* name : {"/etc/passwd", "../outside", "a/../../b", "", "a//b", "./x", "dir/"}) {
        TestSupport::CaptureLog log;
        EXPECT_EQ(resInvalidParameter, rebuild(gzip(trailer()), {{name, "x"}})) << name;
    }
}

TEST_F(RamdiskArchiveTest, StopRequestEndsTheRebuildAfterTheCurrentEntry)
{
    Recorder stopAtOnce(1);
    // Refusing the first report cancels the rebuild, and no further report is made.
    EXPECT_EQ(resCancelled, rebuild(gzip(entry("a", "1") + trailer()), {}, &stopAtOnce));
    EXPECT_EQ((std::vector<u32>{1}), stopAtOnce.values);
    Recorder stopAfterFirst(3);
    // With refuseFrom 3, exactly three reports are recorded, the third one refused.
    EXPECT_EQ(resCancelled, rebuild(gzip(entry("a", "1") + entry("b", "2") + trailer()), {}, &stopAfterFirst));
    EXPECT_EQ(3u, stopAfterFirst.values.size());
}

}  // namespace

}  // namespace RamdiskArchiveTestUnit
