// Matchers: distances and similarities, check order and messages, Platt
// parameters from the mapping and configuration files, and results that
// stay untouched when a match fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "DescriptorTestSupport.h"
#include "descriptors/DescriptorBatches.h"
#include "descriptors/DescriptorMatchers.h"
#include "descriptors/Distances.h"
#include "support/LogCapture.h"

using namespace desc_test;
using lumk::MatchOutcome;
using lumk::MatchResult;
using lumk::Result;

namespace {

// Copies the representation through memcpy, which is defined behaviour where a pointer cast would
// break strict aliasing. Comparing bits is stricter than ==: 0.f and -0.f compare equal as floats
// but differ here, and a NaN equals itself if its bits agree.
uint32_t bitsOf(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

// GoogleTest builds a new fixture for each TEST_F, so the files, the factory and the generator
// state do not carry over. CNNMatcherCreation counts on that: it expects no cnndescriptor_42.conf,
// a file another test writes into its own directory.
class DescriptorsMatcherTest : public ::testing::Test {
protected:
    // The files must exist before a matcher is created, because create() reads them from
    // data.path(). The numbers here are repeated as literals in the tests, so a change to either
    // side has to be made in both.
    void SetUp() override {
        // The section name is "fmetric" with the model version padded to six digits: 2001 reads
        // fmetric002001. Version 2003 deliberately has plattA without plattB, and 2999 has no
        // section at all; MappingWithoutParametersWarnsOnce uses both.
        data.write("fmetricmapping.xml",
                   settingsXml(section("fmetric002001", floatParam("plattA", 2.f) + floatParam("plattB", -3.f)) +
                               section("fmetric002002", floatParam("plattA", 0.5f) + floatParam("plattB", 1.f)) +
                               section("fmetric002003", floatParam("plattA", 4.f))));
        // For CNN a parameter is one pair holding A and B together, under a key for each distance
        // type, whereas the mapping file above keeps A and B as separate floats.
        data.write("cnndescriptor_40.conf",
                   settingsXml(section("PlattScaling",
                                       float2Param("params_L1", 1.5f, -2.f) + float2Param("params_L2", 3.f, -1.f))));
        data.write("cnndescriptor_41.conf", settingsXml(section("PlattScaling", floatParam("params_L2", 3.f))));
    }

    lumk::Ref<lumk::HOGDescriptorMatcher> hogMatcher() {
        return adopt(lumk::HOGDescriptorMatcher::create(data.path()));
    }
    // The default version 40 is the one with a complete configuration file. Tests that pass 41 or
    // 42 do so for its missing keys or for parameters of their own.
    lumk::Ref<lumk::CNNDescriptorMatcher> cnnMatcher(lumk::DistanceType distance, int32_t version = 40) {
        return adopt(lumk::CNNDescriptorMatcher::create(data.path(), version, distance));
    }

    // Reference value in double, independent of the library's float code. Below a distance of
    // 0.001 the result is 1 whatever A and B are; without that cut, distance 0 with B = -3 would
    // give 1 / (1 + exp(-3)), about 0.953. Example: d = 0.125, A = 3, B = -1 gives the argument
    // -0.625 and a similarity of about 0.651.
    static double platt(double d, double a, double b) { return d < 0.001 ? 1.0 : 1.0 / (1.0 + std::exp(a * d + b)); }

    ScratchDirectory data;
    lumk::Ref<lumk::DescriptorFactory> factory = makeFactory();
    // The fixed seed restarts for every test, so a test's data depends on the order of its own
    // draws and not on which tests ran before. Adding a draw in the middle of a test changes the
    // data after it.
    std::mt19937 rng{1234};
};

TEST_F(DescriptorsMatcherTest, HOGPairDistanceAndSimilarity) {
    auto matcher = hogMatcher();
    ASSERT_TRUE(matcher && matcher->hasMapping());
    // The low part is the descriptor type the matcher takes: 0x7064 is 28772, the number the type
    // check messages name as expected.
    EXPECT_EQ(matcher->getType(), 0x03007064u);
    const std::vector<float> x = randomFloats(rng, 128, 0.f, 0.2f), y = randomFloats(rng, 128, 0.f, 0.2f);
    auto a = makeHOG(factory.get(), x, 2001), b = makeHOG(factory.get(), y, 2001);

    // A descriptor against itself has distance exactly 0, which falls under the 0.001 cut, so the
    // similarity is exactly 1 even though B = -3 alone would give less.
    const MatchOutcome self = matcher->match(a.get(), a.get());
    EXPECT_EQ(self.result, Result::Ok);
    EXPECT_EQ(self.value.distance, 0.f);
    EXPECT_EQ(self.value.similarity, 1.f);

    const MatchOutcome pair = matcher->match(a.get(), b.get());
    ASSERT_EQ(pair.result, Result::Ok);
    double squares = 0;
    // The cast makes the subtraction and the sum run in double, so the reference carries
    // practically no rounding of its own and the 1e-5 tolerance is left to the matcher's float
    // sum.
    for (size_t i = 0; i < 128; ++i) squares += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
    EXPECT_NEAR(pair.value.distance, std::sqrt(squares), 1e-5);
    // Scaling the returned distance, not the reference one, keeps the distance's rounding error
    // out of this check.
    EXPECT_NEAR(pair.value.similarity, platt(pair.value.distance, 2.0, -3.0), 1e-6);
    // Read after a match on purpose: the HOG matcher takes its parameters from the model version
    // of the descriptors it is given, so these three values describe the version just matched.
    EXPECT_EQ(matcher->plattVersion(), 2001);
    EXPECT_EQ(matcher->plattA(), 2.f);
    EXPECT_EQ(matcher->plattB(), -3.f);
}

TEST_F(DescriptorsMatcherTest, HOGPlattParametersFollowTheModelVersion) {
    auto matcher = hogMatcher();
    const std::vector<float> x = randomFloats(rng, 128), y = randomFloats(rng, 128);
    // Going back to 2001 matters: parameters that stayed as first loaded would fail at 2002, and
    // ones that stuck at 2002 would fail in the third round.
    for (uint16_t version : {2001, 2002, 2001}) {
        auto a = makeHOG(factory.get(), x, version), b = makeHOG(factory.get(), y, version);
        const MatchOutcome m = matcher->match(a.get(), b.get());
        ASSERT_EQ(m.result, Result::Ok);
        const double A = version == 2001 ? 2.0 : 0.5, B = version == 2001 ? -3.0 : 1.0;
        EXPECT_NEAR(m.value.similarity, platt(m.value.distance, A, B), 1e-6) << version;
    }
}

TEST_F(DescriptorsMatcherTest, HOGBatchAgreesWithPairMatches) {
    auto matcher = hogMatcher();
    // 128 values from the extractor, and 6 from a loaded descriptor: rows of
    // 24 bytes are not 16-byte aligned.
    for (size_t length : {128u, 6u}) {
        auto reference = makeHOG(factory.get(), randomFloats(rng, length), 2001);
        // 13 is odd, so whatever power of two a kernel groups rows by, some rows are left over.
        const int count = 13;
        auto batch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, count));
        std::vector<lumk::Ref<lumk::IDescriptor>> entries;
        for (int i = 0; i < count; ++i) {
            // The entries are kept so that the same descriptors can be matched one by one below.
            entries.push_back(makeHOG(factory.get(), randomFloats(rng, length), 2001));
            ASSERT_EQ(batch->add(entries.back().get()), lumk::BE_OK);
        }
        // One slot more than the batch holds, filled with -7, which neither a distance nor a
        // similarity can be. The last slot must still read -7 afterwards.
        std::vector<MatchResult> results(count + 1, MatchResult{-7.f, -7.f});
        ASSERT_EQ(matcher->match(reference.get(), batch.get(), results.data()), Result::Ok);
        for (int i = 0; i < count; ++i) {
            const MatchOutcome pair = matcher->match(reference.get(), entries[i].get());
            // Pair and batch sums of floats may be added in a different order and round
            // differently, hence a tolerance that grows with the distance: at distance 4 it is
            // 5e-6. The CNN batch test below asks for equality instead.
            EXPECT_NEAR(results[i].distance, pair.value.distance, 1e-6f * (1 + pair.value.distance));
            EXPECT_NEAR(results[i].similarity, pair.value.similarity, 1e-6f);
            // Each result is exactly the Platt scaling of its own distance.
            EXPECT_EQ(results[i].similarity, lumk::descriptors::plattSimilarity(results[i].distance, 2.f, -3.f));
        }
        EXPECT_EQ(results[count].distance, -7.f) << "written past the count";
    }
}

TEST_F(DescriptorsMatcherTest, CNNDistancesOfKnownDifferences) {
    // Values stop at 199, so adding 1 never wraps a uint8_t and all 1024 bytes differ by exactly
    // 1. The zeros and full vectors give the largest difference possible, 255 in every byte.
    std::vector<uint8_t> base(1024), plusOne(1024), zeros(1024, 0), full(1024, 255);
    for (size_t i = 0; i < 1024; ++i) {
        base[i] = uint8_t(i % 200);
        plusOne[i] = uint8_t(base[i] + 1);
    }
    auto a = makeCNN(factory.get(), base, 40), b = makeCNN(factory.get(), plusOne, 40);
    auto z = makeCNN(factory.get(), zeros, 40), f = makeCNN(factory.get(), full, 40);
    struct Case {
        lumk::DistanceType distance;
        lumk::IDescriptor* first;
        lumk::IDescriptor* second;
        float expected;
        // True where the sum of differences fits a float without rounding, leaving the square root
        // as the rounding step; then the distance must equal the expected float. The one false
        // case sums to 1024 * 65025 = 66585600, well above 2^24 = 16777216.
        bool exact;
    } cases[] = {
        {lumk::DIST_L1, a.get(), b.get(), 2.f, true},     // sqrt(1024 / 256)
        {lumk::DIST_L2, a.get(), b.get(), 0.125f, true},  // sqrt(1024 / 65536)
        {lumk::DIST_L1, z.get(), f.get(), std::sqrt(1020.f), true},
        // The pair kernel's float sum rounds above 2^24.
        {lumk::DIST_L2, z.get(), f.get(), std::sqrt(1024.f * 65025.f / 65536.f), false},
        {lumk::DIST_L1, a.get(), a.get(), 0.f, true},
    };
    // A CNN matcher is bound to one distance type at creation, so every case builds its own.
    for (const Case& c : cases) {
        auto matcher = cnnMatcher(c.distance);
        ASSERT_TRUE(matcher);
        const MatchOutcome m = matcher->match(c.first, c.second);
        ASSERT_EQ(m.result, Result::Ok);
        if (c.exact)
            EXPECT_EQ(m.value.distance, c.expected);
        else
            EXPECT_NEAR(m.value.distance, c.expected, 1e-4 * c.expected);
        // These mirror params_L1 and params_L2 of cnndescriptor_40.conf. For the first case the
        // argument is 1.5 * 2 - 2 = 1 and the similarity 1 / (1 + e), about 0.269; the identical
        // pair reads 1 through the cut in platt().
        const double A = c.distance == lumk::DIST_L1 ? 1.5 : 3.0, B = c.distance == lumk::DIST_L1 ? -2.0 : -1.0;
        EXPECT_NEAR(m.value.similarity, platt(c.expected, A, B), 1e-6);
    }
}

// Equality holds for L2 as well because the sums stay small: uniform random bytes give a mean
// squared difference of about 10922, so 1024 of them sum to about 11.2 million, below the 2^24
// where a float stops holding every integer.
TEST_F(DescriptorsMatcherTest, CNNBatchEqualsPairMatchesExactly) {
    for (auto distance : {lumk::DIST_L1, lumk::DIST_L2}) {
        auto matcher = cnnMatcher(distance);
        auto reference = makeCNN(factory.get(), randomBytes(rng, 1024), 40);
        const int count = 300;  // more than one block of results
        auto batch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, count));
        std::vector<lumk::Ref<lumk::IDescriptor>> entries;
        for (int i = 0; i < count; ++i) {
            entries.push_back(makeCNN(factory.get(), randomBytes(rng, 1024), 40));
            ASSERT_EQ(batch->add(entries.back().get()), lumk::BE_OK);
        }
        std::vector<MatchResult> results(count);
        ASSERT_EQ(matcher->match(reference.get(), batch.get(), results.data()), Result::Ok);
        for (int i = 0; i < count; ++i) {
            const MatchOutcome pair = matcher->match(reference.get(), entries[i].get());
            // ASSERT rather than EXPECT, so that a broken kernel reports its first wrong entry and
            // not hundreds. The index in the message tells whether the fault starts at a group or
            // block boundary.
            ASSERT_EQ(results[i].distance, pair.value.distance) << i;
            ASSERT_EQ(results[i].similarity, pair.value.similarity) << i;
        }
    }
}

TEST_F(DescriptorsMatcherTest, BatchResultsAreTheSameBitsOnEveryKernelLevel) {
    // The batch kernels of every level this processor runs, forced in turn,
    // against the SSE4.1 ones: the same distances and similarities to the
    // bit, over more than one block of results and a rest below any group.
    using lumk::descriptors::KernelLevel;
    // The kernel level is state outside the fixture, so it would leak into later tests. A
    // destructor restores it even when an ASSERT returns from the middle of the test, which a
    // plain call at the end would not do.
    struct WidestAgain {
        ~WidestAgain() { lumk::descriptors::useKernelLevel(lumk::descriptors::widestKernelLevel()); }
    } widestAgain;
    const int count = 1100;
    auto hogReference = makeHOG(factory.get(), randomFloats(rng, 128), 2001);
    auto cnnReference = makeCNN(factory.get(), randomBytes(rng, 1024), 40);
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, count));
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, count));
    for (int i = 0; i < count; ++i) {
        // The descriptor's Ref ends with this statement, so the batch must work without the test
        // keeping its entries alive.
        ASSERT_EQ(hogBatch->add(makeHOG(factory.get(), randomFloats(rng, 128), 2001).get()), lumk::BE_OK);
        ASSERT_EQ(cnnBatch->add(makeCNN(factory.get(), randomBytes(rng, 1024), 40).get()), lumk::BE_OK);
    }
    auto hog = hogMatcher();
    auto l1 = cnnMatcher(lumk::DIST_L1), l2 = cnnMatcher(lumk::DIST_L2);
    ASSERT_TRUE(hog && l1 && l2);
    // A fatal assertion returns without a value and cannot be used in a function that returns one,
    // so this lambda has to check with EXPECT. Kernel choice is not a parameter: the call runs on
    // whichever level was last forced.
    const auto resultsOf = [&](lumk::IDescriptorMatcher* matcher, lumk::IDescriptor* reference,
                               lumk::IDescriptorBatch* batch) {
        std::vector<MatchResult> results(count);
        EXPECT_EQ(matcher->match(reference, batch, results.data()), Result::Ok);
        return results;
    };
    // The order HOG, L1, L2 gives the "matcher" numbers 0, 1 and 2 in the failure messages below.
    const auto all = [&] {
        return std::vector<std::vector<MatchResult>>{resultsOf(hog.get(), hogReference.get(), hogBatch.get()),
                                                     resultsOf(l1.get(), cnnReference.get(), cnnBatch.get()),
                                                     resultsOf(l2.get(), cnnReference.get(), cnnBatch.get())};
    };
    // useKernelLevel returns the level now in force, which need not be the one asked for. The
    // baseline has to be the real SSE4.1 run, or the comparison would mean nothing, so a different
    // answer ends the test.
    ASSERT_EQ(lumk::descriptors::useKernelLevel(KernelLevel::Sse41), KernelLevel::Sse41);
    const auto narrowest = all();
    for (KernelLevel level : {KernelLevel::Avx2, KernelLevel::Avx512}) {
        // A processor without this level answers with another one and the round is skipped. Where
        // neither wider level runs, the test passes on the baseline alone.
        if (lumk::descriptors::useKernelLevel(level) != level) continue;
        SCOPED_TRACE(lumk::descriptors::kernelLevelName(level));
        const auto wide = all();
        // The inputs are the same objects as for the baseline, so any difference comes from the
        // kernels. This puts a demand on wider kernels: additions must be grouped so that rounding
        // comes out the same as in the SSE4.1 code.
        for (size_t k = 0; k < wide.size(); ++k)
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(bitsOf(wide[k][i].distance), bitsOf(narrowest[k][i].distance)) << "matcher " << k << " " << i;
                ASSERT_EQ(bitsOf(wide[k][i].similarity), bitsOf(narrowest[k][i].similarity))
                    << "matcher " << k << " " << i;
            }
    }
}

TEST_F(DescriptorsMatcherTest, SimilaritiesAreThePlattFormulaBitForBit) {
    // Random descriptors lie about 18.3 apart in L1: with A = 4.85 the
    // argument runs from about 87.5 to 89.5, through the range where the
    // similarity is a denormal and past the point where exp overflows. In
    // L2 (about 13 apart) A = 0.5, B = -6.5 keep the similarities near 0.5.
    data.write("cnndescriptor_42.conf", settingsXml(section("PlattScaling", float2Param("params_L1", 4.85f, 0.f) +
                                                                                 float2Param("params_L2", 0.5f, -6.5f))));
    for (auto distance : {lumk::DIST_L1, lumk::DIST_L2}) {
        SCOPED_TRACE(lumk::distanceTypeName(distance));
        // Version 42 has no file from SetUp, so the configuration above must be written before
        // this call.
        auto matcher = cnnMatcher(distance, 42);
        ASSERT_TRUE(matcher);
        // Same values as in the file just written, and kept as float: doubles would round
        // differently and the bit comparison below would fail.
        const float A = distance == lumk::DIST_L1 ? 4.85f : 0.5f, B = distance == lumk::DIST_L1 ? 0.f : -6.5f;
        auto reference = makeCNN(factory.get(), randomBytes(rng, 1024), 42);
        const int count = 1100;  // more than one block of results, and a remainder below 4
        auto batch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, count));
        std::vector<lumk::Ref<lumk::IDescriptor>> entries;
        for (int i = 0; i < count; ++i) {
            entries.push_back(makeCNN(factory.get(), randomBytes(rng, 1024), 42));
            ASSERT_EQ(batch->add(entries.back().get()), lumk::BE_OK);
        }
        std::vector<MatchResult> results(count);
        ASSERT_EQ(matcher->match(reference.get(), batch.get(), results.data()), Result::Ok);
        int denormal = 0, zero = 0;
        for (int i = 0; i < count; ++i) {
            const MatchOutcome pair = matcher->match(reference.get(), entries[i].get());
            // Argument and formula stay in float, using the float overload of std::exp. The 0.001
            // cut is left out, which is fine for random descriptors far apart but would give a
            // wrong reference for identical ones.
            const float x = A * pair.value.distance + B;
            const float formula = 1.f / (1.f + std::exp(x));
            ASSERT_EQ(bitsOf(pair.value.similarity), bitsOf(formula)) << i << " x " << x;
            ASSERT_EQ(bitsOf(results[i].distance), bitsOf(pair.value.distance)) << i;
            // Batch similarities are held to the formula itself, so a vector kernel may not
            // replace exp by an approximation that differs in the last bit, nor flush denormals to
            // zero.
            ASSERT_EQ(bitsOf(results[i].similarity), bitsOf(formula)) << i << " x " << x;
            // 1e-38 lies just under the smallest normal float, about 1.18e-38, so what is counted
            // is surely denormal. Example: x = 88 gives exp of about 1.65e38 and a similarity near
            // 6.1e-39; at x = 89 exp exceeds the float maximum of about 3.4e38, becomes infinity,
            // and the similarity is 0.
            denormal += formula > 0.f && formula < 1e-38f;
            zero += formula == 0.f;
        }
        // Makes sure the L1 data really reached both ranges; otherwise a change of seed or of A
        // could leave the hard cases untested without anyone noticing. In L2 the similarities lie
        // near 0.5, so there is nothing to count.
        if (distance == lumk::DIST_L1) {
            EXPECT_GT(denormal, 0);
            EXPECT_GT(zero, 0);
        }
    }
    // HOG: each batch result is the formula of its own distance.
    auto hog = hogMatcher();
    auto reference = makeHOG(factory.get(), randomFloats(rng, 128), 2001);
    // Seven entries are not a multiple of 4, 8 or 16, so the leftover path takes part.
    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 7));
    std::vector<lumk::Ref<lumk::IDescriptor>> entries;
    for (int i = 0; i < 7; ++i) {
        entries.push_back(makeHOG(factory.get(), randomFloats(rng, 128), 2001));
        ASSERT_EQ(batch->add(entries.back().get()), lumk::BE_OK);
    }
    std::vector<MatchResult> results(7);
    ASSERT_EQ(hog->match(reference.get(), batch.get(), results.data()), Result::Ok);
    for (int i = 0; i < 7; ++i) {
        // 2 and -3 are the parameters of version 2001. Batch and pair distances may differ in
        // their last bits for HOG, so each similarity is checked against its own distance and the
        // two are not compared with each other.
        const float x = 2.f * results[i].distance + -3.f;
        EXPECT_EQ(bitsOf(results[i].similarity), bitsOf(1.f / (1.f + std::exp(x)))) << i;
        const MatchOutcome pair = hog->match(reference.get(), entries[i].get());
        const float pairX = 2.f * pair.value.distance + -3.f;
        EXPECT_EQ(bitsOf(pair.value.similarity), bitsOf(1.f / (1.f + std::exp(pairX)))) << i;
    }
}

// The cases fix this order: first null, first type, second null, second type, then the comparison
// of the two descriptors, and for CNN last the version the matcher was created for. Several inputs
// carry two faults to prove it: a CNN descriptor with a null second one reports the wrong type,
// not the null.
TEST_F(DescriptorsMatcherTest, PairChecksComeInOrderAndReadAsAPerfectMatch) {
    auto hogMatch = hogMatcher();
    auto cnnMatch = cnnMatcher(lumk::DIST_L2);
    auto h = makeHOG(factory.get(), std::vector<float>(128, 1.f), 2001);
    auto c = makeCNN(factory.get(), std::vector<uint8_t>(1024, 1), 40);
    auto h2002 = makeHOG(factory.get(), std::vector<float>(128, 1.f), 2002);
    auto hShort = makeHOG(factory.get(), std::vector<float>(100, 1.f), 2001);
    // c against c41 is both a mismatch and an unexpected version, and the mismatch is reported.
    // Two descriptors of version 41 agree with each other, so that pair reaches the check against
    // the matcher's own version 40.
    auto c41 = makeCNN(factory.get(), std::vector<uint8_t>(1024, 1), 41);
    auto c41b = makeCNN(factory.get(), std::vector<uint8_t>(1024, 2), 41);
    struct Case {
        lumk::IDescriptorMatcher* matcher;
        lumk::IDescriptor* first;
        lumk::IDescriptor* second;
        const char* message;
    } cases[] = {
        {hogMatch.get(), nullptr, nullptr, "[HOGDescriptorMatcher] First descriptor is null."},
        {hogMatch.get(), c.get(), nullptr,
         "[HOGDescriptorMatcher] First descriptor type is invalid (94308 provided, 28772 expected)."},
        {hogMatch.get(), h.get(), nullptr, "[HOGDescriptorMatcher] Second descriptor is null."},
        {hogMatch.get(), h.get(), c.get(),
         "[HOGDescriptorMatcher] Second descriptor type is invalid (94308 provided, 28772 expected)."},
        {cnnMatch.get(), nullptr, c.get(), "[CNNDescriptorMatcher] First descriptor is null."},
        {cnnMatch.get(), h.get(), nullptr,
         "[CNNDescriptorMatcher] First descriptor type is invalid (28772 provided, 94308 expected)."},
        {cnnMatch.get(), c.get(), nullptr, "[CNNDescriptorMatcher] Second descriptor is null."},
        {cnnMatch.get(), c.get(), h.get(),
         "[CNNDescriptorMatcher] Second descriptor type is invalid (28772 provided, 94308 expected)."},
        {hogMatch.get(), h.get(), h2002.get(),
         "[HOGDescriptorMatcher] Descriptors have different model versions (2001 and 2002) and therefore, are "
         "incompatible."},
        {hogMatch.get(), h.get(), hShort.get(),
         "[HOGDescriptorMatcher] Descriptors have different vector lengths (128 and 100) and therefore are "
         "incompatible."},
        {cnnMatch.get(), c.get(), c41.get(),
         "[CNNDescriptorMatcher] Descriptors have different model versions (40 and 41) and therefore, are "
         "incompatible."},
        {cnnMatch.get(), c41.get(), c41b.get(),
         "[CNNDescriptorMatcher] Input descriptor model versions (41) is incorect: 40 is expected."},
    };
    for (const Case& k : cases) {
        // A new capture for each case, so that comparing the whole list below proves that exactly
        // one message was logged and that checking stopped at the first fault.
        ovrin_test::LogCapture log;
        const MatchOutcome m = k.matcher->match(k.first, k.second);
        EXPECT_EQ(m.result, Result::InvalidInput) << k.message;
        // A refused pair still carries distance 0 and similarity 1, the values of an identical
        // pair. A caller must therefore look at result before using value.
        EXPECT_EQ(m.value.distance, 0.f);
        EXPECT_EQ(m.value.similarity, 1.f);
        EXPECT_EQ(log.texts(), std::vector<std::string>{k.message});
    }
}

// The batch order differs from the pair order at the start: the output buffer is checked before
// the reference, then come reference type, batch null, batch type, version, vector length and the
// CNN matcher's own version.
TEST_F(DescriptorsMatcherTest, BatchChecksComeInOrderAndWriteNothing) {
    auto hogMatch = hogMatcher();
    auto cnnMatch = cnnMatcher(lumk::DIST_L1);
    auto h = makeHOG(factory.get(), std::vector<float>(128, 1.f), 2001);
    auto c = makeCNN(factory.get(), std::vector<uint8_t>(1024, 1), 40);
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 2));
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 2));
    // The batches need an entry: an empty one reports model version 0, and the cases meant for
    // later checks would stop at the version comparison.
    ASSERT_EQ(hogBatch->add(h.get()), lumk::BE_OK);
    ASSERT_EQ(cnnBatch->add(c.get()), lumk::BE_OK);
    auto otherHog = makeHOG(factory.get(), std::vector<float>(128, 1.f), 2002);
    auto shortHog = makeHOG(factory.get(), std::vector<float>(64, 1.f), 2001);
    auto cnn41 = makeCNN(factory.get(), std::vector<uint8_t>(1024, 1), 41);
    // Reference and batch agree on 41 here, so the remaining objection is that the matcher was
    // created for 40.
    auto cnn41Batch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 2));
    ASSERT_EQ(cnn41Batch->add(cnn41.get()), lumk::BE_OK);
    // Shared by all cases and set once. -5 is no possible distance or similarity, so a write by
    // any refused match shows up in the check after it.
    MatchResult results[2] = {{-5.f, -5.f}, {-5.f, -5.f}};

    struct Case {
        lumk::IDescriptorMatcher* matcher;
        lumk::IDescriptor* reference;
        lumk::IDescriptorBatch* batch;
        MatchResult* results;
        const char* message;
    } cases[] = {
        {hogMatch.get(), nullptr, nullptr, nullptr, "[HOGDescriptorMatcher] Result output buffer is null."},
        {hogMatch.get(), nullptr, nullptr, results, "[HOGDescriptorMatcher] Reference descriptor is null."},
        {hogMatch.get(), c.get(), nullptr, results,
         "[HOGDescriptorMatcher] Reference descriptor type is invalid (94308 provided, 28772 expected)."},
        {hogMatch.get(), h.get(), nullptr, results, "[HOGDescriptorMatcher] Candidate batch is null."},
        {hogMatch.get(), h.get(), cnnBatch.get(), results,
         "[HOGDescriptorMatcher] Candidate batch type is invalid (16871524 provided, 16805988 expected)."},
        {hogMatch.get(), otherHog.get(), hogBatch.get(), results,
         "[HOGDescriptorMatcher] Descriptors have different model versions (2002 and 2001) and therefore, are "
         "incompatible."},
        {hogMatch.get(), shortHog.get(), hogBatch.get(), results,
         "[HOGDescriptorMatcher] Descriptors have different vector lengths (64 and 128) and therefore are "
         "incompatible."},
        {cnnMatch.get(), c.get(), nullptr, nullptr, "[CNNDescriptorMatcher] Result output buffer is null."},
        {cnnMatch.get(), h.get(), cnnBatch.get(), results,
         "[CNNDescriptorMatcher] Reference descriptor type is invalid (28772 provided, 94308 expected)."},
        {cnnMatch.get(), c.get(), hogBatch.get(), results,
         "[CNNDescriptorMatcher] Candidate batch type is invalid (16805988 provided, 16871524 expected)."},
        {cnnMatch.get(), cnn41.get(), cnnBatch.get(), results,
         "[CNNDescriptorMatcher] Descriptors have different model versions (41 and 40) and therefore, are "
         "incompatible."},
        {cnnMatch.get(), cnn41.get(), cnn41Batch.get(), results,
         "[CNNDescriptorMatcher] Input descriptor model versions (41) is incorect: 40 is expected."},
    };
    for (const Case& k : cases) {
        ovrin_test::LogCapture log;
        EXPECT_EQ(k.matcher->match(k.reference, k.batch, k.results), Result::InvalidInput) << k.message;
        EXPECT_EQ(log.texts(), std::vector<std::string>{k.message});
        // Both slots are checked even for the cases that pass a null buffer, since the array must
        // stay untouched throughout.
        for (const MatchResult& r : results) {
            EXPECT_EQ(r.distance, -5.f);
            EXPECT_EQ(r.similarity, -5.f);
        }
    }
}

// An empty batch is not a success by itself: the version comparison runs before the entries are
// counted, so the outcome depends on the reference.
TEST_F(DescriptorsMatcherTest, EmptyBatchesAndEmptyReferences) {
    auto matcher = hogMatcher();
    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 4));
    // One slot is enough for a batch created for 4, because it holds no entries. The -1 shows
    // whether anything was written.
    MatchResult result{-1.f, -1.f};
    {
        ovrin_test::LogCapture log;
        auto full = makeHOG(factory.get(), std::vector<float>(128, 1.f), 2001);
        EXPECT_EQ(matcher->match(full.get(), batch.get(), &result), Result::InvalidInput);
        EXPECT_TRUE(log.contains(
            "[HOGDescriptorMatcher] Descriptors have different model versions (2001 and 0) and therefore, are "
            "incompatible."));
    }
    // An empty reference against an empty batch: nothing to write.
    auto empty = adopt(factory->createDescriptor(lumk::DT_HOG));
    // A descriptor fresh from the factory agrees with the empty batch in version and length, so
    // the checks pass, no entry is scored and the result is Ok with the buffer untouched.
    EXPECT_EQ(matcher->match(empty.get(), batch.get(), &result), Result::Ok);
    EXPECT_EQ(result.distance, -1.f);

    auto cnnMatch = cnnMatcher(lumk::DIST_L2);
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 4));
    auto c = makeCNN(factory.get(), std::vector<uint8_t>(1024, 3), 40);
    EXPECT_EQ(cnnMatch->match(c.get(), cnnBatch.get(), &result), Result::InvalidInput);
}

TEST_F(DescriptorsMatcherTest, HOGMatcherWithoutMapping) {
    ScratchDirectory empty;
    // Must stand before create(), as the failed load is logged there.
    ovrin_test::LogCapture log;
    auto matcher = adopt(lumk::HOGDescriptorMatcher::create(empty.path()));
    // A missing mapping does not make creation fail; hasMapping() and the result of a later match
    // tell the caller. CNNDescriptorMatcher::create differs and returns null when its
    // configuration is missing.
    ASSERT_TRUE(matcher);
    EXPECT_FALSE(matcher->hasMapping());
    EXPECT_TRUE(log.contains("[HOGDescriptorMatcher] Failed to load metric mapping from \"" + empty.path() +
                             "/fmetricmapping.xml\"."));
    auto a = makeHOG(factory.get(), randomFloats(rng, 128), 2001),
         b = makeHOG(factory.get(), randomFloats(rng, 128), 2001);
    // Drops the message from creation, so the count below covers the two matches alone.
    log.clear();
    EXPECT_EQ(matcher->match(a.get(), b.get()).result, Result::ModuleNotInitialized);
    MatchResult result{-1.f, -1.f};
    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 1));
    ASSERT_EQ(batch->add(b.get()), lumk::BE_OK);
    EXPECT_EQ(matcher->match(a.get(), batch.get(), &result), Result::ModuleNotInitialized);
    EXPECT_EQ(result.distance, -1.f);
    // One message from the pair match and one from the batch match: this error is repeated for
    // each call, unlike the missing parameter warning further down.
    EXPECT_EQ(log.count("[HOGDescriptorMatcher] Metric mapping is not loaded."), 2u);

    // Version 0 needs no lookup, but similarities from A = B = 0 are said to
    // be meaningless, once.
    auto x = makeHOG(factory.get(), randomFloats(rng, 128), 0), y = makeHOG(factory.get(), randomFloats(rng, 128), 0);
    log.clear();
    for (int i = 0; i < 3; ++i) {
        const MatchOutcome m = matcher->match(x.get(), y.get());
        EXPECT_EQ(m.result, Result::Ok);
        // With A = B = 0 the argument is 0 at any distance, exp(0) is 1 and 1 / (1 + 1) is exactly
        // 0.5, so equality is safe to ask for.
        EXPECT_EQ(m.value.similarity, 0.5f);
    }
    EXPECT_EQ(log.count("[HOGDescriptorMatcher] No Platt scaling parameters for model version 0; every similarity "
                        "will read 0.5."),
              1u);
}

TEST_F(DescriptorsMatcherTest, MappingWithoutParametersWarnsOnce) {
    auto matcher = hogMatcher();
    auto a = makeHOG(factory.get(), randomFloats(rng, 128), 2003),
         b = makeHOG(factory.get(), randomFloats(rng, 128), 2003);
    // No section exists for 2999, so both parameters are 0, while 2003 above has A = 4 and takes B
    // as 0.
    auto c = makeHOG(factory.get(), randomFloats(rng, 128), 2999),
         d = makeHOG(factory.get(), randomFloats(rng, 128), 2999);
    ovrin_test::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        const MatchOutcome m = matcher->match(a.get(), b.get());
        ASSERT_EQ(m.result, Result::Ok);
        EXPECT_NEAR(m.value.similarity, platt(m.value.distance, 4.0, 0.0), 1e-6);
    }
    EXPECT_EQ(matcher->match(c.get(), d.get()).value.similarity, 0.5f);
    // The whole list is compared: the second match of 2003 and the later match of 2999 add
    // nothing, so the warning comes once per matcher and not once per version.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[HOGDescriptorMatcher] No Platt scaling parameters for model "
                                                    "version 2003; every similarity will read 0.5."});
}

// A file that can be read but has no sections counts as no mapping, the same as a missing file.
TEST_F(DescriptorsMatcherTest, EmptyMappingIsNotLoaded) {
    ScratchDirectory dir;
    dir.write("fmetricmapping.xml", settingsXml(""));
    auto matcher = adopt(lumk::HOGDescriptorMatcher::create(dir.path()));
    auto a = makeHOG(factory.get(), randomFloats(rng, 128), 2001);
    ovrin_test::LogCapture log;
    // Even a descriptor matched with itself is refused: the parameters are needed before the
    // distance 0 could make them irrelevant.
    EXPECT_EQ(matcher->match(a.get(), a.get()).result, Result::ModuleNotInitialized);
    EXPECT_TRUE(log.contains("[HOGDescriptorMatcher] Metric mapping is not loaded."));
}

TEST_F(DescriptorsMatcherTest, DataDirectoryTooLongForThePathBuffer) {
    ovrin_test::LogCapture log;
    // The 1100 characters come on top of the scratch directory's own path. Creation has to survive
    // this and report it like any other failed load.
    const std::string longDirectory = data.path() + "/" + std::string(1100, 'x');
    auto matcher = adopt(lumk::HOGDescriptorMatcher::create(longDirectory));
    ASSERT_TRUE(matcher);
    EXPECT_FALSE(matcher->hasMapping());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, 3);
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the quote holds the path and is left unchecked.
    EXPECT_EQ(log.messages()[0].text.rfind("[HOGDescriptorMatcher] Failed to load metric mapping from \"", 0), 0u);
}

TEST_F(DescriptorsMatcherTest, CNNMatcherCreation) {
    {
        ovrin_test::LogCapture log;
        auto matcher = cnnMatcher(lumk::DIST_L1);
        ASSERT_TRUE(matcher);
        EXPECT_EQ(matcher->getType(), 0x03017064u);
        // Available straight after creation, because the CNN matcher reads the parameters for its
        // version and distance then; the HOG matcher has to see a descriptor first.
        EXPECT_EQ(matcher->plattA(), 1.5f);
        EXPECT_EQ(matcher->plattB(), -2.f);
        const std::string path = data.path() + "/cnndescriptor_40.conf";
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                   "[CNNDescriptorMatcher] Model version: 40.",
                                   "[CNNDescriptorMatcher] Distance type: L1.",
                                   "[CNNDescriptorMatcher] Loaded Platt scaling params from " + path + ":",
                                   "[CNNDescriptorMatcher]     A: 1.500000.",
                                   "[CNNDescriptorMatcher]     B: -2.000000.",
                               }));
    }
    // Plain integers, so that values outside the enumeration, such as 2 and -1, can be passed
    // through the cast. Version 42 gets past the version check and fails at its missing file,
    // which separates an unsupported version from an absent configuration.
    struct Failure {
        int32_t version;
        int32_t distance;
        std::string message;
    } failures[] = {
        {39, 1, "[CNNDescriptorMatcher] Unsupported model version 39 requested."},
        {-5, 1, "[CNNDescriptorMatcher] Unsupported model version -5 requested."},
        {40, 2, "[CNNDescriptorMatcher] Unsupported distance function requested."},
        {40, -1, "[CNNDescriptorMatcher] Unsupported distance function requested."},
        {42, 1,
         "[CNNDescriptorMatcher] Failed to load CNN descriptor config from " + data.path() + "/cnndescriptor_42.conf."},
    };
    for (const Failure& f : failures) {
        ovrin_test::LogCapture log;
        EXPECT_EQ(lumk::CNNDescriptorMatcher::create(data.path(), f.version, lumk::DistanceType(f.distance)), nullptr);
        // Looks for the message among others, since creation may log further lines before it gives
        // up.
        EXPECT_TRUE(log.contains(f.message)) << f.message;
    }
}

TEST_F(DescriptorsMatcherTest, CNNConfigurationWithoutPlattKeyWarns) {
    // Version 41's configuration holds params_L2 with the wrong type and no
    // params_L1.
    for (auto distance : {lumk::DIST_L1, lumk::DIST_L2}) {
        ovrin_test::LogCapture log;
        auto matcher = cnnMatcher(distance, 41);
        // A configuration without usable parameters still yields a matcher, in contrast to a
        // missing file. A single float under params_L2 is treated like an absent key, not read as
        // A.
        ASSERT_TRUE(matcher);
        EXPECT_EQ(matcher->plattA(), 0.f);
        EXPECT_EQ(matcher->plattB(), 0.f);
        const std::string name = distance == lumk::DIST_L1 ? "params_L1" : "params_L2";
        // Logged during creation, before any match, and naming the key for the chosen distance.
        EXPECT_EQ(log.count("[CNNDescriptorMatcher] No Platt scaling parameters \"" + name + "\" in " + data.path() +
                            "/cnndescriptor_41.conf; every similarity will read 0.5."),
                  1u);
        auto a = makeCNN(factory.get(), randomBytes(rng, 1024), 41),
             b = makeCNN(factory.get(), randomBytes(rng, 1024), 41);
        // 0.5 needs a distance of at least 0.001, since a smaller one would read 1; two random
        // descriptors are far enough apart.
        EXPECT_EQ(matcher->match(a.get(), b.get()).value.similarity, 0.5f);
    }
}

}  // namespace
