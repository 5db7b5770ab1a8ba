/*
 * Reads and writes the face list as JSON, caches decoded images, and turns one labelled face into
 * training samples whose labels follow the same affine map as the pixels. A face and its gray
 * image go into augment, which draws the random parameters, lets warp move pixels, box and labels
 * together, and then changes brightness and blur; original wraps the untouched face in the same
 * form. The landmark helpers pick, mirror or measure points of a 68-point set, and headAngles fits
 * yaw and pitch to such a set. Random generators are passed in by the caller, so the order of the
 * draws is part of the result.
 */
#include "TrainData.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace train {

// Keys read with at() are required and throw when missing; frame, points, yaw and pitch are
// optional and fall back to -1, no points and zero angles.
std::vector<Face> loadFaces(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    const nlohmann::json doc = nlohmann::json::parse(in);
    std::vector<Face> faces;
    for (const auto& j : doc.at("faces")) {
        Face f;
        f.image = j.at("image").get<std::string>();
        f.frame = j.value("frame", -1);
        f.group = j.at("group").get<std::string>();
        f.kind = j.at("kind").get<std::string>();
        const auto& b = j.at("box");
        f.box = cv::Rect(b[0], b[1], b[2], b[3]);
        if (j.contains("points"))
            for (const auto& p : j["points"]) f.points.emplace_back(p[0].get<float>(), p[1].get<float>());
        f.yaw = j.value("yaw", 0.f);
        f.pitch = j.value("pitch", 0.f);
        faces.push_back(std::move(f));
    }
    return faces;
}

void saveFaces(const std::string& path, const std::vector<Face>& faces) {
    nlohmann::json list = nlohmann::json::array();
    for (const Face& f : faces) {
        nlohmann::json j;
        j["image"] = f.image;
        if (f.frame >= 0) j["frame"] = f.frame;
        j["group"] = f.group;
        j["kind"] = f.kind;
        j["box"] = {f.box.x, f.box.y, f.box.width, f.box.height};
        // The angles are fitted to the points, so they are written only beside them; a face
        // without points reads back with both angles 0.
        if (!f.points.empty()) {
            nlohmann::json pts = nlohmann::json::array();
            for (const cv::Point2f& p : f.points) pts.push_back({p.x, p.y});
            j["points"] = pts;
            j["yaw"] = f.yaw;
            j["pitch"] = f.pitch;
        }
        list.push_back(j);
    }
    // Opening the file truncates it, so the whole list is built first: an exception during the
    // conversion leaves an existing file as it was.
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << nlohmann::json{{"faces", list}}.dump(1) << "\n";
}

const cv::Mat& ImageCache::gray(const Face& face) { return find(m_gray, face, true); }

const cv::Mat& ImageCache::colour(const Face& face) { return find(m_colour, face, false); }

// Looks up by path and frame and decodes on a miss. References into a std::map survive later
// insertions, so callers may hold several images at once. Nothing is locked here, so images for
// parallel code must be loaded beforehand.
const cv::Mat& ImageCache::find(Images& images, const Face& face, bool gray) {
    const auto key = std::make_pair(face.image, face.frame);
    auto it = images.find(key);
    if (it != images.end()) return it->second;
    cv::Mat colour;
    if (face.frame < 0) {
        colour = cv::imread(face.image, cv::IMREAD_COLOR);
    } else {
        cv::VideoCapture video(face.image);
        video.set(cv::CAP_PROP_POS_FRAMES, face.frame);
        video.read(colour);
    }
    if (colour.empty()) throw std::runtime_error("cannot read " + face.image);
    // The gray path does not keep the colour image it decoded; asking later for colour of the same
    // face reads the file again.
    if (!gray) return images.emplace(key, colour).first->second;
    cv::Mat pixels;
    cv::cvtColor(colour, pixels, cv::COLOR_BGR2GRAY);
    return images.emplace(key, pixels).first->second;
}

// Builds a table that is its own inverse: swap writes both directions, so 36 gives 45 and 45 gives
// 36. Points on the midline, such as 8, 30 and 57, keep their own index.
const std::array<int, kTeacherPoints>& mirroredIndex() {
    static const std::array<int, kTeacherPoints> table = [] {
        std::array<int, kTeacherPoints> t{};
        for (int i = 0; i < kTeacherPoints; ++i) t[size_t(i)] = i;
        const auto swap = [&](int a, int b) {
            t[size_t(a)] = b;
            t[size_t(b)] = a;
        };
        for (int i = 0; i < 8; ++i) swap(i, 16 - i);                  // jaw
        for (int i = 0; i < 5; ++i) swap(17 + i, 26 - i);             // brows
        swap(31, 35);                                                 // nose base
        swap(32, 34);
        swap(36, 45), swap(37, 44), swap(38, 43), swap(39, 42);       // eyes
        swap(40, 47), swap(41, 46);
        swap(48, 54), swap(49, 53), swap(50, 52), swap(55, 59), swap(56, 58);  // outer lips
        swap(60, 64), swap(61, 63), swap(65, 67);                              // inner lips
        return t;
    }();
    return table;
}

// The indexes are not checked, so p needs at least 55 points. Callers rely on the order: entries 0
// and 3 are the outer eye corners, entry 5 the nose tip.
std::array<cv::Point2f, 9> ninePoints(const std::vector<cv::Point2f>& p) {
    return {p[36], p[39], p[42], p[45], p[31], p[30], p[35], p[48], p[54]};
}

std::array<cv::Point2f, 8> nodePoints(const std::vector<cv::Point2f>& p) {
    // The mean of four eye corners is the middle between the eyes; the face centre then lies
    // halfway to the mouth centre, so eyes at row 40 and mouth at row 80 give row 60.
    const cv::Point2f eyes = (p[36] + p[39] + p[42] + p[45]) * 0.25f;
    const cv::Point2f mouth = (p[48] + p[54]) * 0.5f;
    return {(eyes + mouth) * 0.5f, p[39], p[42], p[48], p[54], p[36], p[45], p[30]};
}

float rollOfPoints(const std::vector<cv::Point2f>& p) {
    const cv::Point2f left = (p[36] + p[39]) * 0.5f, right = (p[42] + p[45]) * 0.5f;
    const cv::Point2f d = right - left;
    // Image rows grow downwards, hence the minus: a right eye 10 pixels higher over a distance of
    // 100 has d.y = -10 and gives a roll of about +5.7 degrees.
    return float(-std::atan2(double(d.y), double(d.x)) * 180.0 / CV_PI);
}

namespace {

// A generic face (millimetres; x right, y down, z away from the camera):
// nose tip, chin, outer eye corners, mouth corners.
const int kPoseIndex[6] = {30, 8, 36, 45, 48, 54};
// Entries pair up with kPoseIndex by position, and the starting depth below reads entries 2 and 3
// as the outer eye corners, 450 units apart.
const cv::Point3f kPoseShape[6] = {{0.f, 0.f, 0.f},       {0.f, 330.f, 65.f},    {-225.f, -170.f, 135.f},
                                   {225.f, -170.f, 135.f}, {-150.f, 150.f, 125.f}, {150.f, 150.f, 125.f}};

void headAnglesImpl(const std::vector<cv::Point2f>& p, cv::Size image, float& yaw, float& pitch) {
    std::vector<cv::Point3f> object(kPoseShape, kPoseShape + 6);
    std::vector<cv::Point2f> points;
    for (int i : kPoseIndex) points.push_back(p[size_t(i)]);
    // The principal point at the face: the angles are those relative to the
    // ray through the face, which is all its crop shows (a face off to one
    // side that looks into the camera has yaw 0).
    const double f = double(std::max(image.width, image.height));
    cv::Point2d centre(0, 0);
    for (const cv::Point2f& q : points) centre += cv::Point2d(q) / double(points.size());
    const cv::Mat camera = (cv::Mat_<double>(3, 3) << f, 0, centre.x, 0, f, centre.y, 0, 0, 1);
    // Levenberg-Marquardt from a frontal face at the distance its eye
    // corners give. Without a start, solvePnP begins from a direct linear
    // solution, which six points barely determine: on small or blurred faces
    // a change of 1e-4 pixels in the points (another processor's rounding in
    // the teacher network) moved the fitted pitch by 40 degrees.
    const double eyes = std::max(1.0, cv::norm(points[3] - points[2]));
    // Pinhole relation: a width of 450 units that spans 90 pixels at focal length 1000 lies at
    // depth 1000 * 450 / 90 = 5000. The floor of one pixel on eyes prevents a division by zero.
    const double depth = f * double(kPoseShape[3].x - kPoseShape[2].x) / eyes;
    cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), r;
    // The nose tip is the origin of the model, so this translation projects it exactly onto its
    // measured pixel before the fit starts.
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << (double(points[0].x) - centre.x) * depth / f,
                    (double(points[0].y) - centre.y) * depth / f, depth);
    cv::solvePnP(object, points, camera, cv::noArray(), rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);
    cv::Rodrigues(rvec, r);
    // R = Rz(roll) Ry(b) Rx(a).
    const double b = std::asin(std::clamp(-r.at<double>(2, 0), -1.0, 1.0));
    const double a = std::atan2(r.at<double>(2, 1), r.at<double>(2, 2));
    // With z pointing away from the camera the nose points along -z, so a positive b turns it to
    // the image left and a positive a turns it down; both signs are flipped to match the header.
    yaw = float(-b * 180.0 / CV_PI);
    pitch = float(-a * 180.0 / CV_PI);
}


}  // namespace

void headAngles(const std::vector<cv::Point2f>& p, cv::Size image, float& yaw, float& pitch) {
    headAnglesImpl(p, image, yaw, pitch);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const size_t m = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(m), values.end());
    const double upper = values[m];
    if (values.size() % 2) return upper;
    // After nth_element everything before m is no larger than the upper middle value, so the
    // largest of that part is the lower middle one: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
    return 0.5 * (*std::max_element(values.begin(), values.begin() + std::ptrdiff_t(m)) + upper);
}

double meanAbsoluteError(const std::vector<double>& values, double guess) {
    double e = 0;
    for (double v : values) e += std::fabs(v - guess);
    return values.empty() ? 0 : e / double(values.size());
}

namespace {

float uniform(std::mt19937& rng, float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }

void photometric(cv::Mat& gray, std::mt19937& rng) {
    const float contrast = uniform(rng, 0.7f, 1.3f);
    const float brightness = uniform(rng, -25.f, 25.f);
    // Drawn evenly in the logarithm, so that darkening and brightening by the same factor are
    // equally likely; 0.75 and 1.33 are nearly reciprocal.
    const float gamma = std::exp(uniform(rng, std::log(0.75f), std::log(1.33f)));
    cv::Mat lut(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        const float g = 255.f * std::pow(float(v) / 255.f, gamma);
        // Contrast pivots about gray level 128 and the result is clipped to a byte: g = 200 with
        // contrast 1.3 and brightness 25 gives 93.6 + 128 + 25, rounded to 247.
        lut.at<uint8_t>(v) = cv::saturate_cast<uint8_t>((g - 128.f) * contrast + 128.f + brightness);
    }
    cv::LUT(gray, lut, gray);
    if (uniform(rng, 0.f, 1.f) < 0.3f) {
        const double sigma = uniform(rng, 0.5f, 1.3f);
        cv::GaussianBlur(gray, gray, cv::Size(0, 0), sigma);
    }
}

// Composes one matrix that takes the box centre to the patch centre, scales the box width to side
// and turns by angle. Pixels and points both go through it, which keeps the labels exact. boxScale
// and the shifts move only the reported box, imitating a detector that is slightly off.
Sample warp(const Face& face, const cv::Mat& gray, float baseRoll, bool mirror, float angle, float side,
            float boxScale, float shiftX, float shiftY) {
    Sample s;
    const cv::Point2f c(float(face.box.x) + float(face.box.width) * 0.5f,
                        float(face.box.y) + float(face.box.height) * 0.5f);
    const float g = side / float(face.box.width);
    const int patch = int(std::ceil(side * 2.6f));
    cv::Mat m = cv::getRotationMatrix2D(c, double(angle), double(g));
    m.at<double>(0, 2) += double(patch) * 0.5 - double(c.x);
    m.at<double>(1, 2) += double(patch) * 0.5 - double(c.y);
    if (mirror) {
        // Flip x about the box centre first: x' = 2 cx - x.
        m.at<double>(0, 2) += m.at<double>(0, 0) * 2.0 * double(c.x);
        m.at<double>(1, 2) += m.at<double>(1, 0) * 2.0 * double(c.x);
        // The signs flip last because the translation terms above need the unflipped coefficients:
        // m00 (2 cx - x) = -m00 x + 2 cx m00.
        m.at<double>(0, 0) = -m.at<double>(0, 0);
        m.at<double>(1, 0) = -m.at<double>(1, 0);
    }
    cv::warpAffine(gray, s.gray, m, cv::Size(patch, patch), cv::INTER_LINEAR, cv::BORDER_REPLICATE);

    const float w = float(face.box.width) * g * boxScale, h = float(face.box.height) * g * boxScale;
    const float cx = float(patch) * 0.5f + shiftX * w, cy = float(patch) * 0.5f + shiftY * h;
    s.box = cv::Rect(int(std::lround(cx - w * 0.5f)), int(std::lround(cy - h * 0.5f)), int(std::lround(w)),
                     int(std::lround(h)));
    s.box &= cv::Rect(0, 0, patch, patch);

    if (!face.points.empty()) {
        const auto& mirrored = mirroredIndex();
        s.points.resize(face.points.size());
        for (size_t i = 0; i < face.points.size(); ++i) {
            const cv::Point2f& p = face.points[i];
            const cv::Point2f q(float(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2)),
                                float(m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2)));
            // A mirrored face swaps sides, so the point also changes its slot: what was point 36
            // now lies on the image right and is stored as 45.
            s.points[mirror ? size_t(mirrored[i]) : i] = q;
        }
    }
    s.mirrored = mirror;
    s.rotation = angle;
    // The mirror acts before the rotation, so it negates the face's own roll but not the angle:
    // roll 5 with angle 10 gives 5 when mirrored and 15 otherwise.
    s.roll = (mirror ? -baseRoll : baseRoll) + angle;
    s.yaw = mirror ? -face.yaw : face.yaw;
    s.pitch = face.pitch;
    return s;
}

}  // namespace

Sample augment(const Face& face, const cv::Mat& gray, float baseRoll, const AugmentOptions& o, std::mt19937& rng) {
    const bool mirror = o.mirror && uniform(rng, 0.f, 1.f) < 0.5f;
    const float angle = uniform(rng, -o.maxRotation, o.maxRotation);
    const float side = uniform(rng, float(o.minSide), float(o.maxSide));
    const float boxScale = std::exp(uniform(rng, std::log(o.minScale), std::log(o.maxScale)));
    const float shiftX = uniform(rng, -o.maxShift, o.maxShift), shiftY = uniform(rng, -o.maxShift, o.maxShift);
    Sample s = warp(face, gray, baseRoll, mirror, angle, side, boxScale, shiftX, shiftY);
    // The lookup and blur work in place, which is possible because warp gave the sample its own
    // pixels rather than the cached image's.
    if (o.photometric) photometric(s.gray, rng);
    return s;
}

Sample original(const Face& face, const cv::Mat& gray, float baseRoll) {
    Sample s;
    // This shares the pixels of the source image instead of copying them, so the sample must be
    // treated as read-only.
    s.gray = gray;
    s.box = face.box;
    s.points = face.points;
    s.roll = baseRoll;
    s.yaw = face.yaw;
    s.pitch = face.pitch;
    return s;
}

float percentile(std::vector<float> v, float q) {
    if (v.empty()) return 0.f;
    std::sort(v.begin(), v.end());
    // With ten values and q = 0.9 the position is 8.1, cut to index 8; the clamp keeps a q outside
    // 0 to 1 within the array.
    return v[size_t(std::clamp(q * float(v.size() - 1), 0.f, float(v.size() - 1)))];
}

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    // An empty item between two commas is kept, while an empty string gives no items and a
    // trailing comma adds none.
    while (p < s.size()) {
        const size_t c = s.find(',', p);
        out.push_back(s.substr(p, c == std::string::npos ? std::string::npos : c - p));
        p = c == std::string::npos ? s.size() : c + 1;
    }
    return out;
}

std::vector<cv::Rect> randomBoxes(const cv::Mat& gray, const std::vector<cv::Rect>& avoid, int count,
                                  std::mt19937& rng, const std::vector<int>& sides) {
    std::vector<cv::Rect> boxes;
    const int maxSide = std::min({gray.cols, gray.rows, 320});
    if (maxSide < 40) return boxes;
    // Rejection sampling with a budget of 50 tries per wanted box, so a crowded image can return
    // fewer boxes than count.
    for (int tries = 0; tries < count * 50 && int(boxes.size()) < count; ++tries) {
        const int side = sides.empty() ? std::uniform_int_distribution<int>(40, maxSide)(rng)
                                       : std::min(maxSide, sides[size_t(tries) % sides.size()]);
        const int x = std::uniform_int_distribution<int>(0, gray.cols - side)(rng);
        const int y = std::uniform_int_distribution<int>(0, gray.rows - side)(rng);
        const cv::Rect r(x, y, side, side);
        bool clear = true;
        for (const cv::Rect& a : avoid) {
            // Doubles the box about its centre: a 40-pixel box at (100, 100) becomes an 80-pixel
            // one at (80, 80).
            const cv::Rect grown(a.x - a.width / 2, a.y - a.height / 2, a.width * 2, a.height * 2);
            clear = clear && (r & grown).area() == 0;
        }
        if (clear) boxes.push_back(r);
    }
    return boxes;
}

}  // namespace train
