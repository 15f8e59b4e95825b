// CRC-32 throughput of our hasher against zlib's crc32 on one 64 MiB buffer of random bytes.
// After the runs it prints the ratio of the two throughputs (ours / zlib). BM_OursTable shows the
// table method, which processors without a carry-less multiply get.
#include "runtime/CRC32Hasher.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64u << 20;

const std::vector<u8>& buffer()
{
    static const std::vector<u8> data = [] {
        std::vector<u8> d(kBufferSize);
        std::mt19937_64 rng(12345);
        for (size_t i = 0; i < d.size(); i += 8) {
            const u64 v = rng();
            for (size_t j = 0; j < 8; ++j)
                d[i + j] = static_cast<u8>(v >> (8 * j));
        }
        return d;
    }();
    return data;
}

u32 crcWith(Crypto::CRC32Hasher::Method method, const std::vector<u8>& data)
{
    Crypto::CRC32Hasher hasher(method);
    hasher.update(data.data(), static_cast<u32>(data.size()));
    const u8* d = hasher.digest();
    return u32(d[0]) | u32(d[1]) << 8 | u32(d[2]) << 16 | u32(d[3]) << 24;
}

u32 ourCrc(const std::vector<u8>& data)
{
    return crcWith(Crypto::CRC32Hasher::Method::Fastest, data);
}

u32 zlibCrc(const std::vector<u8>& data)
{
    return static_cast<u32>(crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

void BM_Ours(benchmark::State& state)
{
    const auto& data = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(ourCrc(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);

void BM_OursTable(benchmark::State& state)
{
    const auto& data = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(crcWith(Crypto::CRC32Hasher::Method::Table, data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OursTable)->Unit(benchmark::kMillisecond);

void BM_Zlib(benchmark::State& state)
{
    const auto& data = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(zlibCrc(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Zlib)->Unit(benchmark::kMillisecond);

// Seconds of one run over the buffer.
double timeOnce(u32 (*fn)(const std::vector<u8>&), u32& result)
{
    const auto& data = buffer();
    const auto start = std::chrono::steady_clock::now();
    result = fn(data);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The best of ten runs of each, alternating so that neither gets a warmer machine.
    double ours = 1e9;
    double zlib = 1e9;
    u32 ourValue = 0;
    u32 zlibValue = 0;
    for (int i = 0; i < 10; ++i) {
        ours = std::min(ours, timeOnce(ourCrc, ourValue));
        zlib = std::min(zlib, timeOnce(zlibCrc, zlibValue));
    }
    const double mib = static_cast<double>(kBufferSize) / (1 << 20);
    std::printf("CRC-32 over 64 MiB: ours %.0f MiB/s, zlib %.0f MiB/s, ratio (ours / zlib) %.2f%s\n",
        mib / ours, mib / zlib, zlib / ours, ourValue == zlibValue ? "" : " -- VALUES DIFFER");
    return ourValue == zlibValue ? 0 : 1;
}
