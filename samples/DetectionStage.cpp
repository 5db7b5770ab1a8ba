/*
 * Finds the faces of the photograph and leaves them in the shared context, then runs three kinds
 * of detector side by side on that photograph and on a few video frames. Results travel as one
 * list per detector in the order of kDetectors, and printing and drawing look up names, marks and
 * colours by that same index. The faces in the context come from the default detector alone; the
 * comparison is printed and drawn but not passed on.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "Sample.h"

namespace sample {

namespace {

using lumk::Ref;

struct DetectorKind {
    lumk::ObjectDetectorType type;
    const char* name;
    char mark;          // before each box's number in the drawing
    cv::Scalar colour;  // of its boxes (BGR)
};

// The cascade must stay first, because printFaces measures the cascade's faces in list 0.
// drawFaces also picks the label corner by position, and any entry after the second would share
// the third corner.
const DetectorKind kDetectors[] = {
    {lumk::ODT_CASCADE, "cascade", 'C', cv::Scalar(0, 220, 0)},
    {lumk::ODT_DPM, "DPM", 'D', cv::Scalar(0, 150, 255)},
    {lumk::ODT_KLBP, "KLBP", 'K', cv::Scalar(255, 90, 220)},
};

// The DPM face model's root filters see faces from about this size up.
constexpr int kDPMSmallestFace = 80;

// Frames of the video with faces large enough for every detector.
const int kVideoFrames[] = {30, 150, 225};

// The pixels must be a copy of their own, since the video reader reuses its frame buffer.
struct Picture {
    std::string title;
    cv::Mat bgr;
};

// Every detector on one picture: the cascade on its gray copy (it searches
// gray anyway), the DPM and KLBP detectors on the colour pixels, whose
// strongest channel their HOG features take.
std::vector<std::vector<lumk::Detection>> detectAll(const std::vector<Ref<lumk::IDetector>>& detectors,
                                                    const cv::Mat& bgr) {
    // kyt::Image is given a width, a height and a pointer but no row stride, so the rows must
    // follow each other without gaps. A matrix that is a view into a larger one is cloned to pack
    // them.
    const cv::Mat colour = bgr.isContinuous() ? bgr : bgr.clone();
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    const kyt::Image colourImage(colour.cols, colour.rows, kyt::Format::B8G8R8, colour.data, false);
    const kyt::Image grayImage(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);
    std::vector<std::vector<lumk::Detection>> all;
    for (size_t k = 0; k < detectors.size(); ++k) {
        std::vector<lumk::Detection> faces;
        // A detector that could not be created still gets an empty list, so that index k keeps
        // meaning the same kind in all, detectors and kDetectors.
        if (detectors[k]) {
            faces.resize(64);
            // The count goes in as the room in the buffer, 64 entries, and comes back as the
            // number found. A failed run is turned into an empty list, so it prints as "no face".
            int32_t count = int32_t(faces.size());
            const kyt::Image& input = kDetectors[k].type == lumk::ODT_CASCADE ? grayImage : colourImage;
            const lumk::Result result = detectors[k]->detect(input, lumk::Rect(0, 0, gray.cols, gray.rows),
                                                             faces.data(), &count);
            faces.resize(result.isOk() ? size_t(count) : 0);
        }
        all.push_back(faces);
    }
    return all;
}

void printFaces(const std::vector<std::vector<lumk::Detection>>& all,
                const std::vector<Ref<lumk::IDetector>>& detectors) {
    // Stays 0 when the cascade found nothing or is not available, and then the size hint below is
    // left out.
    int largestCascadeFace = 0;
    for (const lumk::Detection& d : all[0]) largestCascadeFace = std::max(largestCascadeFace, d.rect.width);
    for (size_t k = 0; k < all.size(); ++k) {
        std::printf("    %-8s", kDetectors[k].name);
        if (!detectors[k]) {
            std::printf("not available\n");
            continue;
        }
        if (all[k].empty()) {
            std::printf("no face");
            // The hint appears only when the cascade did find faces and all are too small for the
            // other two: with a widest face of 60 px it is printed, with one of 95 px the line
            // just says "no face".
            if (kDetectors[k].type != lumk::ODT_CASCADE && largestCascadeFace > 0 &&
                largestCascadeFace < kDPMSmallestFace)
                std::printf(" (%s sees faces from about %d px up; the cascade's are at most %d px wide)",
                            kDetectors[k].type == lumk::ODT_DPM ? "the DPM face model" : "its DPM re-scoring",
                            kDPMSmallestFace, largestCascadeFace);
            std::printf("\n");
            continue;
        }
        for (size_t i = 0; i < all[k].size(); ++i) {
            const lumk::Detection& d = all[k][i];
            // The first box shares the line with the detector's name, which takes 4 + 8 = 12
            // columns; later boxes are indented by 12 spaces to line up under it.
            std::printf("%s%c%zu (%d, %d, %d x %d) score %.3f\n", i ? "            " : "", kDetectors[k].mark, i + 1,
                        d.rect.x, d.rect.y, d.rect.width, d.rect.height, double(d.score));
        }
    }
}

// Boxes are in pixels of the picture that was searched, and scale converts them to the canvas. At
// 0.5 a box at (101, 60) of 81 x 80 becomes (50, 30) of 40 x 40, fractions being cut off. The
// labels carry the numbers that printFaces gives.
void drawFaces(cv::Mat& canvas, const std::vector<std::vector<lumk::Detection>>& all, double scale = 1.0) {
    for (size_t k = 0; k < all.size(); ++k)
        for (size_t i = 0; i < all[k].size(); ++i) {
            const lumk::Rect& r = all[k][i].rect;
            const cv::Rect box(int(r.x * scale), int(r.y * scale), int(r.width * scale), int(r.height * scale));
            cv::rectangle(canvas, box, kDetectors[k].colour, 2);
            const std::string label = std::string(1, kDetectors[k].mark) + std::to_string(i + 1);
            // Labels of the three detectors sit at different corners, so
            // boxes of one face do not hide each other's.
            const cv::Point at = k == 0   ? box.tl() + cv::Point(2, -5)
                                 : k == 1 ? cv::Point(box.x + 2, box.y + box.height - 5)
                                          : cv::Point(box.x + box.width - 24, box.y - 5);
            cv::putText(canvas, label, at, cv::FONT_HERSHEY_SIMPLEX, 0.5, kDetectors[k].colour, 1, cv::LINE_AA);
        }
}

// The detectors' colours in the top left corner, on a dark band.
void drawLegend(cv::Mat& canvas) {
    const int rowHeight = 18;
    const int height = rowHeight * int(std::size(kDetectors)) + 8;
    // The band is a view onto the canvas, so scaling it darkens the canvas itself. For three
    // detectors it is 3 * 18 + 8 = 62 rows high; the minimums keep it inside a smaller canvas,
    // where OpenCV would otherwise throw.
    cv::Mat band = canvas(cv::Rect(0, 0, std::min(canvas.cols, 110), std::min(canvas.rows, height)));
    band *= 0.35;
    for (size_t k = 0; k < std::size(kDetectors); ++k) {
        const int y = 6 + rowHeight * int(k);
        cv::rectangle(canvas, cv::Rect(6, y + 2, 12, 12), kDetectors[k].colour, cv::FILLED);
        cv::putText(canvas, kDetectors[k].name, cv::Point(24, y + 13), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                    cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    }
}

// "<stem>_frames<ext>" beside the annotated photograph.
std::string framesPathOf(const std::string& outputPath) {
    // For example "out/a.png" gives "out/a_frames.png". Keeping the extension matters because
    // imwrite chooses the file format by it.
    const std::filesystem::path path(outputPath);
    return (path.parent_path() / (path.stem().string() + "_frames" + path.extension().string())).string();
}

// The three detectors on the photograph (drawn on the annotated image) and
// on a few frames of the video (drawn side by side into a second PNG).
void compareDetectors(Context& context, lumk::IDetectorFactory* factory) {
    // Null entries are kept for kinds the factory cannot create; detectAll and printFaces check
    // for them.
    std::vector<Ref<lumk::IDetector>> detectors;
    for (const DetectorKind& kind : kDetectors) detectors.push_back(Ref<lumk::IDetector>::adopt(factory->createDetector(kind.type)));

    std::printf("\nDetectors compared (boxes: cascade green, DPM orange, KLBP pink):\n");
    std::printf("  %s\n", context.imagePath.c_str());
    const auto onPhoto = detectAll(detectors, context.image);
    printFaces(onPhoto, detectors);
    drawFaces(context.annotated, onPhoto);
    drawLegend(context.annotated);

    const char* fromEnvironment = std::getenv("OVRIN_SAMPLE_VIDEO");
    // A variable that is set but empty counts as not set.
    const std::string video =
        fromEnvironment && *fromEnvironment ? fromEnvironment : "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(video, ignored)) {
        std::printf("  no video (%s is missing), frames skipped.\n", video.c_str());
        return;
    }
    cv::VideoCapture capture(video);
    std::vector<Picture> frames;
    cv::Mat frame;
    // Frames are read in sequence, and the number already taken selects the next index to wait
    // for, so kVideoFrames must be in ascending order. Testing the size first keeps that lookup in
    // range and stops reading after the last wanted frame. A video of 160 frames yields only
    // frames 30 and 150.
    for (int index = 0; capture.isOpened() && frames.size() < std::size(kVideoFrames) && capture.read(frame); ++index)
        if (index == kVideoFrames[frames.size()])
            frames.push_back({std::string(video) + " frame " + std::to_string(index), frame.clone()});
    if (frames.empty()) {
        std::printf("  no frames from %s, skipped.\n", video.c_str());
        return;
    }

    // The frames at half size, side by side.
    const double scale = 0.5;
    // The first frame sets the tile size for all. Three frames of 640 x 480 make tiles of 320 x
    // 240 and a strip of 960 x 240.
    const int width = int(frames[0].bgr.cols * scale), height = int(frames[0].bgr.rows * scale);
    cv::Mat strip(height, width * int(frames.size()), CV_8UC3, cv::Scalar(0, 0, 0));
    for (size_t f = 0; f < frames.size(); ++f) {
        std::printf("  %s\n", frames[f].title.c_str());
        // Detection runs on the full-size frame, so halving the picture costs no small faces; only
        // the drawing is scaled.
        const auto found = detectAll(detectors, frames[f].bgr);
        printFaces(found, detectors);
        // The tile is a view into the strip. Its size and type already match what resize produces,
        // so the pixels land in the strip; with a mismatch resize would allocate a new buffer and
        // the strip would stay black.
        cv::Mat tile = strip(cv::Rect(width * int(f), 0, width, height));
        cv::resize(frames[f].bgr, tile, tile.size(), 0, 0, cv::INTER_AREA);
        drawFaces(tile, found, scale);
    }
    // Drawn after the tiles, as the first tile would otherwise cover it.
    drawLegend(strip);
    const std::string path = framesPathOf(context.outputPath);
    if (cv::imwrite(path, strip))
        std::printf("  frames with the boxes drawn written to %s\n", path.c_str());
    else
        std::printf("  cannot write %s\n", path.c_str());
}

}  // namespace

// Finds the faces with the default detector, measures each face's
// blurriness, tells whether the photograph is black-and-white, then runs
// the three detectors side by side and draws their boxes.
bool runDetectionStage(Context& context) {
    auto factory = Ref<lumk::IDetectorFactory>::adopt(context.engine->createDetectorFactory(0));
    auto detector = factory ? Ref<lumk::IDetector>::adopt(factory->createDetector(lumk::ODT_DEFAULT)) : nullptr;
    if (!detector) {
        std::fprintf(stderr, "No face detector available\n");
        return false;
    }
    // This pointer is not adopted, unlike the estimators created through it. Both estimators are
    // optional: without them the stage goes on and leaves their results out.
    lumk::IEstimatorFactory* estimators = factory->getEstimatorFactory();
    auto blur = Ref<lumk::IEstimator>::adopt(estimators ? estimators->createEstimator(lumk::ET_BLUR) : nullptr);
    auto blackWhite = Ref<lumk::IEstimator>::adopt(estimators ? estimators->createEstimator(lumk::ET_BLACKWHITE) : nullptr);

    // The SDK takes kyt images; the gray copy spares the detector a
    // conversion of its own.
    cv::Mat colour = context.image.isContinuous() ? context.image : context.image.clone();
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    const kyt::Image colourImage(colour.cols, colour.rows, kyt::Format::B8G8R8, colour.data, false);
    const kyt::Image grayImage(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);
    const lumk::Rect whole(0, 0, gray.cols, gray.rows);

    std::vector<lumk::Detection> faces(64);
    int32_t count = int32_t(faces.size());
    const lumk::Result result = detector->detect(grayImage, whole, faces.data(), &count);
    if (!result.isOk()) {
        std::fprintf(stderr, "Detection failed: %s\n", result.what());
        return false;
    }
    // Drops the unused entries, so that later loops and the context see only real detections.
    // Finding no face is not a failure.
    faces.resize(size_t(count));

    bool isGray = false;
    // The cast relies on the type requested at creation. isGray means something only when
    // grayKnown is true.
    const bool grayKnown = blackWhite && static_cast<lumk::IBlackWhiteEstimator*>(blackWhite.get())
                                             ->estimate(colourImage, whole, isGray)
                                             .isOk();
    std::printf("\nFaces: %d", count);
    if (grayKnown) std::printf("   (image is %s)", isGray ? "black-and-white" : "in colour");
    std::printf("\n");
    for (size_t i = 0; i < faces.size(); ++i) {
        const lumk::Detection& d = faces[i];
        float blurValue = 0.f;
        const bool blurKnown =
            blur && static_cast<lumk::IBlurEstimator*>(blur.get())->estimate(grayImage, d.rect, blurValue).isOk();
        std::printf("  #%zu  x %d, y %d, %d x %d   score %.2f   yaw %.1f  pitch %.1f  roll %.1f   blur ", i + 1,
                    d.rect.x, d.rect.y, d.rect.width, d.rect.height, double(d.score), double(d.yaw), double(d.pitch),
                    double(d.roll));
        if (blurKnown)
            std::printf("%.3f\n", double(blurValue));
        else
            std::printf("n/a\n");
    }
    // Set only once detection has succeeded; an earlier return leaves the context's faces as they
    // were. The landmark stage later narrows this list.
    context.faces = faces;

    // Returns no status, so a missing detector or video does not fail the stage.
    compareDetectors(context, factory.get());
    return true;
}

}  // namespace sample
