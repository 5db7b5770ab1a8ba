/*
 * Checks the part model reader, its distance transforms and its scoring over feature pyramids
 * against brute-force or hand-computed answers. Fixtures are written as model text and parsed back
 * into a mixture, so the scoring tests also pass through the real reader; the resulting models are
 * then convolved with pyramids built from noise images. Random input comes from fixed seeds, which
 * keeps failures repeatable. Scoring starts at the pyramid level whose index equals the interval,
 * because parts are matched one interval below the root; lower levels are expected to give empty
 * maps.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "detection/DPMModel.h"
#include "sdk/detection/DPMFixtures.h"

using lumk::DPMMixture;
using lumk::DPMModel;
using lumk::HOGLevel;
using lumk::HOGPyramid;
using lumk::ScoreMap;
using ovrin_test::FixtureModel;
using ovrin_test::FixturePart;

namespace {

// In the scoring tests -infinity marks a root position where some part's anchor falls outside its
// response map. Adding a finite bias or part score leaves it unchanged, so it can be compared
// exactly.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A failed read comes back as an empty mixture rather than an error, so callers must check the
// size before indexing models.
DPMMixture readText(const std::string& text) {
    DPMMixture mixture;
    std::istringstream in(text);
    lumk::readDPMMixture(in, mixture);
    return mixture;
}

// Values may be left out or cut short, since the writer fills the rest with zeros. The costs stay
// zero, which suits a root but not a later part: the reader rejects a zero quadratic cost there.
FixturePart part(int rows, int cols, int features, std::vector<float> values = {}) {
    FixturePart p;
    p.rows = rows;
    p.cols = cols;
    p.features = features;
    p.values = std::move(values);
    return p;
}

// Numbers the coefficients from 1 in file order, so a value tells where it came from: in a filter
// of C columns and 32 features, cell (y, x) feature f holds (y * C + x) * 32 + f + 1. The small
// integers used here are exact as floats.
std::vector<float> counting(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(i + 1);
    return v;
}

// A deformable part at anchor (x, y) with costs d0..d3.
FixturePart deformable(int rows, int cols, int x, int y, double d0, double d1, double d2, double d3, uint32_t seed) {
    FixturePart p = ovrin_test::randomPart(rows, cols, seed, -0.5f, 0.5f);
    p.x = x;
    p.y = y;
    // Deliberately nonzero, so a test can see that the reader clears z.
    p.z = 9;
    p.d[0] = d0;
    p.d[1] = d1;
    p.d[2] = d2;
    p.d[3] = d3;
    // The last two costs are distinct and nonzero to show that they survive reading in order. The
    // naive scoring uses d[0] to d[3] alone.
    p.d[4] = 0.25;
    p.d[5] = -0.5;
    return p;
}

// Pads both axes by the same number of cells. The build is checked with EXPECT because the ASSERT
// macros cannot be used in a function that returns a value; a failed build is reported and the
// test carries on.
HOGPyramid noisePyramid(int width, int height, int pad, int interval, uint32_t seed) {
    const cv::Mat image = ovrin_test::noiseImage(width, height, CV_8UC1, seed);
    HOGPyramid pyramid;
    EXPECT_TRUE(HOGPyramid::build(pyramid, ovrin_test::wrapAs(image, kyt::Format::R8), pad, pad, interval));
    return pyramid;
}

// Sends the fixture through text and the reader instead of filling a model directly. If the reader
// refuses it, the failure is recorded and a default model returned, which avoids indexing an empty
// vector.
DPMModel modelOf(const FixtureModel& fixture) {
    const DPMMixture mixture = readText(ovrin_test::modelText({fixture}));
    EXPECT_EQ(mixture.models.size(), 1u);
    return mixture.models.empty() ? DPMModel() : mixture.models[0];
}

// ---- the model file -----------------------------------------------------------

TEST(DetectionDPMModel, ReadsModelsPartsAndCoefficientsInFileOrder) {
    FixtureModel first;
    first.bias = -1.5;
    FixturePart root = part(2, 3, 32, counting(2 * 3 * 32));
    // The root gets a nonzero anchor and cost purely so that their clearing can be observed below.
    root.x = 4;
    root.y = 5;
    root.z = 6;
    root.d[0] = 0.5;
    first.parts.push_back(root);
    first.parts.push_back(deformable(1, 2, 3, 1, -0.01, 0.02, -0.03, 0.04, 1));
    const FixtureModel second = ovrin_test::constantModel(2.0, 4, 1);
    const DPMMixture mixture = readText(ovrin_test::modelText({first, second}));
    ASSERT_EQ(mixture.models.size(), 2u);

    const DPMModel& a = mixture.models[0];
    EXPECT_EQ(a.bias, -1.5);
    ASSERT_EQ(a.parts.size(), 2u);
    EXPECT_EQ(a.rootSize().rows, 2);
    EXPECT_EQ(a.rootSize().cols, 3);
    // Cell rows outermost, then columns, then features.
    EXPECT_EQ(a.parts[0].filter.cell(0, 0)[0], 1.f);
    // One whole cell further on: 32 features come first, so this is value 33.
    EXPECT_EQ(a.parts[0].filter.cell(0, 1)[0], 33.f);
    // The last coefficient of the 2x3 filter: (1 * 3 + 2) * 32 + 31 + 1 = 192.
    EXPECT_EQ(a.parts[0].filter.cell(1, 2)[31], 192.f);
    // The root's anchor and costs are cleared.
    EXPECT_EQ(a.parts[0].x, 0);
    EXPECT_EQ(a.parts[0].y, 0);
    EXPECT_EQ(a.parts[0].z, 0);
    EXPECT_EQ(a.parts[0].d[0], 0.0);
    // A part keeps them, except z.
    EXPECT_EQ(a.parts[1].x, 3);
    EXPECT_EQ(a.parts[1].y, 1);
    EXPECT_EQ(a.parts[1].z, 0);
    // Exact equality holds because the writer prints enough digits for a double to survive the
    // round trip and the cost is kept as a double.
    EXPECT_EQ(a.parts[1].d[1], 0.02);
    EXPECT_EQ(a.parts[1].d[4], 0.25);
    EXPECT_EQ(a.parts[1].d[5], -0.5);

    EXPECT_EQ(mixture.models[1].rootSize().rows, 4);
    EXPECT_EQ(mixture.models[1].bias, 2.0);
    EXPECT_FALSE(mixture.models[1].empty());
}

// With 5 features per cell the second cell is written as 6 7 8 9 10: slots 0 to 3 get 6 to 9, slot
// 31 gets 10, and slots 4 to 30 stay zero. With 1 feature, slot 31 alone is filled.
TEST(DetectionDPMModel, ShortCellsEndWithTheirLastValueInTheTruncationSlot) {
    for (const int features : {31, 32, 5, 1}) {
        SCOPED_TRACE(features);
        FixtureModel m;
        m.parts.push_back(part(1, 2, features, counting(size_t(2 * features))));
        const DPMModel model = modelOf(m);
        for (int c = 0; c < 2; ++c) {
            const float* cell = model.parts[0].filter.cell(0, c);
            const float base = float(c * features);
            for (int f = 0; f < features - 1; ++f) EXPECT_EQ(cell[f], base + f + 1);
            EXPECT_EQ(cell[31], base + features);
            // At 32 features the last value already sits in slot 31, so there is no gap to check,
            // and the slot features - 1 is not zero.
            if (features < 32) {
                EXPECT_EQ(cell[features - 1], 0.f);
                for (int f = features; f < 31; ++f) EXPECT_EQ(cell[f], 0.f);
            }
        }
    }
}

// Every malformed file gives an empty mixture and never reads or allocates
// past what it really holds (this table also runs under the sanitizers).
TEST(DetectionDPMModel, MalformedFilesClearTheWholeMixture) {
    // A 2x2 root with 128 zero coefficients, each written as a digit and a separator. Cutting 40
    // characters from the end, as one case does, leaves 109 of the 128.
    const std::string good = ovrin_test::modelText({ovrin_test::constantModel(1.0, 2, 2)});
    const std::string goodModel = good.substr(good.find('\n') + 1);  // without the model count
    FixtureModel badDeformation;
    badDeformation.parts.push_back(part(1, 1, 32));
    badDeformation.parts.push_back(deformable(1, 1, 0, 0, 0.0, 0.1, -0.1, 0.0, 2));
    FixtureModel badDeformationY = badDeformation;
    // Repairs the x cost so that the y cost is the sole reason for rejection. The next fixture
    // likewise repairs y before breaking the linear cost.
    badDeformationY.parts[1].d[0] = -0.1;
    badDeformationY.parts[1].d[2] = 1e-60;  // zero once narrowed to float
    FixtureModel hugeCost = badDeformationY;
    hugeCost.parts[1].d[2] = -0.1;
    hugeCost.parts[1].d[3] = 1e300;
    FixtureModel hugeBias = ovrin_test::constantModel(1e300);
    FixtureModel wide = ovrin_test::constantModel(0.0);
    wide.parts[0].features = 33;
    // Several cases declare far more than the text holds. A filter of 100000 x 100000 cells with
    // 32 features would need 3.2e11 numbers while three are present, so a reader that allocated
    // from the header alone would exhaust memory here.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty file", ""},
        {"no models", "0\n" + goodModel},
        {"negative model count", "-1\n" + goodModel},
        {"model count not a number", "x\n" + goodModel},
        {"model count overflows", "99999999999\n" + goodModel},
        {"ends inside the coefficients", good.substr(0, good.size() - 40)},
        {"ends after the part header", "1\n1 0\n2 2 32\n0 0 0\n0 0 0 0 0"},
        {"unparsable coefficient", "1\n1 0\n1 1 2\n0 0 0\n0 0 0 0 0 0\n0.5 abc\n"},
        {"coefficient beyond float", "1\n1 0\n1 1 2\n0 0 0\n0 0 0 0 0 0\n0.5 1e39\n"},
        {"33 features with all numbers present", ovrin_test::modelText({wide})},
        {"no features", "1\n1 0\n1 1 0\n0 0 0\n0 0 0 0 0 0\n"},
        {"no parts", "1\n0 2.5\n"},
        {"negative parts", "1\n-4 2.5\n"},
        {"zero rows", "1\n1 0\n0 1 1\n0 0 0\n0 0 0 0 0 0\n"},
        {"negative columns", "1\n1 0\n1 -3 1\n0 0 0\n0 0 0 0 0 0\n1\n"},
        {"filter larger than any face", "1\n1 0\n100000 100000 32\n0 0 0\n0 0 0 0 0 0\n1 2 3\n"},
        {"filter with too many cells", "1\n1 0\n1000 1000 1\n0 0 0\n0 0 0 0 0 0\n1 2 3\n"},
        {"huge model count, one model", "2000000000\n" + goodModel},
        {"huge part count, one part", "1\n2000000000 0" + goodModel.substr(goodModel.find('\n'))},
        {"second model broken", "2\n" + goodModel + "1 0\n1 1 40\n"},
        {"zero quadratic cost along x", ovrin_test::modelText({badDeformation})},
        {"quadratic cost along y underflows float", ovrin_test::modelText({badDeformationY})},
        {"linear cost beyond float", ovrin_test::modelText({hugeCost})},
        {"bias beyond float", ovrin_test::modelText({hugeBias})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a mixture that already holds a model; otherwise a reader that merely
        // returned early would pass as well.
        DPMMixture mixture = readText(good);
        ASSERT_EQ(mixture.models.size(), 1u);
        std::istringstream in(c.text);
        lumk::readDPMMixture(in, mixture);
        EXPECT_TRUE(mixture.empty());
    }
    // The same text with a valid deformation and trailing words is read.
    FixtureModel fine = badDeformation;
    // The y cost is already -0.1, so this one change makes the deformation valid. It shows that
    // the rejections above come from the costs and not from the rest of the text.
    fine.parts[1].d[0] = -0.1;
    EXPECT_EQ(readText(ovrin_test::modelText({fine}) + "\ntrailing words 1 2 3").models.size(), 1u);
    EXPECT_EQ(readText(good + "\n\n   ").models.size(), 1u);
}

TEST(DetectionDPMModel, FailedModelReadLeavesTheDefaultModel) {
    DPMModel model = modelOf(ovrin_test::constantModel(3.0, 2, 2));
    ASSERT_FALSE(model.empty());
    // The header promises 2 * 2 * 32 = 128 coefficients and two follow, so the read fails after
    // the bias 7.5 has been parsed. That bias must not remain in the model.
    std::istringstream in("1 7.5\n2 2 32\n0 0 0\n0 0 0 0 0 0\n1 2");
    lumk::readDPMModel(in, model);
    EXPECT_TRUE(model.empty());
    // A default model still holds one part, whose filter is empty. Emptiness therefore cannot be
    // judged by the number of parts, and rootSize() can still be called.
    EXPECT_EQ(model.parts.size(), 1u);
    EXPECT_EQ(model.bias, 0.0);
    EXPECT_EQ(model.rootSize().rows, 0);
}

// ---- distance transforms ------------------------------------------------------

TEST(DetectionDPMModel, DistanceTransform1DIsTheEnvelopeOfTheParabolas) {
    // The sign of a picks the envelope: negative a takes the maximum over the sources, positive a
    // the minimum. Both signs are covered, as is a single element.
    const struct {
        int n;
        float a, b;
    } cases[] = {{1, -0.1f, 0.f}, {2, -1.f, 0.5f}, {9, -0.05f, 0.3f}, {9, 0.2f, -0.1f}, {17, -2.f, -1.f}, {6, 5.f, 0.f}};
    uint32_t seed = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " a " << c.a << " b " << c.b);
        const std::vector<float> x = ovrin_test::randomValues(size_t(c.n), seed++, -3.f, 3.f);
        std::vector<float> t(size_t(c.n)), z(size_t(c.n) + 1), y(size_t(c.n));
        std::vector<int32_t> v(size_t(c.n));
        // The caller supplies the reciprocals 1 / (d * a), indexed by the distance d between two
        // sources. Index 0 would divide by zero and is left at 0. The buffer z needs one entry
        // more than the others.
        for (int d = 1; d < c.n; ++d) t[size_t(d)] = float(1.0 / (d * double(c.a)));
        lumk::dpmDistanceTransform1D(x.data(), 1, c.n, c.a, c.b, z.data(), v.data(), t.data(), y.data(), 1);
        for (int q = 0; q < c.n; ++q) {
            // The starting value must lose against real candidates, so it is hugely negative for a
            // maximum and hugely positive for a minimum.
            double best = c.a < 0 ? -1e30 : 1e30;
            for (int p = 0; p < c.n; ++p) {
                // The offset is target minus source, and its sign matters for the linear term.
                // With a = -1 and b = 0.5, an offset of 1 costs -0.5 but an offset of -1 costs
                // -1.5.
                const double value = x[size_t(p)] + double(c.a) * (q - p) * (q - p) + double(c.b) * (q - p);
                best = c.a < 0 ? std::max(best, value) : std::min(best, value);
            }
            EXPECT_NEAR(y[size_t(q)], best, 1e-4) << "q " << q;
        }
    }
}

TEST(DetectionDPMModel, DistanceTransform1DSurvivesInfiniteInputs) {
    // An infinite value puts a crossing at -infinity; the envelope must not
    // step in front of its first parabola, and the infinite source wins
    // everywhere: the minimum is -infinity, the maximum +infinity.
    const struct {
        float a;
        std::vector<float> x;
        float expected;
    } cases[] = {{0.5f, {0.f, -kInf, 2.f}, -kInf}, {-0.5f, {0.f, kInf, 2.f}, kInf}, {-0.5f, {kInf, 1.f}, kInf}};
    // The last case puts the infinity in the first position, where no earlier parabola exists to
    // be replaced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        const int n = int(c.x.size());
        std::vector<float> t(c.x.size()), z(c.x.size() + 1), y(c.x.size());
        std::vector<int32_t> v(c.x.size());
        for (int d = 1; d < n; ++d) t[size_t(d)] = float(1.0 / (d * double(c.a)));
        lumk::dpmDistanceTransform1D(c.x.data(), 1, n, c.a, 0.1f, z.data(), v.data(), t.data(), y.data(), 1);
        // Exact comparison also catches NaN, which arithmetic between infinities can produce and
        // which equals nothing.
        for (const float value : y) EXPECT_EQ(value, c.expected);
    }
}

TEST(DetectionDPMModel, DistanceTransform2DMovesEachSourceByItsCost) {
    // The four costs differ from one another, so swapping the axes or the quadratic and linear
    // terms changes the result. d[0] and d[1] act along x, d[2] and d[3] along y.
    FixturePart fixture = deformable(1, 1, 0, 0, -0.3, 0.1, -0.2, -0.05, 1);
    lumk::DPMPart part;
    for (int i = 0; i < 6; ++i) part.d[i] = fixture.d[i];
    ScoreMap map;
    map.resize(7, 5, 0.f);
    const std::vector<float> values = ovrin_test::randomValues(35, 9, -2.f, 2.f);
    map.data = values;
    // The transform overwrites its map, so the brute-force check needs the untouched sources.
    const ScoreMap input = map;
    ScoreMap scratch;
    lumk::dpmDistanceTransform2D(map, part, scratch);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 5; ++x) {
            double best = -1e30;
            for (int sy = 0; sy < 7; ++sy)
                for (int sx = 0; sx < 5; ++sx)
                    best = std::max(best, double(input.at(sy, sx)) - 0.3 * (x - sx) * (x - sx) + 0.1 * (x - sx) -
                                              0.2 * (y - sy) * (y - sy) - 0.05 * (y - sy));
            EXPECT_NEAR(map.at(y, x), best, 1e-4) << y << "," << x;
        }
    ScoreMap empty;
    lumk::dpmDistanceTransform2D(empty, part, scratch);
    EXPECT_TRUE(empty.empty());
}

// ---- scoring ------------------------------------------------------------------

// The plain computation of one model's maps: naive correlations, the best
// placement of each part by brute force, the bias.
std::vector<ScoreMap> naiveModelScores(const DPMModel& model, const HOGPyramid& pyramid) {
    const auto& levels = pyramid.levels();
    const int interval = pyramid.interval();
    std::vector<ScoreMap> out(levels.size());
    // A root on level l is combined with parts on level l - interval, which has twice the
    // resolution. The first interval levels have no such partner and keep empty maps.
    for (size_t l = size_t(interval); l < levels.size(); ++l) {
        ScoreMap root = ovrin_test::naiveCorrelation(levels[l], model.parts[0].filter);
        for (size_t p = 1; p < model.parts.size(); ++p) {
            const lumk::DPMPart& part = model.parts[p];
            const ScoreMap response = ovrin_test::naiveCorrelation(levels[l - size_t(interval)], part.filter);
            for (int y = 0; y < root.rows; ++y)
                for (int x = 0; x < root.cols; ++x) {
                    // Root position x includes the padding, which does not double with the
                    // resolution: 2 * (x - pad) + pad + part.x reduces to this. With pad 3 and
                    // part.x = 1, x = 4 gives 6, while x = 0 gives -2 and lies outside.
                    const int ax = part.x + 2 * x - pyramid.padx(), ay = part.y + 2 * y - pyramid.pady();
                    if (ax < 0 || ay < 0 || ax >= response.cols || ay >= response.rows) {
                        // Later parts may still add their finite scores to this position, which
                        // leaves it at -infinity, so one misplaced part is enough to rule it out.
                        root.at(y, x) = -kInf;
                        continue;
                    }
                    double best = -1e30;
                    for (int sy = 0; sy < response.rows; ++sy)
                        for (int sx = 0; sx < response.cols; ++sx)
                            best = std::max(best, double(response.at(sy, sx)) + part.d[0] * (ax - sx) * (ax - sx) +
                                                      part.d[1] * (ax - sx) + part.d[2] * (ay - sy) * (ay - sy) +
                                                      part.d[3] * (ay - sy));
                    // The part's best score is added to the root's, so parts are placed
                    // independently of each other given the root position.
                    root.at(y, x) += float(best);
                }
        }
        for (float& s : root.data) s += float(model.bias);
        out[l] = root;
    }
    return out;
}

TEST(DetectionDPMModel, ModelScoresMatchTheNaiveComputation) {
    const HOGPyramid pyramid = noisePyramid(91, 96, 3, 5, 4);
    FixtureModel fixture;
    fixture.bias = 0.75;
    fixture.parts.push_back(ovrin_test::randomPart(3, 2, 5, -0.5f, 0.5f));
    // With padding 3 this part's anchor is at 1 + 0 - 3 = -2 for root column 0, so that column is
    // expected to be -infinity too.
    fixture.parts.push_back(deformable(2, 2, 1, 2, -0.08, 0.01, -0.05, -0.02, 6));
    fixture.parts.push_back(deformable(1, 3, 4, 5, -0.3, -0.1, -0.6, 0.05, 7));
    const DPMModel model = modelOf(fixture);
    std::vector<ScoreMap> scores;
    model.convolve(pyramid, scores);
    const std::vector<ScoreMap> expected = naiveModelScores(model, pyramid);
    ASSERT_EQ(scores.size(), pyramid.levels().size());
    int finite = 0, outside = 0;
    for (size_t l = 0; l < scores.size(); ++l) {
        SCOPED_TRACE(l);
        ASSERT_EQ(scores[l].rows, expected[l].rows);
        ASSERT_EQ(scores[l].cols, expected[l].cols);
        if (l < 5) {
            EXPECT_TRUE(scores[l].empty());
        }
        for (size_t i = 0; i < expected[l].data.size(); ++i) {
            const float want = expected[l].data[i];
            // Infinite positions are compared exactly because the difference of two equal
            // infinities is NaN, not zero.
            if (want == -kInf) {
                EXPECT_EQ(scores[l].data[i], -kInf);
                ++outside;
            } else {
                EXPECT_NEAR(scores[l].data[i], want, 1e-3);
                ++finite;
            }
        }
    }
    // Guards against a vacuous pass: both the finite and the infinite branch must really have been
    // taken.
    EXPECT_GT(finite, 50);
    EXPECT_GT(outside, 0);  // the second part's anchor leaves its map near the far border
}

TEST(DetectionDPMModel, HandComputedScoresOfARootOnlyModel) {
    // A 1x1 root weighing only the truncation feature: padding cells score
    // weight + bias, interior cells the bias alone.
    FixtureModel fixture;
    fixture.bias = -0.25;
    std::vector<float> values(32, 0.f);
    values[31] = 2.f;
    fixture.parts.push_back(part(1, 1, 32, values));
    const HOGPyramid pyramid = noisePyramid(91, 91, 2, 5, 1);
    std::vector<ScoreMap> scores;
    modelOf(fixture).convolve(pyramid, scores);
    // The interval is 5, so this is the first level that gets scores. A 1x1 root makes its map
    // exactly as large as the level.
    const ScoreMap& level = scores[5];
    ASSERT_EQ(level.rows, pyramid.levels()[5].rows());
    // A padding cell carries 1 in its truncation feature, giving 2 * 1 - 0.25 = 1.75.
    EXPECT_EQ(level.at(0, 0), 1.75f);
    EXPECT_EQ(level.at(1, 7), 1.75f);
    // The padding is 2 cells wide, so (2, 2) is the first interior cell and rows - 3, cols - 3 the
    // last. The truncation feature is 0 there and the bias remains.
    EXPECT_EQ(level.at(2, 2), -0.25f);
    EXPECT_EQ(level.at(level.rows - 3, level.cols - 3), -0.25f);
    EXPECT_EQ(level.at(level.rows - 2, 5), 1.75f);
}

TEST(DetectionDPMModel, AnchorsOutsideTheirMapStayAtMinusInfinityWhateverTheBias) {
    for (const double bias : {0.0, 5.0, -2.0}) {
        SCOPED_TRACE(bias);
        FixtureModel fixture = ovrin_test::constantModel(bias, 2, 2);
        // The anchor lies far beyond any map here yet still fits in an int, even after twice the
        // root position is added. The costs are valid, so the reader accepts the part.
        fixture.parts.push_back(deformable(1, 1, 2000000000, 0, -0.1, 0, -0.1, 0, 3));
        const HOGPyramid pyramid = noisePyramid(91, 91, 2, 5, 2);
        std::vector<ScoreMap> scores;
        modelOf(fixture).convolve(pyramid, scores);
        // An empty map would make the loop below pass without checking a single score.
        ASSERT_FALSE(scores[5].empty());
        for (size_t l = 5; l < scores.size(); ++l)
            for (const float s : scores[l].data) ASSERT_EQ(s, -kInf);
    }
}

TEST(DetectionDPMModel, EmptyModelOrPyramidClearsTheMaps) {
    // The output vectors start with entries so that clearing them is visible.
    std::vector<ScoreMap> scores(3);
    DPMModel().convolve(noisePyramid(91, 91, 2, 5, 2), scores);
    EXPECT_TRUE(scores.empty());
    scores.resize(2);
    modelOf(ovrin_test::constantModel(1.0)).convolve(HOGPyramid(), scores);
    EXPECT_TRUE(scores.empty());
}

// ---- the mixture ----------------------------------------------------------------

TEST(DetectionDPMModel, MixtureKeepsTheBestModelAndTheFirstOnTies) {
    const HOGPyramid pyramid = noisePyramid(100, 91, 2, 5, 8);
    FixtureModel random;
    random.bias = 0.0;
    random.parts.push_back(ovrin_test::randomPart(2, 3, 11, -0.2f, 0.2f));
    // Scores exactly 0 at each position, so it beats the random model just where that model's
    // score is negative. This makes both outcomes likely within one image.
    const FixtureModel flat = ovrin_test::constantModel(0.0, 3, 2);
    const FixtureModel same = random;

    DPMMixture mixture = readText(ovrin_test::modelText({random, same, flat}));
    ASSERT_EQ(mixture.models.size(), 3u);
    std::vector<ScoreMap> scores, single, other;
    std::vector<lumk::IndexMap> indices;
    mixture.convolve(pyramid, scores, indices);
    mixture.models[0].convolve(pyramid, single);
    mixture.models[2].convolve(pyramid, other);
    ASSERT_EQ(scores.size(), pyramid.levels().size());
    ASSERT_EQ(indices.size(), pyramid.levels().size());
    int fromFlat = 0, fromRandom = 0;
    for (size_t l = 0; l < scores.size(); ++l) {
        if (l < 5) {
            EXPECT_TRUE(scores[l].empty());
            EXPECT_TRUE(indices[l].empty());
            continue;
        }
        // The smaller extent of the 2x3 and 3x2 roots on each axis.
        EXPECT_EQ(scores[l].rows, other[l].rows);
        // On a level of R x C cells the 2x3 root gives R - 1 by C - 2 positions and the 3x2 root R
        // - 2 by C - 1. The mixture keeps the R - 2 by C - 2 positions that both have.
        EXPECT_EQ(scores[l].cols, single[l].cols);
        for (int y = 0; y < scores[l].rows; ++y)
            for (int x = 0; x < scores[l].cols; ++x) {
                const float a = single[l].at(y, x), b = other[l].at(y, x);
                EXPECT_EQ(scores[l].at(y, x), std::max(a, b));
                // Model 1 equals model 0 and never wins; model 2 only when
                // strictly better.
                EXPECT_EQ(indices[l].at(y, x), b > a ? 2 : 0);
                ++(b > a ? fromFlat : fromRandom);
            }
    }
    // Both winners must occur, or the index check would not tell a correct choice from a constant
    // one.
    EXPECT_GT(fromFlat, 0);
    EXPECT_GT(fromRandom, 0);
}

TEST(DetectionDPMModel, MixtureScoringDoesNotDependOnTheThreadCount) {
    const HOGPyramid pyramid = noisePyramid(120, 110, 3, 4, 9);
    FixtureModel a;
    a.parts.push_back(ovrin_test::randomPart(3, 3, 12, -0.3f, 0.3f));
    // With padding 3 and anchor 1 this model is -infinity in root column 0, so the constant model
    // wins there with 0.1 and the index maps hold more than one value.
    a.parts.push_back(deformable(2, 2, 1, 1, -0.1, 0.0, -0.1, 0.0, 13));
    FixtureModel b = ovrin_test::constantModel(0.1, 2, 4);
    const DPMMixture mixture = readText(ovrin_test::modelText({a, b}));
    std::vector<ScoreMap> scores, serialScores;
    std::vector<lumk::IndexMap> indices, serialIndices;
    mixture.convolve(pyramid, scores, indices);
    {
        // The limit lasts as long as this object, hence the inner block. The first run above was
        // made without it.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        mixture.convolve(pyramid, serialScores, serialIndices);
    }
    ASSERT_EQ(scores.size(), serialScores.size());
    for (size_t l = 0; l < scores.size(); ++l) {
        // Compared without tolerance: the same additions must happen in the same order however the
        // work is split. Positions at -infinity compare equal as well.
        EXPECT_EQ(scores[l].data, serialScores[l].data);
        EXPECT_EQ(indices[l].data, serialIndices[l].data);
    }
}

TEST(DetectionDPMModel, EmptyMixtureClearsBothOutputs) {
    // Both outputs hold four entries beforehand, so leaving either of them untouched would fail.
    std::vector<ScoreMap> scores(4);
    std::vector<lumk::IndexMap> indices(4);
    DPMMixture().convolve(noisePyramid(91, 91, 2, 5, 2), scores, indices);
    EXPECT_TRUE(scores.empty());
    EXPECT_TRUE(indices.empty());
}

}  // namespace
