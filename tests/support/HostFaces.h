#pragma once

// The way a host gets from a photograph's pixels to a face and its points
// through the engine with the shipped model files: the default detector, the
// default landmark detector, and the descriptor factory that the
// descriptors are made by. Shared by the tests that run the whole path.

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lumk/Ovrin.h"

namespace ovrin_test {

struct HostFaces {
    lumk::Ref<lumk::IOvrin> engine;
    lumk::Ref<lumk::IDetectorFactory> detectors;
    lumk::Ref<lumk::IFeatureFactory> features;
    lumk::Ref<lumk::IDescriptorFactory> descriptors;
    lumk::Ref<lumk::IDetector> detector;
    lumk::Ref<lumk::IFeatureDetector> landmarks;

    // The engine over the data directory, with the settings of its
    // ovrin.conf when `settings` is set; false when anything is missing.
    bool open(const std::string& data, bool settings) {
        engine = lumk::Ref<lumk::IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
        if (!engine) return false;
        engine->setDataDirectory(data.c_str());
        if (settings) {
            auto provider = lumk::Ref<lumk::ISettingsProvider>::adopt(
                lumk::createSettingsProvider((data + "/ovrin.conf").c_str()));
            if (!provider) return false;
            engine->setSettingsProvider(provider.get());
        }
        detectors = lumk::Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(0));
        features = lumk::Ref<lumk::IFeatureFactory>::adopt(engine->createFeatureFactory(0));
        descriptors = lumk::Ref<lumk::IDescriptorFactory>::adopt(engine->createDescriptorFactory(0));
        if (!detectors || !features || !descriptors) return false;
        detector = lumk::Ref<lumk::IDetector>::adopt(detectors->createDetector());
        landmarks = lumk::Ref<lumk::IFeatureDetector>::adopt(features->createDetector());
        return detector && landmarks;
    }

    // The largest face the detector finds in the colour image (on its gray
    // copy) and the landmark detector's points for it; false when there is
    // none or the points fail.
    bool largestFace(const cv::Mat& bgr, lumk::Detection& face, lumk::Ref<lumk::IFeatureSet>& points) {
        cv::Mat gray;
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        const kyt::Image grey(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);
        std::vector<lumk::Detection> found(16);
        int32_t count = int32_t(found.size());
        if (!detector->detect(grey, lumk::Rect(0, 0, gray.cols, gray.rows), found.data(), &count).isOk() || count < 1)
            return false;
        face = found[0];
        for (int32_t i = 1; i < count; ++i)
            if (found[size_t(i)].rect.width > face.rect.width) face = found[size_t(i)];
        points = lumk::Ref<lumk::IFeatureSet>::adopt(features->createFeatureSet());
        return landmarks->detect(grey, face, points.get()).isOk();
    }
};

}  // namespace ovrin_test
