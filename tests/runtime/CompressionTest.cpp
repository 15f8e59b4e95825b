/*
 * Checks the gzip and bzip2 engines in both directions against the command-line tools, and checks
 * the stream adapters that wrap an engine. Every engine is driven the same way: write, flush and
 * finish feed it, and available and read (gathered by readAll) take its output. Each TEST_P runs
 * once per entry of kFormats, and each case builds a fresh engine through the entry's factories.
 * Packed or expanded bytes go to files under workFolder, so that the tool can test, expand or
 * produce them and its output can be compared byte for byte with the library's.
 */
#include "runtime/BZip2Compression.h"
#include "runtime/GZipCompression.h"
#include "runtime/StreamCompression.h"
#include "support/CaptureLog.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace CompressionTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

// The base folder is VELDRIN_ROOT when that variable is set, and the system temporary folder
// otherwise. The folder is created on every call, which is harmless when it already exists; the
// non-error_code overload throws if creation fails.
fs::path workFolder()
{
    const char* root = std::getenv("VELDRIN_ROOT");
    fs::path dir = fs::path(root ? root : fs::temp_directory_path().string()) / "compression";
    fs::create_directories(dir);
    return dir;
}

void writeFile(const fs::path& p, const Bytes& data)
{
    // Binary mode writes the bytes unchanged, and the default open mode replaces any earlier file
    // of the same name.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // When the file cannot be opened, the iterator starts at end-of-stream and the result is
    // empty, so a missing tool output shows up as a content mismatch.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

int shell(const std::string& command) { return TestSupport::runTool(command).exitCode; }

// Text-like data that compresses well, with a random part so blocks differ.
Bytes sampleData(size_t size, unsigned seed = 1)
{
    // A fixed seed makes every run produce the same bytes, which is why the cases pass distinct
    // seeds to get different data. Each pass appends one of the seven words, picked by rng() % 7,
    // and about one word in five is followed by one random byte.
    std::mt19937 rng(seed);
    const std::string words[] = {"drive ", "volume ", "trim ", "sector ", "SMART ", "\n", "cache "};
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const std::string& w = words[rng() % 7];
        out.insert(out.end(), w.begin(), w.end());
        if (rng() % 5 == 0)
            out.push_back(static_cast<u8>(rng()));
    }
    // The last word can overshoot the requested size, so the result is cut back to exactly size
    // bytes; a size of 0 never enters the loop and gives an empty vector.
    out.resize(size);
    return out;
}

template <typename Engine>
Bytes readAll(Engine& e)
{
    // The buffer is sized to whatever the engine reports as pending, and everything is taken in a
    // single read call. EXPECT is used rather than ASSERT because gtest's ASSERT macros need a
    // function that returns void.
    Bytes out(e.available());
    u32 got = 0;
    EXPECT_EQ(e.read(out.data(), static_cast<u32>(out.size()), &got), resOK);
    out.resize(got);
    return out;
}

// name labels the test instance and the work files, tool is the command that is run, and the two
// factories give a new engine for each case.
struct Format {
    const char* name;
    const char* tool;
    std::function<std::unique_ptr<Compress::Compressor>()> compressor;
    std::function<std::unique_ptr<Compress::Decompressor>()> decompressor;
};

const Format kFormats[] = {
    {"gzip", "gzip", [] { return std::make_unique<Compress::GZipCompressor>(); },
     [] { return std::make_unique<Compress::GZipDecompressor>(); }},
    {"bzip2", "bzip2", [] { return std::make_unique<Compress::BZip2Compressor>(); },
     [] { return std::make_unique<Compress::BZip2Decompressor>(); }},
};

class CompressionFormat : public ::testing::TestWithParam<Format> {};

// The name generator gives test names such as
// Both/CompressionFormat.ToolAcceptsWhatWeCompress/gzip.
INSTANTIATE_TEST_SUITE_P(Both, CompressionFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Library output, checked and expanded by the command-line tool. The large input makes the
// end of the stream much longer than one work buffer.
TEST_P(CompressionFormat, ToolAcceptsWhatWeCompress)
{
    const Format& f = GetParam();
    struct Case {
        const char* label;
        Bytes data;
        // The empty case has no steps at all, so only finish runs. The 3 MiB case (3 << 20 =
        // 3145728 bytes) is written in three pieces without any flush.
        std::vector<std::string> steps;  // "w" write a piece, "f" flush
    };
    const Case cases[] = {
        {"small", Bytes{'a', 'b', 'c'}, {"w"}},
        {"empty", Bytes{}, {}},
        {"large-no-flush", sampleData(3 << 20), {"w", "w", "w"}},
        {"flush-twice-then-finish", sampleData(300000, 2), {"w", "f", "f", "w", "f"}},
    };
    for (const Case& c : cases) {
        auto comp = f.compressor();
        Bytes out;
        // The number of pieces is the count of "w" steps, never below 1. For example, 300000 bytes
        // with two writes gives pieces = 2, so each write takes 150000 bytes.
        const size_t pieces = std::max<size_t>(1, std::count(c.steps.begin(), c.steps.end(), "w"));
        size_t offset = 0, piece = 0;
        for (const std::string& s : c.steps) {
            if (s == "w") {
                // Every piece before the last covers size / pieces bytes, and the last one runs to
                // the end so the remainder of the division is not lost. For 3145728 bytes in three
                // writes, each piece is 1048576 bytes.
                const size_t end = ++piece == pieces ? c.data.size() : offset + c.data.size() / pieces;
                ASSERT_EQ(comp->write(c.data.data() + offset, static_cast<u32>(end - offset)), resOK) << c.label;
                offset = end;
            } else {
                ASSERT_EQ(comp->flush(), resOK) << c.label;
            }
            // Output is collected after every step, so appending the parts in order rebuilds the
            // stream exactly as the engine produced it.
            const Bytes part = readAll(*comp);
            out.insert(out.end(), part.begin(), part.end());
        }
        ASSERT_EQ(comp->finish(), resOK) << c.label;
        EXPECT_EQ(comp->finish(), resOK) << c.label;  // a second finish changes nothing
        const Bytes tail = readAll(*comp);
        out.insert(out.end(), tail.begin(), tail.end());

        const fs::path file = workFolder() / (std::string(f.name) + "-" + c.label + ".z");
        writeFile(file, out);
        // "-t" makes the tool check the file's integrity; exit status 0 means it accepted the
        // whole stream.
        EXPECT_EQ(shell(std::string(f.tool) + " -t " + file.string()), 0) << c.label;
        // "-dc" expands to standard output, which is redirected into the .out file; that file must
        // equal the original bytes, including the empty case.
        EXPECT_EQ(shell(std::string(f.tool) + " -dc " + file.string() + " > " + file.string() + ".out"), 0);
        EXPECT_EQ(readFile(file.string() + ".out"), c.data) << c.label;
    }
}

// Tool output expanded by the library, whole and one byte per write.
TEST_P(CompressionFormat, WeExpandWhatTheToolCompresses)
{
    const Format& f = GetParam();
    const Bytes data = sampleData(500000, 3);
    const fs::path file = workFolder() / (std::string(f.name) + "-tool.bin");
    writeFile(file, data);
    // The tool packs at its highest level (-9) to standard output, giving a stream made by a
    // different encoder than the library's.
    ASSERT_EQ(shell(std::string(f.tool) + " -9 -c " + file.string() + " > " + file.string() + ".z"), 0);
    const Bytes packed = readFile(file.string() + ".z");

    auto whole = f.decompressor();
    // The whole packed stream goes in with one write, followed by finish, before anything is read.
    ASSERT_EQ(whole->write(packed.data(), static_cast<u32>(packed.size())), resOK);
    ASSERT_EQ(whole->finish(), resOK);
    EXPECT_EQ(readAll(*whole), data);

    auto bytewise = f.decompressor();
    Bytes out;
    // Feeding one byte per write, and draining after each, splits headers, blocks and trailers at
    // every possible point.
    for (u8 b : packed) {
        ASSERT_EQ(bytewise->write(&b, 1), resOK);
        const Bytes part = readAll(*bytewise);
        out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_EQ(bytewise->finish(), resOK);
    const Bytes part = readAll(*bytewise);
    out.insert(out.end(), part.begin(), part.end());
    EXPECT_EQ(out, data);
}

// Concatenated files as the tools make them (gzip members, bzip2 streams): every part is
// expanded, whole and one byte per write; bytes behind the last part that begin none are
// ignored with a warning, as the tools do.
TEST_P(CompressionFormat, ExpandsEveryConcatenatedPartAndIgnoresTrailingBytes)
{
    const Format& f = GetParam();
    const Bytes first = sampleData(70000, 5);
    const Bytes second = sampleData(300, 6);
    const fs::path a = workFolder() / (std::string(f.name) + "-part-a");
    const fs::path b = workFolder() / (std::string(f.name) + "-part-b");
    writeFile(a, first);
    writeFile(b, second);
    const std::string tool = std::string(f.tool) + " -c ";
    // Each part is compressed separately; with &&, the second command runs only if the first one
    // succeeded.
    ASSERT_EQ(shell(tool + a.string() + " > " + a.string() + ".z && " + tool + b.string() + " > " + b.string() + ".z"), 0);
    const Bytes packedA = readFile(a.string() + ".z");
    const Bytes packedB = readFile(b.string() + ".z");
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* label;
        Bytes packed;
        Bytes expanded;
        bool warns;
    };
    // The single stray byte is the first byte of a packed stream, so it looks like the start of
    // another part that never completes; it must still be ignored with the warning.
    const Case cases[] = {
        {"two parts", join({packedA, packedB}), join({first, second}), false},
        {"three parts", join({packedB, packedA, packedB}), join({second, first, second}), false},
        {"zero padding behind", join({packedA, Bytes(512, 0)}), first, true},
        {"garbage behind", join({packedA, packedB, Bytes{'x', 'y', 'z'}}), join({first, second}), true},
        {"one stray byte behind", join({packedA, Bytes{packedA[0]}}), first, true},
    };
    for (const Case& c : cases) {
        // The shell tool agrees on the expansion (it warns about trailing bytes, hence no exit check).
        const fs::path joined = workFolder() / (std::string(f.name) + "-joined.z");
        writeFile(joined, c.packed);
        // Standard error is thrown away, so the tool's warning does not clutter the test output.
        shell(std::string(f.tool) + " -dc " + joined.string() + " > " + joined.string() + ".out 2>/dev/null");
        EXPECT_EQ(readFile(joined.string() + ".out"), c.expanded) << c.label;

        for (bool bytewise : {false, true}) {
            TestSupport::CaptureLog log;
            auto d = f.decompressor();
            Bytes out;
            // A step equal to the whole packed size makes the loop run exactly once.
            const size_t step = bytewise ? 1 : c.packed.size();
            for (size_t offset = 0; offset < c.packed.size(); offset += step) {
                // std::min keeps the last bytewise write from reaching past the end of the packed
                // data.
                ASSERT_EQ(d->write(c.packed.data() + offset, static_cast<u32>(std::min(step, c.packed.size() - offset))), resOK)
                    << c.label;
                const Bytes part = readAll(*d);
                out.insert(out.end(), part.begin(), part.end());
            }
            ASSERT_EQ(d->finish(), resOK) << c.label;
            const Bytes tail = readAll(*d);
            out.insert(out.end(), tail.begin(), tail.end());
            EXPECT_EQ(out, c.expanded) << c.label << (bytewise ? " bytewise" : " whole");
            // The warning must appear exactly in the cases with bytes after the last part, and
            // never for clean concatenations.
            EXPECT_EQ(log.contains("after the end of the compressed data are ignored"), c.warns) << c.label;
        }
    }
}

TEST_P(CompressionFormat, DamagedDataFailsThenEverythingIsRefused)
{
    TestSupport::CaptureLog log;
    auto d = GetParam().decompressor();
    const Bytes junk = sampleData(1000, 4);
    // Sample text is not a valid start for either format, so the first write fails with
    // resInvalidParameter.
    EXPECT_EQ(d->write(junk.data(), static_cast<u32>(junk.size())), resInvalidParameter);
    u8 b = 0;
    // got starts at 99 so that the later check proves the failing read really sets it to 0.
    u32 got = 99;
    // After the first failure, every call answers resInternalError, except a zero-length write,
    // which still returns resOK.
    EXPECT_EQ(d->write(&b, 1), resInternalError);
    EXPECT_EQ(d->flush(), resInternalError);
    EXPECT_EQ(d->finish(), resInternalError);
    EXPECT_EQ(d->read(&b, 1, &got), resInternalError);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(d->write(&b, 0), resOK);
}

TEST_P(CompressionFormat, InputThatStopsBeforeTheEndIsAnErrorAtFinish)
{
    TestSupport::CaptureLog log;
    const Format& f = GetParam();
    auto c = f.compressor();
    const Bytes data = sampleData(100000, 5);
    ASSERT_EQ(c->write(data.data(), static_cast<u32>(data.size())), resOK);
    ASSERT_EQ(c->finish(), resOK);
    const Bytes packed = readAll(*c);

    auto d = f.decompressor();
    // The last 10 bytes are left out. The write is accepted, and the missing end is only reported
    // when finish runs.
    ASSERT_EQ(d->write(packed.data(), static_cast<u32>(packed.size() - 10)), resOK);
    EXPECT_EQ(d->finish(), resInvalidParameter);
    EXPECT_TRUE(log.contains(Log::llError, "data ended before the end of the stream"));
}

TEST_P(CompressionFormat, BytesAfterTheStreamEndAreKeptOutOfTheLibrary)
{
    const Format& f = GetParam();
    auto c = f.compressor();
    const Bytes data = sampleData(20000, 6);
    ASSERT_EQ(c->write(data.data(), static_cast<u32>(data.size())), resOK);
    ASSERT_EQ(c->finish(), resOK);
    Bytes packed = readAll(*c);
    // Seven bytes follow the end of the stream, and a separate write adds three more; all of them
    // are accepted and leave the expanded output unchanged.
    packed.insert(packed.end(), {'t', 'r', 'a', 'i', 'l', 'e', 'r'});

    auto d = f.decompressor();
    ASSERT_EQ(d->write(packed.data(), static_cast<u32>(packed.size())), resOK);
    const u8 more[] = {1, 2, 3};
    ASSERT_EQ(d->write(more, 3), resOK);
    ASSERT_EQ(d->finish(), resOK);
    EXPECT_EQ(readAll(*d), data);
}

TEST(GZipCompressor, SmallMemberStartsWithTheGZipMagic)
{
    Compress::GZipCompressor c;
    // The string literal is passed with length 3, so the terminating NUL is not compressed.
    ASSERT_EQ(c.write("abc", 3), resOK);
    ASSERT_EQ(c.finish(), resOK);
    const Bytes out = readAll(c);
    ASSERT_GE(out.size(), 3u);
    // These are the two gzip identification bytes followed by the method byte that stands for
    // deflate.
    EXPECT_EQ(out[0], 0x1F);
    EXPECT_EQ(out[1], 0x8B);
    EXPECT_EQ(out[2], 0x08);
    // Asking for more than is there hands out what there is.
    Compress::GZipCompressor again;
    ASSERT_EQ(again.write("abc", 3), resOK);
    ASSERT_EQ(again.finish(), resOK);
    // Same input and settings as the first compressor, so the output has the same length; the
    // buffer is 100 bytes larger than that.
    Bytes big(out.size() + 100);
    u32 got = 0;
    EXPECT_EQ(again.read(big.data(), static_cast<u32>(big.size()), &got), resOK);
    EXPECT_EQ(got, out.size());
    // After finish, a write is refused with resInternalError.
    EXPECT_EQ(again.write("x", 1), resInternalError);  // nothing may follow the end
}

TEST(GZipDecompressor, DiscardDropsOutput)
{
    Compress::GZipCompressor c;
    ASSERT_EQ(c.write("0123456789", 10), resOK);
    ASSERT_EQ(c.finish(), resOK);
    const Bytes packed = readAll(c);
    Compress::GZipDecompressor d;
    ASSERT_EQ(d.write(packed.data(), static_cast<u32>(packed.size())), resOK);
    // Four expanded bytes, "0123", are dropped, so the read that follows starts at '4'.
    EXPECT_EQ(d.discard(4), resOK);
    EXPECT_EQ(readAll(d), (Bytes{'4', '5', '6', '7', '8', '9'}));
    // Discarding more than is left still returns resOK.
    EXPECT_EQ(d.discard(100), resOK);
}

// A compressor that fails on demand, to show how the adapter keeps the first failure.
class FailingCompressor : public Compress::Compressor {
public:
    // The test sets the value that write returns. Only a write that returns resOK adds its length
    // to the pending byte count.
    Result writeResult = resOK;
    Result write(const void*, u32 length) override
    {
        if (writeResult == resOK)
            m_pending += length;
        return writeResult;
    }
    Result flush() override { return resOK; }
    // finish only counts calls and produces no output.
    Result finish() override
    {
        ++finishes;
        return resOK;
    }
    u32 available() override { return m_pending; }
    // read returns 'x' bytes, at most as many as are pending, and reduces the pending count by
    // that amount.
    Result read(void* buffer, u32 length, u32* got) override
    {
        const u32 n = std::min(length, m_pending);
        std::memset(buffer, 'x', n);
        m_pending -= n;
        *got = n;
        return resOK;
    }
    // The count of finish calls that reached the engine, checked after the adapter has failed.
    int finishes = 0;

private:
    u32 m_pending = 0;
};

TEST(StreamCompressor, KeepsTheFirstFailureAndStopsTakingBytes)
{
    auto engine = std::make_unique<FailingCompressor>();
    FailingCompressor* raw = engine.get();
    Compress::StreamCompressor s(std::move(engine));
    EXPECT_TRUE(s.isWritable());
    // Trace: the write leaves 4 bytes pending, the read takes 3, and skip(5) can only take the 1
    // byte that is left.
    EXPECT_EQ(s.write("abcd", 4), 4u);
    EXPECT_TRUE(s.dataAvailable());
    char buf[8] = {};
    EXPECT_EQ(s.read(buf, 3), 3u);
    EXPECT_EQ(s.skip(5), 1u);
    raw->writeResult = resInternalError;
    // The engine refuses this write, so the adapter reports 0 bytes taken and keeps
    // resInternalError as its error.
    EXPECT_EQ(s.write("ef", 2), 0u);
    EXPECT_EQ(s.error(), resInternalError);
    EXPECT_FALSE(s.isWritable());
    raw->writeResult = resOK;
    // The engine accepts writes again, but the adapter still takes nothing and answers flush and
    // finish with the error it kept.
    EXPECT_EQ(s.write("gh", 2), 0u);
    EXPECT_EQ(s.flush(), resInternalError);
    EXPECT_EQ(s.finish(), resInternalError);
    // A count of 0 shows that finish never reached the engine after the failure.
    EXPECT_EQ(raw->finishes, 0);
    EXPECT_FALSE(s.dataAvailable());
}

TEST(StreamAdapters, GZipRoundTripThroughBothStreams)
{
    const Bytes data = sampleData(400000, 7);
    Compress::StreamCompressor comp(std::make_unique<Compress::GZipCompressor>());
    // The adapter's write returns the number of bytes taken, which must be all 400000.
    EXPECT_EQ(comp.write(data.data(), static_cast<u32>(data.size())), data.size());
    EXPECT_EQ(comp.finish(), resOK);
    EXPECT_FALSE(comp.isWritable());
    // A second finish after the first one also answers resOK.
    EXPECT_EQ(comp.finish(), resOK);
    Bytes packed;
    u8 buf[1000];
    // Output is drained in pieces of at most 1000 bytes until the adapter reports that nothing is
    // left.
    while (comp.dataAvailable()) {
        const u32 n = comp.read(buf, sizeof(buf));
        packed.insert(packed.end(), buf, buf + n);
    }

    Compress::StreamDecompressor decomp(std::make_unique<Compress::GZipDecompressor>());
    EXPECT_EQ(decomp.write(packed.data(), static_cast<u32>(packed.size())), packed.size());
    EXPECT_EQ(decomp.finish(), resOK);
    Bytes out;
    while (decomp.dataAvailable()) {
        const u32 n = decomp.read(buf, sizeof(buf));
        out.insert(out.end(), buf, buf + n);
    }
    EXPECT_EQ(out, data);
}

}  // namespace

}  // namespace CompressionTestUnit
