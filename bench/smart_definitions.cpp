// The SMART definition database at scale: a document of 800 generated definitions is parsed and
// loaded, and 10,000 drives are matched against it, half of them of a generated family and half
// of no family (those walk every definition before the catch-all one). After the runs it prints
// the load time and the time per matched drive.
#include "drives/Registry.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Counts the catch-all definition too, so the generated families are numbered 1 to 799.
constexpr int kDefinitions = 800;
constexpr int kDrives = 10000;

// Zero-pads to three digits: 7 gives "VND007" and 799 gives "VND799". Every name is six characters
// long, which the check in main relies on when it compares the first six characters of the model.
std::string familyName(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "VND%03d", i);
    return name;
}

// 799 families with their own attributes and rules, plus the catch-all definition they inherit.
const std::string& documentText()
{
    // Built once, on the first call, and the same string is returned from then on, so no benchmark
    // pays for generating it.
    static const std::string text = [] {
        // The catch-all's priority, 100000, is far above every family's priority, which is at most
        // 799.
        std::string doc = "<SmartDefinitions>\n<SmartDataDefinition Name='Default' Priority='100000'>\n";
        // Thirty shared attributes with IDs 8, 16, …, 240.
        for (int id = 1; id <= 30; ++id)
            doc += "<Attribute ID='" + std::to_string(id * 8) + "' Name='Common" + std::to_string(id) +
                   "' Display='true'/>\n";
        // The catch-all's rule has no conditions; main expects every drive of no family to land on
        // it.
        doc += "<DeviceClassificationRule/>\n</SmartDataDefinition>\n";
        for (int i = 1; i < kDefinitions; ++i) {
            const std::string family = familyName(i);
            doc += "<SmartDataDefinition Name='" + family + "' Inherits='Default' Priority='" + std::to_string(i) + "'>\n";
            // Twelve attributes per family with IDs 160 to 171. Display is false for a = 0, 3, 6
            // and 9.
            for (int a = 0; a < 12; ++a)
                doc += "<Attribute ID='" + std::to_string(160 + a) + "' Name='" + family + "Attr" + std::to_string(a) +
                       "' Display='" + (a % 3 ? "true" : "false") + "' DataFormat='Worst[1],Raw[2],Min[2],Max[2]'/>\n";
            // Example: family VND012 matches "VND012 SSD PRO345": a space for [ _], another for [
            // -], "PRO", and three digits. drives() always appends 100 to 999, so there are always
            // exactly three digits.
            doc += "<DeviceClassificationRule>\n<Model Regex='^" + family + "[ _]SSD[ -](PRO|EVO)?[0-9]{3}'/>\n";
            // Every third family requires firmware starting with "F" plus i % 10. For i = 12 that
            // is "^F2", and drives() gives family 12 the firmware "F2X", which matches.
            if (i % 3 == 0)
                doc += "<Firmware Regex='^F" + std::to_string(i % 10) + "' CaseSensitive='true'/>\n";
            // Every fourth family adds size bounds, and the 512 given to family drives lies
            // between 100 and 4000.
            if (i % 4 == 0)
                doc += "<MinSize Value='100'/><MaxSize Value='4000'/>\n";
            doc += "</DeviceClassificationRule>\n";
            // Every fifth family gets a second rule with an "OEM-" model prefix. No generated
            // drive has such a model, so this rule only adds matching work.
            if (i % 5 == 0)
                doc += "<DeviceClassificationRule><Model Regex='^OEM-" + family + "-'/><Serial Regex='^S[0-9]'/>"
                       "</DeviceClassificationRule>\n";
            doc += "</SmartDataDefinition>\n";
        }
        doc += "</SmartDefinitions>\n";
        return doc;
    }();
    return text;
}

struct Drive {
    std::string model;
    std::string serial;
    std::string firmware;
    u32 capacityGB;
};

// Half the drives belong to a random family (and meet its firmware and size rules), half to
// none.
const std::vector<Drive>& drives()
{
    // The fixed seed makes the list identical in every run and every process.
    static const std::vector<Drive> list = [] {
        std::vector<Drive> out;
        std::mt19937 rng(4242);
        for (int n = 0; n < kDrives; ++n) {
            // A family from 1 to 799 is drawn for every drive, including the odd-numbered ones
            // that do not use it, so the random sequence advances the same way for all drives.
            int family = 1 + static_cast<int>(rng() % (kDefinitions - 1));
            // Even indices are family drives and odd indices belong to no family; main's hit/miss
            // split and correctness check both depend on this.
            if (n % 2 == 0)
                out.push_back({familyName(family) + " SSD PRO" + std::to_string(100 + rng() % 900), "S" + std::to_string(rng()),
                               "F" + std::to_string(family % 10) + "X", 512});
            else
                out.push_back({"Unlisted Drive " + std::to_string(rng() % 1000), "S" + std::to_string(rng()), "1.0", 256});
        }
        return out;
    }();
    return list;
}

// Returns false if the text yields no root element or if the registry rejects it.
bool loadRegistry(Registry& registry)
{
    XML::TiXmlDocument document;
    document.Parse(documentText().c_str());
    return document.RootElement() && registry.load(*document.RootElement());
}

void BM_ParseAndLoad(benchmark::State& state)
{
    for (auto _ : state) {
        Registry registry;
        if (!loadRegistry(registry))
            state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_ParseAndLoad)->Unit(benchmark::kMillisecond);

// The document is parsed once, outside the timed loop, so only registry.load is measured. A fresh
// Registry is loaded from it on each iteration.
void BM_LoadParsed(benchmark::State& state)
{
    XML::TiXmlDocument document;
    document.Parse(documentText().c_str());
    for (auto _ : state) {
        Registry registry;
        if (!registry.load(*document.RootElement()))
            state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_LoadParsed)->Unit(benchmark::kMillisecond);

void BM_Match10000(benchmark::State& state)
{
    Registry registry;
    loadRegistry(registry);
    for (auto _ : state)
        for (const Drive& d : drives())
            benchmark::DoNotOptimize(registry.match(d.model, d.serial, d.firmware, "", d.capacityGB));
    // Reports a per-drive rate: each iteration matches all 10,000 drives.
    state.SetItemsProcessed(state.iterations() * kDrives);
}
BENCHMARK(BM_Match10000)->Unit(benchmark::kMillisecond);

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Leftover arguments that the library did not recognise end the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Best of five of each figure.
    double parse = 1e9;
    double registryLoad = 1e9;
    double load = 1e9;
    double hit = 1e9;
    double miss = 1e9;
    int wrong = 0;
    for (int run = 0; run < 5; ++run) {
        {
            auto start = std::chrono::steady_clock::now();
            XML::TiXmlDocument document;
            document.Parse(documentText().c_str());
            parse = std::min(parse, seconds(start));
            Registry registry;
            start = std::chrono::steady_clock::now();
            registry.load(*document.RootElement());
            registryLoad = std::min(registryLoad, seconds(start));
        }
        Registry registry;
        auto start = std::chrono::steady_clock::now();
        if (!loadRegistry(registry)) {
            std::printf("the generated document did not load\n");
            return 1;
        }
        load = std::min(load, seconds(start));

        // Reset every round, so the final count reflects the last round only.
        wrong = 0;
        double hitTime = 0;
        double missTime = 0;
        for (size_t n = 0; n < drives().size(); ++n) {
            const Drive& d = drives()[n];
            // Each match is timed on its own, so the per-drive figures include the clock-reading
            // overhead.
            start = std::chrono::steady_clock::now();
            const Definition* found = registry.match(d.model, d.serial, d.firmware, "", d.capacityGB);
            (n % 2 == 0 ? hitTime : missTime) += seconds(start);
            // A family drive is correct when the definition's name equals the first six characters
            // of its model: "VND012 SSD PRO345" gives "VND012".
            const bool isFamily = found && found->name() == d.model.substr(0, 6);
            const bool isDefault = found && found->name() == "Default";
            if (n % 2 == 0 ? !isFamily : !isDefault)
                ++wrong;
        }
        // The sum for each half is divided by the 5,000 drives in that half.
        hit = std::min(hit, hitTime / (kDrives / 2));
        miss = std::min(miss, missTime / (kDrives / 2));
    }
    std::printf("SMART definitions, %d entries (%zu bytes): load %.1f ms (XML parse %.1f ms, registry %.1f ms); "
                "match per drive: family drive %.1f us, drive of no family (walks all) %.1f us, mean %.1f us%s\n",
                kDefinitions, documentText().size(), load * 1e3, parse * 1e3, registryLoad * 1e3, hit * 1e6,
                miss * 1e6, (hit + miss) / 2 * 1e6,
                wrong ? " -- WRONG MATCHES" : "");
    // Fails if any drive matched the wrong definition in the last round.
    return wrong ? 1 : 0;
}
