#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Sample.h"

namespace sample {

// Finds the faces with the default detector, measures each face's
// blurriness, tells whether the photograph is black-and-white and draws
// the boxes.
bool runDetectionStage(Context& context) {
    using lumk::Ref;
    auto factory = Ref<lumk::IDetectorFactory>::adopt(context.engine->createDetectorFactory(0));
    auto detector = factory ? Ref<lumk::IDetector>::adopt(factory->createDetector(lumk::ODT_DEFAULT)) : nullptr;
    if (!detector) {
        std::fprintf(stderr, "No face detector available\n");
        return false;
    }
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
    faces.resize(size_t(count));

    bool isGray = false;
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
        const cv::Rect box(d.rect.x, d.rect.y, d.rect.width, d.rect.height);
        cv::rectangle(context.annotated, box, cv::Scalar(0, 220, 0), 2);
        cv::putText(context.annotated, "#" + std::to_string(i + 1), box.tl() + cv::Point(2, -6),
                    cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 220, 0), 1, cv::LINE_AA);
    }
    context.faces = faces;
    return true;
}

}  // namespace sample
