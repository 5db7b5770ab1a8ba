// Distance kernels against naive references on seeded random data: the
// batch variants agree with the pair kernels exactly where the sums are
// exact, and stay safe on any length and placement. Every batch test runs
// once per instruction-set level of the batch kernels that this processor
// runs (SSE4.1, AVX2, AVX-512; the others are skipped), each level forced in
// turn, and each must give the very bits of the definitions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "DescriptorTestSupport.h"
#include "descriptors/Distances.h"

namespace lumk {
namespace descriptors {
// For the names of failed cases.
void PrintTo(KernelLevel level, std::ostream* os) { *os << kernelLevelName(level); }
}  // namespace descriptors
}  // namespace lumk

using namespace lumk::descriptors;
using desc_test::randomBytes;
using desc_test::randomFloats;

namespace {

uint32_t bitsOf(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

// The batch kernels forced to one level for the test, the widest again
// afterwards.
class DescriptorsKernelLevelTest : public ::testing::TestWithParam<KernelLevel> {
protected:
    void SetUp() override {
        if (useKernelLevel(GetParam()) != GetParam())
            GTEST_SKIP() << "this processor does not run " << kernelLevelName(GetParam());
    }
    void TearDown() override { useKernelLevel(widestKernelLevel()); }
};

std::string levelName(const ::testing::TestParamInfo<KernelLevel>& info) {
    switch (info.param) {
        case KernelLevel::Sse41: return "Sse41";
        case KernelLevel::Avx2: return "Avx2";
        case KernelLevel::Avx512: return "Avx512";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Levels, DescriptorsKernelLevelTest,
                         ::testing::Values(KernelLevel::Sse41, KernelLevel::Avx2, KernelLevel::Avx512), levelName);

// The float batch kernel's sum as defined: lane k takes the indices with
// i mod 4 = k, in index order; the lanes are added at the end.
float laneModelF32(const float* a, const float* b, size_t n) {
    float lane[4] = {0.f, 0.f, 0.f, 0.f};
    for (size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        lane[i % 4] += d * d;
    }
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

double doubleL2(const float* a, const float* b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return s;
}

uint64_t integerL1(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += uint64_t(std::abs(int(a[i]) - int(b[i])));
    return s;
}

uint64_t integerL2(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += uint64_t((int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i])));
    return s;
}

TEST_P(DescriptorsKernelLevelTest, FloatKernelsAgreeWithReferences) {
    std::mt19937 rng(20240101);
    // Four groups of eight entries and five more: every level's groups and
    // the rest it leaves to the narrower kernel.
    const size_t count = 37;
    // Lengths below and above each level's step (4, 8, 16 values) and off
    // its multiples.
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 12u, 16u, 20u, 127u, 128u, 130u, 136u, 256u}) {
        const std::vector<float> ref = randomFloats(rng, n, -2.f, 2.f);
        // Exactly sized, so that any read past the rows is caught by the
        // address sanitizer.
        std::vector<float> entries = randomFloats(rng, n * count, -2.f, 2.f);
        std::vector<float> out(count, -1.f);
        l2DistanceSquaredF32Batch(ref.data(), entries.data(), n, count, out.data());
        for (size_t e = 0; e < count; ++e) {
            const float* b = entries.data() + e * n;
            EXPECT_EQ(out[e], laneModelF32(ref.data(), b, n)) << "n " << n << " entry " << e;
            const float pair = l2DistanceSquaredF32(ref.data(), b, n);
            const double exact = doubleL2(ref.data(), b, n);
            EXPECT_NEAR(pair, exact, 1e-5 * (1 + exact));
            EXPECT_NEAR(out[e], exact, 1e-5 * (1 + exact));
        }
    }
}

TEST_P(DescriptorsKernelLevelTest, ByteKernelsAgreeWithIntegerReferences) {
    std::mt19937 rng(77);
    const size_t count = 9;
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 127u, 129u, 1000u, 1024u}) {
        const std::vector<uint8_t> ref = randomBytes(rng, n);
        const std::vector<uint8_t> entries = randomBytes(rng, n * count);
        std::vector<float> l1(count), l2(count);
        l1DistanceU8Batch(ref.data(), entries.data(), n, count, l1.data());
        l2DistanceSquaredU8Batch(ref.data(), entries.data(), n, count, l2.data());
        for (size_t e = 0; e < count; ++e) {
            const uint8_t* b = entries.data() + e * n;
            const float expectedL1 = float(integerL1(ref.data(), b, n)) / 256.f;
            EXPECT_EQ(l1DistanceU8(ref.data(), b, n), expectedL1);
            EXPECT_EQ(l1[e], expectedL1);
            // Sums of random bytes stay below 2^24 here, so both are exact.
            const uint64_t squares = integerL2(ref.data(), b, n);
            ASSERT_LT(squares, 1u << 24);
            EXPECT_EQ(l2DistanceSquaredU8(ref.data(), b, n), float(squares) / 65536.f);
            EXPECT_EQ(l2[e], float(squares) / 65536.f);
        }
    }
}

TEST(DescriptorsKernelTest, LargeByteSquareSumsDifferOnlyInRounding) {
    // 0 against 255 and 254 against 1 sum far above 2^24: the batch kernel
    // converts the exact integer sum once, the pair kernel rounds as it adds.
    std::mt19937 rng(4);
    std::vector<uint8_t> a(1024), b(1024);
    for (size_t i = 0; i < 1024; ++i) {
        const bool high = rng() & 1;
        a[i] = high ? 255 : 0;
        b[i] = uint8_t(high ? 0 : 254 + (rng() & 1));
    }
    const uint64_t squares = integerL2(a.data(), b.data(), 1024);
    ASSERT_GT(squares, 1u << 24);
    float batch = 0.f;
    l2DistanceSquaredU8Batch(a.data(), b.data(), 1024, 1, &batch);
    EXPECT_EQ(batch, float(squares) / 65536.f);
    EXPECT_NEAR(l2DistanceSquaredU8(a.data(), b.data(), 1024), double(squares) / 65536.0, 1e-4 * squares / 65536.0);
}

TEST_P(DescriptorsKernelLevelTest, BatchKernelsReadUnalignedRows) {
    std::mt19937 rng(8);
    const size_t count = 11;
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n : {6u, 127u, 128u}) {
            std::vector<float> block = randomFloats(rng, offset + n * count + offset);
            std::vector<float> refBlock = randomFloats(rng, n + offset);
            const float* entries = block.data() + offset;
            const float* ref = refBlock.data() + offset;
            std::vector<float> out(count);
            l2DistanceSquaredF32Batch(ref, entries, n, count, out.data());
            for (size_t e = 0; e < count; ++e) EXPECT_EQ(out[e], laneModelF32(ref, entries + e * n, n));
        }
    }
    for (size_t offset = 0; offset < 16; offset += 5) {
        const size_t n = 1024;
        std::vector<uint8_t> block = randomBytes(rng, offset + n * 3);
        std::vector<uint8_t> refBlock = randomBytes(rng, offset + n);
        const uint8_t* entries = block.data() + offset;
        const uint8_t* ref = refBlock.data() + offset;
        float out[3];
        l1DistanceU8Batch(ref, entries, n, 3, out);
        for (size_t e = 0; e < 3; ++e) EXPECT_EQ(out[e], float(integerL1(ref, entries + e * n, n)) / 256.f);
        l2DistanceSquaredU8Batch(ref, entries, n, 3, out);
        for (size_t e = 0; e < 3; ++e) EXPECT_EQ(out[e], float(integerL2(ref, entries + e * n, n)) / 65536.f);
    }
}

TEST_P(DescriptorsKernelLevelTest, NormedL2KernelGivesThePlainKernelsValues) {
    std::mt19937 rng(31);
    const size_t count = 21;
    // 1024 in use; 64, 192, 320 and 960 also take the normed path (in
    // 64-byte steps that do not fill every 16-bit sum), 1000 and 2048 the
    // plain one.
    for (size_t n : {64u, 192u, 320u, 960u, 1000u, 1024u, 2048u}) {
        for (int extreme = 0; extreme < 2; ++extreme) {
            std::vector<uint8_t> ref = randomBytes(rng, n), entries = randomBytes(rng, n * count);
            if (extreme) {
                // Sums far above 2^24 and every byte at an end of its range.
                for (auto& v : ref) v = v & 1 ? 255 : 0;
                for (auto& v : entries) v = v & 1 ? 255 : 0;
            }
            std::vector<uint32_t> norms(count);
            for (size_t e = 0; e < count; ++e) {
                norms[e] = squaredNormU8(entries.data() + e * n, n);
                uint64_t expected = 0;
                for (size_t i = 0; i < n; ++i) expected += uint64_t(entries[e * n + i]) * entries[e * n + i];
                ASSERT_EQ(norms[e], expected);
            }
            std::vector<float> plain(count), normed(count);
            l2DistanceSquaredU8Batch(ref.data(), entries.data(), n, count, plain.data());
            l2DistanceSquaredU8BatchNormed(ref.data(), entries.data(), norms.data(), n, count, normed.data());
            for (size_t e = 0; e < count; ++e) {
                EXPECT_EQ(normed[e], plain[e]) << "n " << n << " entry " << e;
                if (n % 16 == 0) {
                    EXPECT_EQ(normed[e], float(integerL2(ref.data(), entries.data() + e * n, n)) / 65536.f);
                }
            }
        }
    }
}

TEST_P(DescriptorsKernelLevelTest, LongByteRowsDoNotOverflowTheLanes) {
    // 200000 bytes of 0 against 255: far more squares than a 32-bit lane
    // could hold without being emptied.
    // Two rows, so that the kernels that take entries in pairs run too.
    const size_t n = 200000;
    std::vector<uint8_t> a(n, 0), b(2 * n, 255);
    float l2[2] = {0.f, 0.f}, l1[2] = {0.f, 0.f};
    l2DistanceSquaredU8Batch(a.data(), b.data(), n, 2, l2);
    l1DistanceU8Batch(a.data(), b.data(), n, 2, l1);
    for (int e = 0; e < 2; ++e) {
        EXPECT_EQ(l2[e], float(uint64_t(n) * 65025) / 65536.f);
        EXPECT_EQ(l1[e], float(uint64_t(n) * 255) / 256.f);
    }
}

TEST_P(DescriptorsKernelLevelTest, ScoredBatchesAreTheKernelValuesScored) {
    // More than two blocks of results and a rest that fills no group; the
    // Platt parameters put the similarities across their whole range.
    std::mt19937 rng(41);
    const size_t count = 2603;
    const float a = 0.9f, b = -14.f;
    const auto expectScored = [&](const std::vector<float>& values, const std::vector<float>& scored,
                                  const char* what) {
        ASSERT_EQ(scored.size(), 2 * count + 2);
        std::vector<float> expected(2 * count);
        scoreKernelValues(values.data(), count, a, b, expected.data());
        for (size_t e = 0; e < count; ++e) {
            ASSERT_EQ(bitsOf(scored[2 * e]), bitsOf(expected[2 * e])) << what << " entry " << e;
            ASSERT_EQ(bitsOf(scored[2 * e + 1]), bitsOf(expected[2 * e + 1])) << what << " entry " << e;
            ASSERT_EQ(bitsOf(scored[2 * e]), bitsOf(std::sqrt(values[e]))) << what << " entry " << e;
        }
        EXPECT_EQ(scored[2 * count], -5.f) << what << ": written past the count";
    };
    for (size_t n : {6u, 128u, 130u}) {
        const std::vector<float> ref = randomFloats(rng, n, -2.f, 2.f);
        const std::vector<float> entries = randomFloats(rng, n * count, -2.f, 2.f);
        std::vector<float> values(count), scored(2 * count + 2, -5.f);
        l2DistanceSquaredF32Batch(ref.data(), entries.data(), n, count, values.data());
        scoredL2DistanceSquaredF32Batch(ref.data(), entries.data(), n, count, a, b, scored.data());
        expectScored(values, scored, "float");
    }
    for (size_t n : {1000u, 1024u}) {
        const std::vector<uint8_t> ref = randomBytes(rng, n), entries = randomBytes(rng, n * count);
        std::vector<uint32_t> norms(count);
        for (size_t e = 0; e < count; ++e) norms[e] = squaredNormU8(entries.data() + e * n, n);
        std::vector<float> values(count), scored(2 * count + 2, -5.f);
        l1DistanceU8Batch(ref.data(), entries.data(), n, count, values.data());
        scoredL1DistanceU8Batch(ref.data(), entries.data(), n, count, a, b, scored.data());
        expectScored(values, scored, "L1");
        std::fill(scored.begin(), scored.end(), -5.f);
        l2DistanceSquaredU8BatchNormed(ref.data(), entries.data(), norms.data(), n, count, values.data());
        scoredL2DistanceSquaredU8BatchNormed(ref.data(), entries.data(), norms.data(), n, count, a, b, scored.data());
        expectScored(values, scored, "L2");
    }
}

TEST(DescriptorsKernelTest, KernelLevelsAreChosenByTheProcessor) {
    KernelLevel expected = KernelLevel::Sse41;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) expected = KernelLevel::Avx2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) expected = KernelLevel::Avx512;
#endif
    EXPECT_EQ(widestKernelLevel(), expected);
    EXPECT_EQ(kernelLevel(), expected) << "the widest level is the one in use unless set otherwise";
    // A level wider than the processor's falls back to the widest it runs.
    EXPECT_EQ(useKernelLevel(KernelLevel::Avx512), expected);
    EXPECT_EQ(kernelLevel(), expected);
    EXPECT_EQ(useKernelLevel(KernelLevel::Sse41), KernelLevel::Sse41);
    EXPECT_EQ(kernelLevel(), KernelLevel::Sse41);
    useKernelLevel(widestKernelLevel());
    EXPECT_STREQ(kernelLevelName(KernelLevel::Avx2), "AVX2");
}

TEST(DescriptorsKernelTest, PlattSimilarity) {
    EXPECT_EQ(plattSimilarity(0.f, 5.f, -3.f), 1.f);
    EXPECT_EQ(plattSimilarity(0.000999f, 5.f, -3.f), 1.f);
    EXPECT_EQ(plattSimilarity(0.001f, 0.f, 0.f), 0.5f);
    EXPECT_EQ(plattSimilarity(7.f, 0.f, 0.f), 0.5f);
    // Far ends: no overflow, no NaN.
    EXPECT_EQ(plattSimilarity(1000.f, 1.f, 0.f), 0.f);
    EXPECT_EQ(plattSimilarity(1000.f, -1.f, 0.f), 1.f);
    EXPECT_TRUE(std::isnan(plattSimilarity(1.f, std::nanf(""), 0.f)));
    // Against the double formula over the whole range of arguments.
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> arg(-95.f, 95.f);
    for (int i = 0; i < 200000; ++i) {
        const float x = arg(rng);
        const float s = plattSimilarity(1.f, x, 0.f);
        const double expected = 1.0 / (1.0 + std::exp(double(x)));
        EXPECT_NEAR(s, expected, 3e-7 * expected + 1e-38) << x;
    }
}


// The similarity as written, with the argument rounded to float32 first.
float plattFormula(float distance, float a, float b) {
    const float x = a * distance + b;
    return 1.f / (1.f + std::exp(x));
}

TEST(DescriptorsKernelTest, PlattSimilarityIsTheFormulaBitForBit) {
    // Both ends of the range, where a shortened exp would give 0 or 1: up
    // to 88.72 the similarity is a denormal, not 0; beyond it exp
    // overflows and the similarity is 0; far below it is 1.
    const float ends[] = {88.29f, 88.3f, 88.5f, 88.7f, 88.72f, 88.73f, 89.f, 100.f, 1e30f,
                          -87.2f, -87.3f, -88.f, -103.f, -104.f, -1e30f, 1e-30f, 0.f};
    for (float x : ends) {
        const float s = plattSimilarity(1.f, x, 0.f);
        EXPECT_EQ(bitsOf(s), bitsOf(plattFormula(1.f, x, 0.f))) << x;
    }
    EXPECT_GT(plattSimilarity(1.f, 88.5f, 0.f), 0.f);
    EXPECT_LT(plattSimilarity(1.f, 88.5f, 0.f), 1e-38f);
    EXPECT_EQ(plattSimilarity(1.f, 89.f, 0.f), 0.f);
    // Distance, A and B of every kind, the argument over the whole range.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> distance(0.001f, 40.f), a(-5.f, 5.f), b(-20.f, 20.f);
    size_t wrong = 0;
    for (int i = 0; i < 400000; ++i) {
        const float d = distance(rng), pa = a(rng), pb = b(rng);
        if (bitsOf(plattSimilarity(d, pa, pb)) != bitsOf(plattFormula(d, pa, pb)) && ++wrong < 5)
            ADD_FAILURE() << d << " " << pa << " " << pb;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(DescriptorsKernelTest, BatchScoringEqualsPairScoring) {
    std::mt19937 rng(10);
    std::uniform_real_distribution<float> value(0.f, 50.f);
    std::uniform_real_distribution<float> param(-30.f, 30.f);
    for (int round = 0; round < 200; ++round) {
        const float a = param(rng), b = param(rng);
        const size_t count = 1 + rng() % 40;
        std::vector<float> values(count);
        for (auto& v : values) v = value(rng) * value(rng) * (rng() % 3 ? 1.f : 0.f);
        values[0] = 0.5e-6f;  // a distance just below 0.001
        std::vector<float> out(2 * count + 1, -9.f);
        scoreKernelValues(values.data(), count, a, b, out.data());
        for (size_t i = 0; i < count; ++i) {
            const float distance = std::sqrt(values[i]);
            ASSERT_EQ(bitsOf(out[2 * i]), bitsOf(distance));
            ASSERT_EQ(bitsOf(out[2 * i + 1]), bitsOf(plattSimilarity(distance, a, b)))
                << a << " " << b << " " << distance;
            if (distance >= 0.001f) {
                ASSERT_EQ(bitsOf(out[2 * i + 1]), bitsOf(plattFormula(distance, a, b)))
                    << a << " " << b << " " << distance;
            }
        }
        EXPECT_EQ(out[2 * count], -9.f);
    }
}

}  // namespace
