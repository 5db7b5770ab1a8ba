/*
 * Builds and measures the samples the quality network learns from. makeSource cuts the face region
 * out of a photograph and may vary it, degrade spoils a copy of the result, and a Measurer aligns
 * it, describes it and compares its descriptor with that of another picture. The resulting
 * distance becomes the target through targetOf, while qualityCrop extracts the network input from
 * the same aligned face. Random choices come from the seeds passed in, so equal arguments repeat a
 * sample in the same build. Records go to and from a flat binary file, and median and spearman
 * summarise lists of values.
 */
#include "QualityData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/PackedData.h"
#include "descriptors/CNNDescriptorExtractor.h"
#include "descriptors/CNNWarper.h"
#include "descriptors/DescriptorFactory.h"
#include "descriptors/DescriptorMatchers.h"
#include "descriptors/Descriptors.h"
#include "estimators/QualityEstimator.h"
#include "kyt/Image.h"
#include "HostAlignment.h"

namespace quality {

// Linear in the distance: 0 gives 1, half of kImpostorDistance gives 0.5, and anything at or
// beyond kImpostorDistance gives 0.
double targetOf(double distance) { return std::clamp(1.0 - distance / kImpostorDistance, 0.0, 1.0); }

const char* kindName(int kind) {
    // Indexed by kind, so the order must follow the values of the kind constants. A kind added
    // without a name here would leave a null pointer at the end.
    static const char* const names[kKindCount] = {"clean",         "gaussian-blur", "motion-blur",    "noise",
                                                  "jpeg",          "low-resolution", "under-exposure", "over-exposure",
                                                  "low-contrast",  "occlusion",     "misalignment"};
    return kind >= 0 && kind < kKindCount ? names[kind] : "?";
}

// Turns a strength in [0, 1] into the physical parameter of the kind: at t = 0.5 the blur sigma is
// 4 and the noise deviation 30. Kinds that reach the default get t back unchanged, and degrade
// scales them itself, mostly by the eye distance.
double amountOf(int kind, double t) {
    switch (kind) {
        case kGaussianBlur: return 8.0 * t;
        case kMotionBlur: return 1.0 + 24.0 * t;
        case kNoise: return 60.0 * t;
        // Rounded here because the encoder takes a whole quality: t = 0 gives 95, t = 1 gives 2.
        case kJpeg: return std::clamp(double(std::lrint(95.0 - 93.0 * t)), 2.0, 95.0);
        case kUnderExposure: return std::exp2(-5.0 * t);
        case kOverExposure: return std::exp2(3.0 * t);
        case kLowContrast: return 1.0 - 0.95 * t;
        default: return t;
    }
}

// Inverse of amountOf for the three kinds it supports: sigma 3 gives 0.375, and JPEG quality 30
// gives 65 / 93, about 0.699, which amountOf rounds back to 30. The amount is not range-checked,
// so a quality above 95 would give a negative strength.
double strengthOf(int kind, double amount) {
    switch (kind) {
        case kGaussianBlur: return amount / 8.0;
        case kNoise: return amount / 60.0;
        case kJpeg: return (95.0 - amount) / 93.0;
        default: throw std::invalid_argument("no strength from an amount of this kind");
    }
}

// Condenses the parts into one 32-bit seed. Their order and number count, so callers can separate
// streams with a constant tag among the parts.
uint32_t mixSeed(std::initializer_list<uint32_t> parts) {
    std::seed_seq seq(parts);
    uint32_t out = 0;
    seq.generate(&out, &out + 1);
    return out;
}

namespace {

// Each call advances rng, so adding, removing or reordering draws changes every later one made
// from the same seed.
double uniform(std::mt19937& rng, double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

cv::Point2f mapPoint(const cv::Matx23d& m, const cv::Point2f& p) {
    return cv::Point2f(float(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)), float(m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)));
}

// Distance between the far ends of the two eyes, given that points 0 and 1 belong to one eye and 2
// and 3 to the other. It is the unit that keeps degradations in proportion to the face.
float eyeDistance(const std::array<cv::Point2f, 9>& p) { return float(cv::norm(p[3] - p[0])); }

// Averaging kernel along a line of the given length in pixels. The side is forced odd so that
// there is a centre pixel: length 4.2 gives 5. Length 1, which is strength 0, gives a single
// weight of 1 and leaves the picture unchanged.
cv::Mat motionKernel(double length, double angle) {
    const int size = int(std::ceil(length)) | 1;
    cv::Mat line(size * 4, size * 4, CV_8U, cv::Scalar(0));
    const cv::Point2d c(size * 2.0, size * 2.0), d(std::cos(angle) * length * 2.0, std::sin(angle) * length * 2.0);
    // Drawn four times finer and averaged down, so that short lengths stay
    // continuous in their strength.
    cv::line(line, c - d, c + d, cv::Scalar(255), 4, cv::LINE_AA, 0);
    cv::Mat kernel;
    cv::resize(line, kernel, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    kernel.convertTo(kernel, CV_32F);
    const double sum = cv::sum(kernel)[0];
    // An empty line would mean dividing by zero; the single 1 returned instead is a filter without
    // effect. Otherwise the weights sum to 1, which keeps the brightness.
    if (sum <= 0) return cv::Mat::ones(1, 1, CV_32F);
    return kernel / sum;
}

// Paints one filled box over an eye, both eyes or the mouth, in place. The region is drawn first
// and the colour second, and only the size depends on t, so one seed gives the same place at every
// strength.
void occlude(cv::Mat& rgb, const std::array<cv::Point2f, 9>& p, double t, std::mt19937& rng) {
    const float d = eyeDistance(p);
    const cv::Point2f eyes = (p[0] + p[1] + p[2] + p[3]) * 0.25f, mouth = (p[7] + p[8]) * 0.5f;
    cv::Point2f centre;
    cv::Size2f full;
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0: centre = eyes, full = {1.5f * d, 0.6f * d}; break;                                  // both eyes
        case 1: centre = (p[0] + p[1]) * 0.5f, full = {0.7f * d, 0.7f * d}; break;                 // one eye
        case 2: centre = (p[2] + p[3]) * 0.5f, full = {0.7f * d, 0.7f * d}; break;                 // the other
        default: centre = mouth, full = {1.1f * d, 0.6f * d}; break;                                // mouth
    }
    // Both sides shrink by the root, so t = 0.25 halves each side and covers a quarter of the full
    // area.
    const float side = float(std::sqrt(t));  // the area grows with t
    const cv::Size2f size(full.width * side, full.height * side);
    cv::Scalar colour;
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0: colour = cv::Scalar::all(uniform(rng, 0, 40)); break;  // dark glasses, a shadow
        case 1: colour = cv::mean(rgb); break;                          // a hand, a scarf of skin tone
        default: colour = cv::Scalar(uniform(rng, 0, 255), uniform(rng, 0, 255), uniform(rng, 0, 255)); break;
    }
    // Tilted along the line between the eyes, so the box follows the roll of the head.
    const cv::RotatedRect box(centre, size, float(std::atan2(p[3].y - p[0].y, p[3].x - p[0].x) * 180.0 / CV_PI));
    cv::Point2f corners[4];
    box.points(corners);
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& c : corners) polygon.emplace_back(int(std::lrint(c.x)), int(std::lrint(c.y)));
    cv::fillConvexPoly(rgb, polygon, colour, cv::LINE_AA);
}

}  // namespace

// Variant 0 is the plain region and ignores the seed; higher variants add a random mirror, scale
// and small rotation. Whatever is done to the pixels must be done to the points too, or the later
// alignment would cut out the wrong place.
Source makeSource(const train::Face& face, const cv::Mat& bgr, int variant, uint32_t seed) {
    const cv::Rect region = eval::alignmentRegion(face.box, bgr.size());
    Source s;
    cv::cvtColor(bgr(region), s.rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Point2f> points = face.points;
    for (cv::Point2f& p : points) p -= cv::Point2f(float(region.x), float(region.y));
    if (variant > 0) {
        std::mt19937 rng(seed);
        const bool mirror = uniform(rng, 0, 1) < 0.5;
        // Drawn uniformly in the logarithm, so equal ratios of size are equally likely.
        const double scale = std::exp(uniform(rng, std::log(0.6), std::log(1.4)));
        const double angle = uniform(rng, -8, 8);
        cv::Mat scaled;
        cv::resize(s.rgb, scaled, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        // Taken from the real sizes, since resize rounds to whole pixels: 101 columns at 0.6
        // become 61, a factor of about 0.604.
        const double sx = double(scaled.cols) / s.rgb.cols, sy = double(scaled.rows) / s.rgb.rows;
        // Pixel centres: x' + 0.5 = (x + 0.5) * s.
        cv::Matx23d m(sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5);
        // A flip sends column x to cols - 1 - x, so in a width of 100 column 10 goes to 89. It is
        // folded into m before the rotation, in the order the pixels go through.
        if (mirror) {
            cv::flip(scaled, scaled, 1);
            m = cv::Matx23d(-m(0, 0), 0, scaled.cols - 1 - m(0, 2), 0, m(1, 1), m(1, 2));
        }
        const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(scaled.cols * 0.5f, scaled.rows * 0.5f), angle, 1.0);
        // warpAffine takes the forward matrix and inverts it itself, so the same matrix can move
        // the points below.
        cv::warpAffine(scaled, s.rgb, turn, scaled.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const cv::Matx23d r(turn.ptr<double>(0)[0], turn.ptr<double>(0)[1], turn.ptr<double>(0)[2],
                            turn.ptr<double>(1)[0], turn.ptr<double>(1)[1], turn.ptr<double>(1)[2]);
        std::vector<cv::Point2f> moved(points.size());
        // After a mirror the left side of the face is the right one, so each point is stored under
        // the index of its counterpart.
        const auto& mirrored = train::mirroredIndex();
        for (size_t i = 0; i < points.size(); ++i)
            moved[mirror ? size_t(mirrored[i]) : i] = mapPoint(r, mapPoint(m, points[i]));
        points = moved;
    }
    // Reduced to nine only now, because the mirror table indexes the full set of points.
    s.points = train::ninePoints(points);
    return s;
}

// Works on a clone, so one source can serve many degradations. Misalignment moves only the points
// and keeps the pixels; the other kinds change only the pixels.
Source degrade(const Source& source, int kind, double t, uint32_t seed) {
    Source s{source.rgb.clone(), source.points};
    std::mt19937 rng(seed);
    const double a = amountOf(kind, t);
    cv::Mat& im = s.rgb;
    switch (kind) {
        case kClean: break;
        case kGaussianBlur:
            // With an automatic kernel size OpenCV rejects a sigma of 0, so strengths up to
            // 0.00625 leave the picture as it is.
            if (a > 0.05) cv::GaussianBlur(im, im, cv::Size(0, 0), a, a, cv::BORDER_REPLICATE);
            break;
        case kMotionBlur:
            // Half a turn covers all directions, since a line looks the same from both ends.
            cv::filter2D(im, im, -1, motionKernel(a, uniform(rng, 0, CV_PI)), cv::Point(-1, -1), 0,
                         cv::BORDER_REPLICATE);
            break;
        case kNoise: {
            cv::Mat noise(im.size(), CV_32FC3);
            cv::RNG cvRng(uint64_t(seed) | 1);
            // The floor keeps the deviation positive at strength 0, where the noise then vanishes
            // in the rounding.
            cvRng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(std::max(a, 1e-6)));
            cv::Mat sum;
            im.convertTo(sum, CV_32FC3);
            // Summed in float so that negative noise survives; the conversion back rounds and
            // clips, so 250 plus 20 ends at 255.
            sum += noise;
            sum.convertTo(im, CV_8UC3);
            break;
        }
        case kJpeg: {
            cv::Mat bgr;
            // The OpenCV codec works in BGR, so the channels are swapped before encoding and back
            // after decoding.
            cv::cvtColor(im, bgr, cv::COLOR_RGB2BGR);
            std::vector<uint8_t> bytes;
            cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, int(a)});
            cv::cvtColor(cv::imdecode(bytes, cv::IMREAD_COLOR), im, cv::COLOR_BGR2RGB);
            break;
        }
        case kLowResolution: {
            // Shrinks until the eye distance would be 6 pixels at t = 1, with equal ratios for
            // equal steps of t. For a distance of 60 the factor is 1 at t = 0, about 0.32 at 0.5
            // and 0.1 at 1. The floor of 6 keeps it from exceeding 1 on tiny faces.
            const double f = std::pow(6.0 / std::max(eyeDistance(s.points), 6.f), t);
            cv::Mat small;
            cv::resize(im, small, cv::Size(std::max(1, int(std::lrint(im.cols * f))), std::max(1, int(std::lrint(im.rows * f)))),
                       0, 0, cv::INTER_AREA);
            // Back to the original size, so the points still fit the picture.
            cv::resize(small, im, im.size(), 0, 0, cv::INTER_LINEAR);
            break;
        }
        case kUnderExposure:
        // A plain gain with clipping: at t = 1 under-exposure divides by 32, while over-exposure
        // multiplies by 8 and saturates every value from 32 up.
        case kOverExposure: im.convertTo(im, -1, a, 0); break;
        case kLowContrast: {
            // The mean must be taken before the picture is scaled. Each value is pulled towards
            // it: at t = 1, with mean 120, a value of 220 becomes 11 + 114 = 125.
            const cv::Scalar mean = cv::mean(im);
            im.convertTo(im, -1, a, 0);
            cv::add(im, mean * (1.0 - a), im);
            break;
        }
        case kOcclusion: occlude(im, s.points, t, rng); break;
        // Imitates wrong landmarks with a shift, a scale and a rotation that all grow with t,
        // while their directions are random. At t = 1 and an eye distance of 60 that is 18 pixels,
        // a factor of about 1.35 or 0.74, and 15 degrees.
        case kMisalignment: {
            const float d = eyeDistance(s.points);
            const double direction = uniform(rng, 0, 2 * CV_PI);
            const double shift = 0.3 * t * d;
            const double scale = std::exp((uniform(rng, 0, 1) < 0.5 ? -1 : 1) * 0.3 * t);
            const double angle = (uniform(rng, 0, 1) < 0.5 ? -1 : 1) * 15.0 * t;
            cv::Point2f centre(0, 0);
            for (const cv::Point2f& p : s.points) centre += p * (1.f / 9.f);
            // Turning about the mean of the points keeps rotation and scale from moving that mean,
            // so its displacement is exactly the shift added below.
            const cv::Mat turn = cv::getRotationMatrix2D(centre, angle, scale);
            const cv::Matx23d m(turn.ptr<double>(0)[0], turn.ptr<double>(0)[1],
                                turn.ptr<double>(0)[2] + shift * std::cos(direction), turn.ptr<double>(1)[0],
                                turn.ptr<double>(1)[1], turn.ptr<double>(1)[2] + shift * std::sin(direction));
            for (cv::Point2f& p : s.points) p = mapPoint(m, p);
            break;
        }
        default: throw std::invalid_argument("unknown degradation");
    }
    return s;
}

// The descriptors a and b are scratch space that describe and match overwrite, so one Measurer
// must not be used by two threads at once.
struct Measurer::Objects {
    lumk::Ref<lumk::CNNWarper> warper;
    lumk::Ref<lumk::CNNDescriptorExtractor> extractor;
    lumk::Ref<lumk::CNNDescriptorMatcher> matcher;
    lumk::Ref<lumk::DescriptorFactory> factory;
    lumk::Ref<lumk::IDescriptor> a, b;
};

// A failed creation is only recorded in m_ok. The other methods use the objects without checking,
// so callers must test ok() first. The factory needs no test of its own, as without it a and b
// stay empty.
Measurer::Measurer(const std::string& dataDirectory) : m_objects(new Objects) {
    Objects& o = *m_objects;
    o.warper = lumk::Ref<lumk::CNNWarper>::adopt(lumk::CNNWarper::create());
    o.extractor = lumk::Ref<lumk::CNNDescriptorExtractor>::adopt(lumk::CNNDescriptorExtractor::create(dataDirectory, 40));
    o.matcher = lumk::Ref<lumk::CNNDescriptorMatcher>::adopt(
        lumk::CNNDescriptorMatcher::create(dataDirectory, 40, lumk::DIST_L2));
    o.factory = lumk::Ref<lumk::DescriptorFactory>::adopt(lumk::DescriptorFactory::create());
    if (o.factory) {
        o.a = lumk::Ref<lumk::IDescriptor>::adopt(o.factory->createDescriptor(lumk::DT_CNN));
        o.b = lumk::Ref<lumk::IDescriptor>::adopt(o.factory->createDescriptor(lumk::DT_CNN));
    }
    m_ok = o.warper && o.extractor && o.matcher && o.a && o.b;
}

Measurer::~Measurer() = default;

// Returns an empty picture when a point cannot be used, which callers must check for. Points are
// rounded to whole pixels.
cv::Mat Measurer::align(const Source& source) {
    std::array<lumk::FeaturePoint, 9> points;
    for (size_t k = 0; k < 9; ++k) {
        const cv::Point2f& p = source.points[k];
        // The limit is what int16_t holds. The test is written as a negation so that NaN, which
        // fails every comparison, is rejected too.
        if (!(p.x >= 0 && p.y >= 0 && p.x <= 32767 && p.y <= 32767)) return cv::Mat();
        points[k] = lumk::FeaturePoint{int16_t(std::lrint(p.x)), int16_t(std::lrint(p.y))};
    }
    return eval::alignRegion(*m_objects->warper, source.rgb, points);
}

// Expects a continuous 250 x 250 picture of 8-bit RGB: only the data pointer is passed on, and
// neither size nor stride is checked. The bytes are copied out because the next call reuses the
// descriptor; on failure they stay untouched.
bool Measurer::describe(const cv::Mat& aligned, std::array<uint8_t, 1024>& bytes) {
    const kyt::Image image(250, 250, kyt::Format::R8G8B8, const_cast<uint8_t*>(aligned.data), false);
    if (m_objects->extractor->extractWarped(image, m_objects->a.get()) != lumk::Result::Ok) return false;
    const uint8_t* v = static_cast<lumk::CNNDescriptor*>(m_objects->a.get())->values();
    std::copy(v, v + 1024, bytes.begin());
    return true;
}

// Takes raw bytes, so a reference can be described once and compared with many copies. The outputs
// are written only on success.
bool Measurer::match(const std::array<uint8_t, 1024>& a, const std::array<uint8_t, 1024>& b, double& distance,
                     double& similarity) {
    auto* da = static_cast<lumk::CNNDescriptor*>(m_objects->a.get());
    auto* db = static_cast<lumk::CNNDescriptor*>(m_objects->b.get());
    std::copy(a.begin(), a.end(), da->values());
    std::copy(b.begin(), b.end(), db->values());
    // The bytes arrive without a version, so both descriptors are given the one the extractor and
    // matcher were created with.
    da->setVersion(40);
    db->setVersion(40);
    const lumk::MatchOutcome m = m_objects->matcher->match(da, db);
    if (m.result != lumk::Result::Ok) return false;
    distance = m.value.distance;
    similarity = m.value.similarity;
    return true;
}

// Takes its input from the estimator's own fillInput, so the stored crop matches what the
// estimator feeds its network. Like describe, it needs a continuous 250 x 250 RGB picture.
bool qualityCrop(const cv::Mat& aligned, std::array<uint8_t, kCropSize * kCropSize>& crop) {
    const kyt::Image face(250, 250, kyt::Format::R8G8B8, const_cast<uint8_t*>(aligned.data), false);
    cnn::PackedData input;
    if (!lumk::QualityEstimator::fillInput(face, input)) return false;
    // Stored row by row, with values scaled from [0, 1] back to bytes; rounding rather than
    // truncating restores the original level despite float error.
    for (int r = 0; r < kCropSize; ++r)
        for (int c = 0; c < kCropSize; ++c)
            crop[size_t(r * kCropSize + c)] = uint8_t(std::lrint(input.at(r, c, 0, 0) * 255.f));
    return true;
}

namespace {
// Exactly eight bytes with no terminator, so it must be compared by length and not as a string.
constexpr char kMagic[8] = {'O', 'Q', 'U', 'A', 'L', 'D', '0', '1'};
}

// Layout: the magic, a 64-bit count, then for each record 23 bytes of fields and the crop. Fields
// are written one by one in the machine's byte order, which keeps struct padding out of the file.
// Any change here must be made in readRecords too.
void writeRecords(const std::string& path, const std::vector<Record>& records) {
    std::ofstream out(path, std::ios::binary);
    out.write(kMagic, 8);
    const uint64_t n = records.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    for (const Record& r : records) {
        out.write(reinterpret_cast<const char*>(&r.kind), 1);
        for (uint16_t v : {r.face, r.variant, r.sample}) out.write(reinterpret_cast<const char*>(&v), 2);
        for (float v : {r.strength, r.distance, r.similarity, r.target}) out.write(reinterpret_cast<const char*>(&v), 4);
        out.write(reinterpret_cast<const char*>(r.crop.data()), std::streamsize(r.crop.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<Record> readRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    uint64_t n = 0;
    in.read(magic, 8);
    in.read(reinterpret_cast<char*>(&n), 8);
    // The count is bounded before it sizes the vector, so a damaged header cannot ask for a huge
    // allocation.
    if (!in || std::memcmp(magic, kMagic, 8) != 0 || n > (1u << 24)) throw std::runtime_error("not a record file: " + path);
    std::vector<Record> records(n);
    for (Record& r : records) {
        in.read(reinterpret_cast<char*>(&r.kind), 1);
        for (uint16_t* v : {&r.face, &r.variant, &r.sample}) in.read(reinterpret_cast<char*>(v), 2);
        for (float* v : {&r.strength, &r.distance, &r.similarity, &r.target}) in.read(reinterpret_cast<char*>(v), 4);
        in.read(reinterpret_cast<char*>(r.crop.data()), std::streamsize(r.crop.size()));
    }
    // A failed read leaves the stream in error, so one test after the loop catches a short file.
    // The kind is checked because it serves as an index elsewhere.
    if (!in || std::any_of(records.begin(), records.end(), [](const Record& r) { return r.kind >= kKindCount; })) throw std::runtime_error("truncated or malformed record file: " + path);
    return records;
}

namespace {

// Zero-based ranks in which ties share their average: {5, 7, 7, 9} gives 0, 1.5, 1.5, 3. The
// values must not contain NaN, which would break the ordering the sort relies on.
std::vector<double> ranks(const std::vector<double>& v) {
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> r(v.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
        // The tied run covers places i to j, whose average is their midpoint.
        for (size_t k = i; k <= j; ++k) r[order[k]] = 0.5 * double(i + j);
        i = j + 1;
    }
    return r;
}

}  // namespace

// NaN for an empty list; an even count averages the middle two, so {1, 3, 8, 10} gives 5.5. The
// list is a copy, so sorting leaves the caller's order alone.
double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Correlation of the ranks, so only the order of the values matters. For {1, 2, 3} and {10, 30,
// 20} the ranks are 0, 1, 2 and 0, 2, 1, giving 1 / sqrt(2 * 2) = 0.5. Both lists must have the
// same length, as the loop runs over the first.
double spearman(const std::vector<double>& a, const std::vector<double>& b) {
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    const double n = double(a.size());
    if (a.size() < 2) return 0;
    const double ma = std::accumulate(ra.begin(), ra.end(), 0.0) / n, mb = std::accumulate(rb.begin(), rb.end(), 0.0) / n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (ra[i] - ma) * (rb[i] - mb);
        saa += (ra[i] - ma) * (ra[i] - ma);
        sbb += (rb[i] - mb) * (rb[i] - mb);
    }
    // A list of equal values has no rank spread; it yields 0 instead of a division by zero.
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

}  // namespace quality
