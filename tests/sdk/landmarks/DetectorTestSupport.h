#pragma once

// Shared pieces of the landmark detector tests.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kyt/Image.h"
#include "kyt/Log.h"
#include "engine/ObjectBlock.h"
#include "landmarks/FeatureFactory.h"
#include "landmarks/FeatureSet.h"
#include "lumk/IFeatureSet.h"
#include "lumk/IFeatureDetector.h"
#include "lumk/Ref.h"
#include "lumk/Types.h"
#include "sdk/landmarks/LandmarkModelWriter.h"
#include "support/HostFeatureSet.h"
#include "support/LogCapture.h"

namespace ovrin_test {

// A feature factory over a fresh data directory and, once the model files
// are written there, its detector of one kind.
struct DetectorFixture {
    TempDir dir;
    lumk::Ref<lumk::FeatureFactory> factory =
        lumk::Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
    lumk::Ref<lumk::IFeatureDetector> detector;

    void createDetector(lumk::FeatureDetectorType type) {
        factory->setDataDirectory(dir.str().c_str());
        detector = lumk::Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(type));
    }
    lumk::Ref<lumk::IFeatureSet> set() const {
        return lumk::Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
    }
};

// A gray image that owns its pixels.
inline kyt::Image grayImage(int width, int height, uint64_t seed) {
    kyt::Image image(width, height, kyt::Format::R8);
    cv::Mat view(height, width, CV_8UC1, image.getData());
    cv::RNG rng(seed);
    rng.fill(view, cv::RNG::UNIFORM, 0, 256);
    return image;
}

inline lumk::Detection detectionAt(int x, int y, int w, int h) {
    lumk::Detection d;
    d.rect = lumk::Rect(x, y, w, h);
    d.score = 0.9f;
    return d;
}

inline std::vector<lumk::FeaturePoint> pointsOf(const lumk::IFeatureSet* set) {
    std::vector<lumk::FeaturePoint> points;
    for (int i = 0; i < 9; ++i) points.push_back(set->getFeature(i));
    return points;
}

// Known content, to show that a refused call leaves the set alone.
inline void presetPoints(lumk::IFeatureSet* set) {
    for (int i = 0; i < 9; ++i) lumk::FeatureSet::fromInterface(set)->setFeature(i, lumk::FeaturePoint{int16_t(i), 77});
    lumk::FeatureSet::fromInterface(set)->setConfidence(0.25f);
}

inline uint16_t storedConfidence(const lumk::IFeatureSet* set) {
    return lumk::FeatureSet::fromInterface(const_cast<lumk::IFeatureSet*>(set))->getStoredConfidence();
}

// One call a detector must refuse: its result and its only log message, an
// error; the watched set keeps what presetPoints wrote.
struct RefusalCase {
    std::string name;
    bool model;  // the detector with its model, or the one without
    const kyt::Image* image;
    lumk::Detection detection;
    lumk::IFeatureSet* features;
    lumk::Result::Code result;
    std::string message;
};

// The arguments every landmark detector checks before anything else, in
// order, and the answers under the detector's tag.
struct ArgumentRefusals {
    kyt::Image image = grayImage(64, 64, 1);
    kyt::Image empty;
    kyt::Image unknownFormat{8, 8, kyt::Format(0)};
    HostFeatureSet foreignType{0x00007064};
    HostFeatureSet sameType{0x00027066};

    std::vector<RefusalCase> cases(const std::string& tag, lumk::IFeatureSet* set) {
        lumk::Detection nanYaw = detectionAt(10, 10, 30, 30);
        nanYaw.yaw = NAN;
        const lumk::Detection face = detectionAt(10, 10, 30, 30);
        const auto error = [&](const char* text) { return "[" + tag + "] " + text; };
        const lumk::Result::Code invalid = lumk::Result::InvalidInput;
        return {
            {"image before set", true, &empty, detectionAt(0, 0, 0, 0), nullptr, invalid, error("Image is invalid.")},
            {"unknown format", true, &unknownFormat, detectionAt(0, 0, 4, 4), set, invalid, error("Image is invalid.")},
            {"detection before set", true, &image, detectionAt(0, 0, 0, 8), nullptr, invalid,
             error("Detection is invalid.")},
            {"NaN yaw", true, &image, nanYaw, set, invalid, error("Detection is invalid.")},
            {"null set", false, &image, face, nullptr, invalid, error("Feature set is null.")},
            {"set of another type", false, &image, face, &foreignType, invalid,
             error("Feature set type is invalid (28772 provided, 159846 expected).")},
            {"host object with the set's type id", false, &image, face, &sameType, invalid,
             error("Feature set was not created by the feature factory.")},
        };
    }
};

inline void expectRefusals(const std::vector<RefusalCase>& cases, lumk::IFeatureDetector* withModel,
                           lumk::IFeatureDetector* withoutModel, lumk::IFeatureSet* watched) {
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        presetPoints(watched);
        LogCapture log;
        lumk::IFeatureDetector* detector = c.model ? withModel : withoutModel;
        EXPECT_EQ(detector->detect(*c.image, c.detection, c.features).code, c.result);
        ASSERT_EQ(log.texts().size(), 1u);
        EXPECT_EQ(log.texts()[0], c.message);
        EXPECT_EQ(log.messages()[0].level, kyt::log::Error);
        EXPECT_EQ(pointsOf(watched)[8], (lumk::FeaturePoint{8, 77}));
        EXPECT_EQ(storedConfidence(watched), 16384);
    }
}

}  // namespace ovrin_test
