#pragma once

// Faces for the training tools: where each face lies (the SDK cascade
// detector's box), the teacher's 68 points when they are known, and the
// augmentation that turns a few faces into thousands of samples with exact
// labels.

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace train {

constexpr int kTeacherPoints = 68;

struct Face {
    std::string image;  // file path
    int frame = -1;     // frame of a video, -1 for a still image
    std::string group;  // photograph or video the face comes from
    std::string kind;   // "photo" or "drawn"
    cv::Rect box;       // cascade detector box
    std::vector<cv::Point2f> points;  // teacher's 68 points (image coordinates), or empty
    float yaw = 0.f, pitch = 0.f;     // head angles fitted to the points
};

std::vector<Face> loadFaces(const std::string& path);
void saveFaces(const std::string& path, const std::vector<Face>& faces);

// A face's image (or video frame), read once and kept, as gray or BGR
// pixels; each form is kept only once asked for.
class ImageCache {
public:
    const cv::Mat& gray(const Face& face);
    const cv::Mat& colour(const Face& face);

private:
    using Images = std::map<std::pair<std::string, int>, cv::Mat>;
    const cv::Mat& find(Images& images, const Face& face, bool gray);

    Images m_gray, m_colour;
};

// iBUG-68 index of each point after a left-right mirror.
const std::array<int, kTeacherPoints>& mirroredIndex();

// The system's nine points (image-left eye outer, inner, image-right eye
// inner, outer, left nostril, nose tip, right nostril, left and right mouth
// corner) and the landmark engine's eight nodes (face centre, inner eye
// corners, mouth corners, outer eye corners, nose tip) from 68 points.
std::array<cv::Point2f, 9> ninePoints(const std::vector<cv::Point2f>& p);
std::array<cv::Point2f, 8> nodePoints(const std::vector<cv::Point2f>& p);

// Roll in degrees from the eye line, signed as the SDK's face alignment
// reads it: positive when the image-right eye lies higher.
float rollOfPoints(const std::vector<cv::Point2f>& p);

// Yaw and pitch in degrees from 68 points through a generic 3D face
// (cv::solvePnP, focal length the larger image side, principal point at the
// face), the rotation taken
// as Rz(roll) Ry(yaw) Rx(pitch) so that in-plane turns leave both unchanged.
// Positive yaw: the nose points to the image right; positive pitch: the
// face looks up.
void headAngles(const std::vector<cv::Point2f>& points, cv::Size image, float& yaw, float& pitch);

// The median (0 for no values), and the mean absolute difference of the
// values from a guess: with the median, the error of the best constant.
double median(std::vector<double> values);
double meanAbsoluteError(const std::vector<double>& values, double guess);

struct AugmentOptions {
    float maxRotation = 25.f;  // degrees, uniform in [-max, max]
    float minScale = 0.8f, maxScale = 1.25f;  // box size relative to the detector's
    float maxShift = 0.1f;     // box shift, fraction of its size
    bool mirror = true;
    bool photometric = true;   // brightness, contrast, gamma, blur
    int minSide = 60, maxSide = 200;  // face box side in the sample, pixels
};

// One augmented face: a gray patch, the face box in it, the points mapped
// exactly, and the in-plane rotation applied.
struct Sample {
    cv::Mat gray;
    cv::Rect box;
    std::vector<cv::Point2f> points;  // empty when the face has none
    bool mirrored = false;
    float rotation = 0.f;  // applied roll change in degrees (sign as rollOfPoints)
    float roll = 0.f, yaw = 0.f, pitch = 0.f;  // labels
    int face = -1;
};

// baseRoll: the face's own roll (0 when unknown).
Sample augment(const Face& face, const cv::Mat& gray, float baseRoll, const AugmentOptions& options,
               std::mt19937& rng);

// The face as it is: no change at all (box and points as detected).
Sample original(const Face& face, const cv::Mat& gray, float baseRoll);

// Value at fraction q of the sorted values (index q (n - 1), truncated); 0
// for no values.
float percentile(std::vector<float> v, float q);

// Comma-separated items.
std::vector<std::string> splitList(const std::string& s);

// Random square boxes in an image, none touching avoid (grown by half its
// size): sides drawn from 40 to 320 pixels, or taken from sides in turn.
std::vector<cv::Rect> randomBoxes(const cv::Mat& gray, const std::vector<cv::Rect>& avoid, int count,
                                  std::mt19937& rng, const std::vector<int>& sides = {});

}  // namespace train
