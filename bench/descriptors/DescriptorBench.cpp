// Batch matching of HOG and CNN batches, reported as entries/s and bytes/s,
// beside the two limits it is measured against, in the same run:
//   - MemoryRead: one pass of 16-byte loads over the batch's own storage,
//     the most any scan of those bytes can reach on one thread;
//   - Faiss: exact search for the nearest entry over the same data on one
//     thread, IndexFlatL2 for the 128-float HOG entries and
//     IndexScalarQuantizer with direct 8-bit codes (the same 1024 bytes an
//     entry) for the CNN entries.

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <omp.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>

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
#include "lumk/Ref.h"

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
    // The size this fixture was built for; fixture() compares it to decide whether to reuse it.
    int64_t entries = 0;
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

// Returns the cached set if the size matches, else replaces it. A reference from an earlier call
// dangles once another size is requested, so callers fetch it afresh and do not keep it.
Fixture& fixture(int64_t entries) {
    static std::unique_ptr<Fixture> current;
    if (current && current->entries == entries) return *current;
    // Freed before the new set is built. Otherwise the 65536-entry set would still be held while
    // the one for 1048576 entries grows.
    current.reset();
    auto f = std::make_unique<Fixture>();
    f->entries = entries;
    f->factory = Ref<lumk::DescriptorFactory>::adopt(lumk::DescriptorFactory::create());
    f->hogBatch = Ref<lumk::IDescriptorBatch>::adopt(f->factory->createDescriptorBatch(lumk::DT_HOG, int32_t(entries)));
    f->cnnBatch = Ref<lumk::IDescriptorBatch>::adopt(f->factory->createDescriptorBatch(lumk::DT_CNN, int32_t(entries)));

    // A fixed seed makes every run, and every rebuild of a size, use the same data.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> real(-0.2f, 0.2f);
    auto hog = Ref<lumk::IDescriptor>::adopt(f->factory->createDescriptor(lumk::DT_HOG));
    auto cnn = Ref<lumk::IDescriptor>::adopt(f->factory->createDescriptor(lumk::DT_CNN));
    auto* h = static_cast<lumk::HOGDescriptor*>(hog.get());
    auto* c = static_cast<lumk::CNNDescriptor*>(cnn.get());
    h->setLength(kHOGLength);
    h->setVersion(2001);
    c->setVersion(40);
    for (int64_t e = 0; e < entries; ++e) {
        for (size_t i = 0; i < kHOGLength; ++i) h->values()[i] = real(rng);
        // One draw fills four bytes, so an entry costs 256 draws and not 1024; at 1048576 entries
        // that is about 268 million instead of over a billion.
        for (size_t i = 0; i < kCNNLength; i += 4) {
            const uint32_t bits = uint32_t(rng());
            std::memcpy(c->values() + i, &bits, 4);
        }
        f->hogBatch->add(hog.get());
        f->cnnBatch->add(cnn.get());
    }
    // A further draw after the last add gives the references values of their own. The FAISS
    // queries are copied from these same values below, so both sides search for the same thing.
    for (size_t i = 0; i < kHOGLength; ++i) h->values()[i] = real(rng);
    for (size_t i = 0; i < kCNNLength; ++i) c->values()[i] = uint8_t(rng());
    f->hogReference = hog;
    f->cnnReference = cnn;

    // Lives until the function returns, so its files are there while the three matchers are
    // created.
    const ScratchData data;
    f->hogMatcher = Ref<lumk::IDescriptorMatcher>::adopt(lumk::HOGDescriptorMatcher::create(data.path()));
    f->cnnL1 =
        Ref<lumk::CNNDescriptorMatcher>::adopt(lumk::CNNDescriptorMatcher::create(data.path(), 40, lumk::DIST_L1));
    f->cnnL2 =
        Ref<lumk::CNNDescriptorMatcher>::adopt(lumk::CNNDescriptorMatcher::create(data.path(), 40, lumk::DIST_L2));
    f->results.resize(size_t(entries));

    const auto* hogBatch = static_cast<const lumk::HOGDescriptorBatch*>(f->hogBatch.get());
    const auto* cnnBatch = static_cast<const lumk::CNNDescriptorBatch*>(f->cnnBatch.get());
    f->faissHOG = std::make_unique<faiss::IndexFlatL2>(int(kHOGLength));
    // Expects the entries back to back, 128 floats each, and stores its own copy of them.
    f->faissHOG->add(entries, hogBatch->entries());
    f->faissCNN = std::make_unique<faiss::IndexScalarQuantizer>(int(kCNNLength), faiss::ScalarQuantizer::QT_8bit_direct,
                                                                faiss::METRIC_L2);
    // Direct 8-bit codes have no value ranges to learn, so the index is marked trained by hand and
    // its codes are filled in below. Going through add() would need the bytes as floats first, 4
    // GiB at the largest size.
    f->faissCNN->is_trained = true;
    f->faissCNN->codes.assign(cnnBatch->entries(), cnnBatch->entries() + entries * kCNNLength);
    // Must equal codes.size() / 1024, since the search takes its number of entries from here.
    f->faissCNN->ntotal = entries;
    f->hogQuery.assign(h->values(), h->values() + kHOGLength);
    f->cnnQuery.assign(c->values(), c->values() + kCNNLength);
    current = std::move(f);
    return *current;
}

// One pass of 16-byte loads over a block, four independent accumulators.
__attribute__((noinline)) uint64_t readPass(const void* data, size_t bytes) {
    // The aligned loads below need data on a 16-byte boundary. A rest of fewer than 16 bytes is
    // not read, but entries of 512 and 1024 bytes leave none.
    const auto* p = static_cast<const __m128i*>(data);
    const size_t n = bytes / 16;
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Separate accumulators keep one load from waiting on the XOR of the one before. The XOR
        // itself makes each load count towards the result, so the compiler cannot drop any.
        a0 = _mm_xor_si128(a0, _mm_load_si128(p + i));
        a1 = _mm_xor_si128(a1, _mm_load_si128(p + i + 1));
        a2 = _mm_xor_si128(a2, _mm_load_si128(p + i + 2));
        a3 = _mm_xor_si128(a3, _mm_load_si128(p + i + 3));
    }
    // Takes up to three remaining loads. A HOG entry is 32 loads and a CNN entry 64, so with whole
    // entries there are none.
    for (; i < n; ++i) a0 = _mm_xor_si128(a0, _mm_load_si128(p + i));
    const __m128i all = _mm_xor_si128(_mm_xor_si128(a0, a1), _mm_xor_si128(a2, a3));
    // Folds the high 64 bits onto the low ones, so the returned value depends on all four
    // accumulators.
    return uint64_t(_mm_cvtsi128_si64(all)) ^ uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(all, all)));
}

void report(benchmark::State& state, size_t entryBytes) {
    // 100 iterations over 1024 HOG entries count as 102400 items and 52428800 bytes, which the
    // library then divides by wall time.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * int64_t(entryBytes));
}

void HOG_MemoryRead(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    const auto* batch = static_cast<const lumk::HOGDescriptorBatch*>(f.hogBatch.get());
    for (auto _ : state) benchmark::DoNotOptimize(readPass(batch->entries(), size_t(f.entries) * kHOGLength * 4));
    report(state, kHOGLength * 4);
}

void batchMatch(benchmark::State& state, lumk::IDescriptorMatcher* matcher, lumk::IDescriptor* reference,
                lumk::IDescriptorBatch* batch, lumk::MatchResult* results, size_t entryBytes) {
    for (auto _ : state) {
        if (!matcher->match(reference, batch, results).isOk()) state.SkipWithError("match failed");
        // Lets the results pointer escape, so that with the clobber below the written matches
        // count as used and the work has to be done in each round.
        benchmark::DoNotOptimize(results);
        benchmark::ClobberMemory();
    }
    report(state, entryBytes);
}

void HOG_Match(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    batchMatch(state, f.hogMatcher.get(), f.hogReference.get(), f.hogBatch.get(), f.results.data(), kHOGLength * 4);
}

// Exact search for the one nearest entry: every entry's distance is taken.
void faissNearest(benchmark::State& state, const faiss::Index& index, const float* query, size_t entryBytes) {
    float distance;
    faiss::Index::idx_t label;
    for (auto _ : state) {
        // One query and one neighbour, so distance and label are single values overwritten in each
        // round.
        index.search(1, query, 1, &distance, &label);
        benchmark::DoNotOptimize(label);
    }
    report(state, entryBytes);
}

void HOG_FaissFlatL2(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    faissNearest(state, *f.faissHOG, f.hogQuery.data(), kHOGLength * 4);
}

void CNN_MemoryRead(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    const auto* batch = static_cast<const lumk::CNNDescriptorBatch*>(f.cnnBatch.get());
    for (auto _ : state) benchmark::DoNotOptimize(readPass(batch->entries(), size_t(f.entries) * kCNNLength));
    report(state, kCNNLength);
}

void CNN_MatchL1(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    batchMatch(state, f.cnnL1.get(), f.cnnReference.get(), f.cnnBatch.get(), f.results.data(), kCNNLength);
}

void CNN_MatchL2(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    batchMatch(state, f.cnnL2.get(), f.cnnReference.get(), f.cnnBatch.get(), f.results.data(), kCNNLength);
}

void CNN_FaissSQ8DirectL2(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    faissNearest(state, *f.faissCNN, f.cnnQuery.data(), kCNNLength);
}

// Registered size by size, so that each size's data is built once.
const int kRegistered = [] {
    // FAISS runs its searches through OpenMP; one thread keeps them comparable with the
    // single-threaded read pass.
    omp_set_num_threads(1);
    // Benchmarks run in the order they are registered. With size as the outer loop the 21 runs
    // need three builds of the fixture; with the names outside, each run would change the size and
    // rebuild it.
    for (int64_t entries : {int64_t(1) << 10, int64_t(1) << 16, int64_t(1) << 20}) {
        for (auto* b : {benchmark::RegisterBenchmark("HOG_MemoryRead", HOG_MemoryRead),
                        benchmark::RegisterBenchmark("HOG_Match", HOG_Match),
                        benchmark::RegisterBenchmark("HOG_FaissFlatL2", HOG_FaissFlatL2),
                        benchmark::RegisterBenchmark("CNN_MemoryRead", CNN_MemoryRead),
                        benchmark::RegisterBenchmark("CNN_MatchL1", CNN_MatchL1),
                        benchmark::RegisterBenchmark("CNN_MatchL2", CNN_MatchL2),
                        benchmark::RegisterBenchmark("CNN_FaissSQ8DirectL2", CNN_FaissSQ8DirectL2)})
            b->Arg(entries)->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    // The value has no use; initialising the constant is what makes the registration run before
    // main.
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
