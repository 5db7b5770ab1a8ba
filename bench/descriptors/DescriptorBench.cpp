// Batch matching of HOG and CNN batches, reported as entries/s and bytes/s,
// beside what it is measured against, in the same run:
//   - MemoryRead: one pass of 16-byte loads over the batch's own storage,
//     left to the processor's own prefetching;
//   - MemoryReadPrefetched: the same pass asking for each cache line as far
//     ahead as the batch kernels ask for their rows: the most a scan of
//     those bytes with that prefetching reaches on one thread;
//   - Faiss: exact search for the nearest entry over the same data on one
//     thread, IndexFlatL2 for the 128-float HOG entries and
//     IndexScalarQuantizer with direct 8-bit codes (the same 1024 bytes an
//     entry) for the CNN entries.
// Each match case runs with the batch kernels of one instruction-set level
// (the name says which; the widest comes first, the one a matcher picks on
// this processor) and times both read passes over the same bytes in
// alternation with every match, so that "read_pass_%" and
// "prefetched_read_%" (the match's speed as a share of each pass's) compare
// them under the same load of the machine.

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <omp.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "descriptors/DescriptorBatches.h"
#include "descriptors/DescriptorFactory.h"
#include "descriptors/DescriptorMatchers.h"
#include "descriptors/Descriptors.h"
#include "descriptors/DistanceKernels.h"
#include "descriptors/Distances.h"
#include "lumk/Ref.h"
#include "BenchSupport.h"

namespace {

using lumk::Ref;

// Measures descriptor matching against a plain memory scan and an exact FAISS search over the same
// random entries. fixture() builds the batches, matchers, indexes and queries for one batch size
// and keeps them until another size is asked for. Each benchmark takes its pieces from there,
// loops over one operation and calls report(), which turns iterations into entries and bytes.
// Registration runs before main, limits OpenMP to one thread and groups the benchmarks by size.
constexpr size_t kHOGLength = 128;
// One byte a value, so 1024 bytes an entry, against 128 * 4 = 512 for HOG.
constexpr size_t kCNNLength = 1024;

// Everything one batch size needs. Only one size is held at a time, so the
// 1M sets (about 3 GiB with the FAISS copies) never coexist with others.
struct Fixture {
    int64_t entries = 0;
    std::string error;  // why the fixture could not be made, if it could not
    Ref<lumk::DescriptorFactory> factory;
    Ref<lumk::IDescriptor> hogReference;
    Ref<lumk::IDescriptor> cnnReference;
    Ref<lumk::IDescriptorBatch> hogBatch;
    Ref<lumk::IDescriptorBatch> cnnBatch;
    Ref<lumk::IDescriptorMatcher> hogMatcher;
    Ref<lumk::CNNDescriptorMatcher> cnnL1;
    Ref<lumk::CNNDescriptorMatcher> cnnL2;
    std::unique_ptr<faiss::IndexFlatL2> faissHOG;
    std::unique_ptr<faiss::IndexScalarQuantizer> faissCNN;
    std::vector<float> hogQuery;
    // The reference's bytes widened to floats, since FAISS takes float queries even for 8-bit
    // codes.
    std::vector<float> cnnQuery;
    // One slot per entry, allocated here so that the timed loops do not pay for it.
    std::vector<lumk::MatchResult> results;
};

// The matchers read their Platt parameters from the metric mapping and the
// CNN configuration when they are made; small ones are written into a
// scratch directory that is gone again once the matchers exist.
class ScratchData {
public:
    ScratchData() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ovrin-desc-bench-XXXXXX";
        if (mkdtemp(pattern)) m_path = pattern;
        write("fmetricmapping.xml",
              "<?xml version=\"1.0\"?>\n<settings>\n<section name=\"fmetric002001\">\n"
              "<param name=\"plattA\" type=\"Value::Float1\" x=\"3\"/>\n"
              "<param name=\"plattB\" type=\"Value::Float1\" x=\"-4\"/>\n"
              "</section>\n</settings>\n");
        // The 40 in the file name is also the version given to the CNN descriptors and matchers in
        // fixture(); change them together.
        write("cnndescriptor_40.conf",
              "<?xml version=\"1.0\"?>\n<settings>\n<section name=\"PlattScaling\">\n"
              "<param name=\"params_L1\" type=\"Value::Float2\" x=\"1.5\" y=\"-8\"/>\n"
              "<param name=\"params_L2\" type=\"Value::Float2\" x=\"2.5\" y=\"-6\"/>\n"
              "</section>\n</settings>\n");
    }
    ~ScratchData() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing. An empty path means no
        // directory was made, so nothing is removed.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    void write(const char* name, const char* text) const {
        if (FILE* f = std::fopen((m_path + "/" + name).c_str(), "w")) {
            std::fputs(text, f);
            std::fclose(f);
        }
    }
    std::string m_path;
};

std::unique_ptr<Fixture> makeFixture(int64_t entries);

// The fixture of one size, made when first asked for (the one before it is
// dropped first); one whose making threw holds the reason as its error.
Fixture& fixture(int64_t entries) {
    static std::unique_ptr<Fixture> current;
    if (current && current->entries == entries) return *current;
    current.reset();
    try {
        current = makeFixture(entries);
    } catch (const std::exception& e) {
        current = std::make_unique<Fixture>();
        current->entries = entries;
        current->error = std::string("the data could not be made: ") + e.what();
    }
    return *current;
}

std::unique_ptr<Fixture> makeFixture(int64_t entries) {
    auto f = std::make_unique<Fixture>();
    f->entries = entries;
    f->factory = Ref<lumk::DescriptorFactory>::adopt(lumk::DescriptorFactory::create());
    if (!f->factory) {
        f->error = "the descriptor factory could not be created";
        return f;
    }
    f->hogBatch = Ref<lumk::IDescriptorBatch>::adopt(f->factory->createDescriptorBatch(lumk::DT_HOG, int32_t(entries)));
    f->cnnBatch = Ref<lumk::IDescriptorBatch>::adopt(f->factory->createDescriptorBatch(lumk::DT_CNN, int32_t(entries)));

    std::mt19937 rng(42);
    std::uniform_real_distribution<float> real(-0.2f, 0.2f);
    auto hog = Ref<lumk::IDescriptor>::adopt(f->factory->createDescriptor(lumk::DT_HOG));
    auto cnn = Ref<lumk::IDescriptor>::adopt(f->factory->createDescriptor(lumk::DT_CNN));
    if (!hog || !cnn || !f->hogBatch || !f->cnnBatch) {
        f->error = "descriptors or batches could not be created";
        return f;
    }
    auto* h = static_cast<lumk::HOGDescriptor*>(hog.get());
    auto* c = static_cast<lumk::CNNDescriptor*>(cnn.get());
    h->setLength(kHOGLength);
    h->setVersion(2001);
    c->setVersion(40);
    for (int64_t e = 0; e < entries && f->error.empty(); ++e) {
        for (size_t i = 0; i < kHOGLength; ++i) h->values()[i] = real(rng);
        for (size_t i = 0; i < kCNNLength; i += 4) {
            const uint32_t bits = uint32_t(rng());
            std::memcpy(c->values() + i, &bits, 4);
        }
        if (f->hogBatch->add(hog.get()) != lumk::BE_OK || f->cnnBatch->add(cnn.get()) != lumk::BE_OK)
            f->error = "entry " + std::to_string(e) + " could not be added to the batches";
    }
    if (!f->error.empty()) return f;
    for (size_t i = 0; i < kHOGLength; ++i) h->values()[i] = real(rng);
    for (size_t i = 0; i < kCNNLength; ++i) c->values()[i] = uint8_t(rng());
    f->hogReference = hog;
    f->cnnReference = cnn;

    const ScratchData data;
    f->hogMatcher = Ref<lumk::IDescriptorMatcher>::adopt(lumk::HOGDescriptorMatcher::create(data.path()));
    f->cnnL1 =
        Ref<lumk::CNNDescriptorMatcher>::adopt(lumk::CNNDescriptorMatcher::create(data.path(), 40, lumk::DIST_L1));
    f->cnnL2 =
        Ref<lumk::CNNDescriptorMatcher>::adopt(lumk::CNNDescriptorMatcher::create(data.path(), 40, lumk::DIST_L2));
    f->results.resize(size_t(entries));
    if (!f->hogMatcher || !f->cnnL1 || !f->cnnL2) {
        f->error = "matchers could not be created";
        return f;
    }

    const auto* hogBatch = static_cast<const lumk::HOGDescriptorBatch*>(f->hogBatch.get());
    const auto* cnnBatch = static_cast<const lumk::CNNDescriptorBatch*>(f->cnnBatch.get());
    f->faissHOG = std::make_unique<faiss::IndexFlatL2>(int(kHOGLength));
    f->faissHOG->add(entries, hogBatch->entries());
    f->faissCNN = std::make_unique<faiss::IndexScalarQuantizer>(int(kCNNLength), faiss::ScalarQuantizer::QT_8bit_direct,
                                                                faiss::METRIC_L2);
    f->faissCNN->is_trained = true;
    f->faissCNN->codes.assign(cnnBatch->entries(), cnnBatch->entries() + entries * kCNNLength);
    f->faissCNN->ntotal = entries;
    f->hogQuery.assign(h->values(), h->values() + kHOGLength);
    f->cnnQuery.assign(c->values(), c->values() + kCNNLength);
    return f;
}

// One pass of 16-byte loads over a block, four independent accumulators;
// with `prefetch`, each cache line also asked for as far ahead as the batch
// kernels ask for their rows.
__attribute__((noinline)) uint64_t readPass(const void* data, size_t bytes, bool prefetch) {
    const auto* p = static_cast<const __m128i*>(data);
    const size_t n = bytes / 16;
    const size_t ahead = lumk::descriptors::kernels::kPrefetchBytes / 16;
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if (prefetch && i + ahead < n) _mm_prefetch(reinterpret_cast<const char*>(p + i + ahead), _MM_HINT_T0);
        a0 = _mm_xor_si128(a0, _mm_load_si128(p + i));
        a1 = _mm_xor_si128(a1, _mm_load_si128(p + i + 1));
        a2 = _mm_xor_si128(a2, _mm_load_si128(p + i + 2));
        a3 = _mm_xor_si128(a3, _mm_load_si128(p + i + 3));
    }
    for (; i < n; ++i) a0 = _mm_xor_si128(a0, _mm_load_si128(p + i));
    const __m128i all = _mm_xor_si128(_mm_xor_si128(a0, a1), _mm_xor_si128(a2, a3));
    return uint64_t(_mm_cvtsi128_si64(all)) ^ uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(all, all)));
}

void report(benchmark::State& state, size_t entryBytes) {
    // 100 iterations over 1024 HOG entries count as 102400 items and 52428800 bytes, which the
    // library then divides by wall time.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * int64_t(entryBytes));
}

// The fixture of the case's size, or null after SkipWithError.
Fixture* fixtureOf(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    return &f;
}

const void* hogEntries(const Fixture& f) { return static_cast<const lumk::HOGDescriptorBatch*>(f.hogBatch.get())->entries(); }
const void* cnnEntries(const Fixture& f) { return static_cast<const lumk::CNNDescriptorBatch*>(f.cnnBatch.get())->entries(); }

void memoryRead(benchmark::State& state, const void* (*entriesOf)(const Fixture&), size_t entryBytes,
                bool prefetch) {
    Fixture* f = fixtureOf(state);
    if (!f) return;
    for (auto _ : state)
        benchmark::DoNotOptimize(readPass(entriesOf(*f), size_t(f->entries) * entryBytes, prefetch));
    report(state, entryBytes);
}

void HOG_MemoryRead(benchmark::State& state) { memoryRead(state, hogEntries, kHOGLength * 4, false); }
void HOG_MemoryReadPrefetched(benchmark::State& state) { memoryRead(state, hogEntries, kHOGLength * 4, true); }
void CNN_MemoryRead(benchmark::State& state) { memoryRead(state, cnnEntries, kCNNLength, false); }
void CNN_MemoryReadPrefetched(benchmark::State& state) { memoryRead(state, cnnEntries, kCNNLength, true); }

// Argument 1: the kernel level. Manual time: the match alone; both read
// passes beside it, in an order that turns with every iteration.
void batchMatch(benchmark::State& state, lumk::Result (*match)(Fixture&), const void* (*entriesOf)(const Fixture&),
                size_t entryBytes) {
    Fixture* f = fixtureOf(state);
    if (!f) return;
    using lumk::descriptors::KernelLevel;
    const KernelLevel widest = lumk::descriptors::widestKernelLevel();
    const KernelLevel wanted = KernelLevel(state.range(1));
    if (lumk::descriptors::useKernelLevel(wanted) != wanted) {
        state.SkipWithError("this processor does not run the kernel level");
        return;
    }
    state.SetLabel(lumk::descriptors::kernelLevelName(wanted));
    using Clock = std::chrono::steady_clock;
    const size_t bytes = size_t(f->entries) * entryBytes;
    double seconds[3] = {0.0, 0.0, 0.0};  // match, read pass, prefetched read pass
    size_t turn = 0;
    for (auto _ : state) {
        double matchSeconds = 0.0;
        bool ok = true;
        for (size_t k = 0; k < 3; ++k) {
            const size_t which = (turn + k) % 3;
            const auto t0 = Clock::now();
            if (which == 0) {
                ok = match(*f).isOk();
                benchmark::ClobberMemory();
            } else {
                benchmark::DoNotOptimize(readPass(entriesOf(*f), bytes, which == 2));
            }
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            seconds[which] += s;
            if (which == 0) matchSeconds = s;
        }
        if (!ok) {
            state.SkipWithError("match failed");
            break;
        }
        state.SetIterationTime(matchSeconds);
        turn = (turn + 1) % 3;
    }
    lumk::descriptors::useKernelLevel(widest);
    report(state, entryBytes);
    if (seconds[0] > 0.0) {
        state.counters["read_pass_%"] = 100.0 * seconds[1] / seconds[0];
        state.counters["prefetched_read_%"] = 100.0 * seconds[2] / seconds[0];
    }
}

lumk::Result matchHOG(Fixture& f) { return f.hogMatcher->match(f.hogReference.get(), f.hogBatch.get(), f.results.data()); }
lumk::Result matchL1(Fixture& f) { return f.cnnL1->match(f.cnnReference.get(), f.cnnBatch.get(), f.results.data()); }
lumk::Result matchL2(Fixture& f) { return f.cnnL2->match(f.cnnReference.get(), f.cnnBatch.get(), f.results.data()); }

void HOG_Match(benchmark::State& state) { batchMatch(state, matchHOG, hogEntries, kHOGLength * 4); }
void CNN_MatchL1(benchmark::State& state) { batchMatch(state, matchL1, cnnEntries, kCNNLength); }
void CNN_MatchL2(benchmark::State& state) { batchMatch(state, matchL2, cnnEntries, kCNNLength); }

// Exact search for the one nearest entry: every entry's distance is taken.
void faissNearest(benchmark::State& state, const faiss::Index& (*indexOf)(const Fixture&),
                  const std::vector<float> Fixture::*query, size_t entryBytes) {
    Fixture* f = fixtureOf(state);
    if (!f) return;
    const faiss::Index& index = indexOf(*f);
    float distance = -1.f;
    faiss::Index::idx_t label = -1;
    for (auto _ : state) {
        index.search(1, (f->*query).data(), 1, &distance, &label);
        benchmark::DoNotOptimize(label);
    }
    // A search that found nothing has measured nothing.
    if (label < 0 || label >= f->entries) return state.SkipWithError("FAISS found no nearest entry");
    report(state, entryBytes);
}

const faiss::Index& faissHOG(const Fixture& f) { return *f.faissHOG; }
const faiss::Index& faissCNN(const Fixture& f) { return *f.faissCNN; }

void HOG_FaissFlatL2(benchmark::State& state) { faissNearest(state, faissHOG, &Fixture::hogQuery, kHOGLength * 4); }
void CNN_FaissSQ8DirectL2(benchmark::State& state) {
    faissNearest(state, faissCNN, &Fixture::cnnQuery, kCNNLength);
}

// Registered size by size, so that each size's data is built once; the
// match cases once per kernel level this processor runs, widest first.
const int kRegistered = [] {
    omp_set_num_threads(1);
    using lumk::descriptors::KernelLevel;
    const int widest = int(lumk::descriptors::widestKernelLevel());
    for (int64_t entries : {int64_t(1) << 10, int64_t(1) << 16, int64_t(1) << 20}) {
        const auto plain = [&](const char* name, void (*run)(benchmark::State&)) {
            benchmark::RegisterBenchmark(name, run)->Arg(entries)->Unit(benchmark::kMicrosecond)->UseRealTime();
        };
        const auto perLevel = [&](const char* name, void (*run)(benchmark::State&)) {
            for (int level = widest; level >= 0; --level) {
                const std::string full = std::string(name) + "_" + kernelLevelName(KernelLevel(level));
                benchmark::RegisterBenchmark(full.c_str(), run)
                    ->Args({entries, level})
                    ->Unit(benchmark::kMicrosecond)
                    ->UseManualTime();
            }
        };
        plain("HOG_MemoryRead", HOG_MemoryRead);
        plain("HOG_MemoryReadPrefetched", HOG_MemoryReadPrefetched);
        perLevel("HOG_Match", HOG_Match);
        plain("HOG_FaissFlatL2", HOG_FaissFlatL2);
        plain("CNN_MemoryRead", CNN_MemoryRead);
        plain("CNN_MemoryReadPrefetched", CNN_MemoryReadPrefetched);
        perLevel("CNN_MatchL1", CNN_MatchL1);
        perLevel("CNN_MatchL2", CNN_MatchL2);
        plain("CNN_FaissSQ8DirectL2", CNN_FaissSQ8DirectL2);
    }
    return 0;
}();

}  // namespace

OVRIN_BENCHMARK_MAIN();
