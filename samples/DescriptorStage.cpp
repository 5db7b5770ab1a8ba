#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Sample.h"

namespace sample {
namespace {

using lumk::Ref;

// A byte stream over a vector, as a host would keep stored descriptors.
class VectorArchive final : public lumk::IArchive {
public:
    bool write(const void* data, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
    bool read(void* data, size_t size) override {
        if (bytes.size() - position < size) return false;
        std::memcpy(data, bytes.data() + position, size);
        position += size;
        return true;
    }
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

// The stored form of descriptor number i: the type tag, then a CNN (model
// 40, 1024 bytes) or HOG (128 floats of 256, length 128, version 0) payload.
// Descriptor i differs from descriptor 0 by i in every third value and a
// little more in every other third, so distances grow with i.
std::vector<uint8_t> storedDescriptor(lumk::DescriptorType type, int i) {
    VectorArchive out;
    const uint32_t tag = type == lumk::DT_CNN ? lumk::TypeId::CNNDescriptor : lumk::TypeId::HOGDescriptor;
    out.write(&tag, 4);
    if (type == lumk::DT_CNN) {
        const uint32_t version = 40;
        out.write(&version, 4);
        for (int k = 0; k < 1024; ++k) {
            const uint8_t v = uint8_t(100 + (k * 37) % 50 + i * (k % 3));
            out.write(&v, 1);
        }
    } else {
        for (int k = 0; k < 256; ++k) {
            const float v = k < 128 ? float((k * 37) % 50) / 50.f - 0.5f + 0.01f * float(i * (k % 3)) : 0.f;
            out.write(&v, 4);
        }
        const uint16_t length = 128, version = 0;
        out.write(&length, 2);
        out.write(&version, 2);
    }
    return out.bytes;
}

// One descriptor kind the sample extracts and matches.
struct Kind {
    lumk::DescriptorType type;
    const char* name;
    Ref<lumk::IDescriptorExtractor> extractor;
    Ref<lumk::IDescriptorMatcher> matcher;
};

// The kinds whose model files the data directory holds (CNN, then HOG).
// Checking the files first keeps the factory from logging what is merely
// absent.
std::vector<Kind> createKinds(lumk::IDescriptorFactory* factory) {
    const std::string data = factory->getDataDirectory();
    std::error_code ignored;
    const struct {
        lumk::DescriptorType type;
        const char* name;
        const char* file;
    } kinds[] = {{lumk::DT_CNN, "CNN", "/cnndescriptor_40.conf"}, {lumk::DT_HOG, "HOG", "/fmetric002001.bin"}};
    std::vector<Kind> out;
    for (const auto& kind : kinds) {
        if (!std::filesystem::is_regular_file(data + kind.file, ignored)) continue;
        auto extractor = Ref<lumk::IDescriptorExtractor>::adopt(factory->createExtractor(kind.type, true));
        if (extractor)
            out.push_back({kind.type, kind.name, extractor,
                           Ref<lumk::IDescriptorMatcher>::adopt(factory->createMatcher(kind.type))});
    }
    return out;
}

// A network estimator (complex attributes, quality) when its network is in
// the data directory, else null (and one line that says so).
template <class Estimator>
Ref<Estimator> createNetworkEstimator(Context& context, const std::string& data, lumk::EstimatorType type,
                                      const char* folder, const char* what) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(data + "/" + folder + "/model.json", ignored)) {
        std::printf("  (no %s network in %s/%s: skipped)\n", what, data.c_str(), folder);
        return {};
    }
    auto estimators = Ref<lumk::IEstimatorFactory>::adopt(context.engine->createEstimatorFactory(0));
    auto estimator =
        estimators ? Ref<lumk::IEstimator>::adopt(estimators->createEstimator(type)) : Ref<lumk::IEstimator>();
    if (!estimator || estimator->getType() != Estimator::kTypeId) return {};
    return Ref<Estimator>::acquire(static_cast<Estimator*>(estimator.get()));
}

// Aligns every face by the default landmark detector's points, prints its
// image quality (how well it can be recognised, 0 to 1) and attributes (age,
// P(male), P(happy), P(neutral) with the shipped networks) and extracts its
// descriptors of every kind, then prints the distance and similarity of
// every pair of faces, kind beside kind. Everything here needs landmarks:
// without the landmark model the stage says so and goes on.
void describeFaces(Context& context, lumk::IDescriptorFactory* factory, const std::vector<Kind>& kinds) {
    const std::string data = factory->getDataDirectory();
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(data + "/flandmark_model.dat", ignored)) {
        std::printf("  No landmark model: %s/flandmark_model.dat is missing, so the faces cannot be aligned and\n"
                    "  neither their attributes nor their descriptors are computed.\n",
                    data.c_str());
        return;
    }
    auto features = Ref<lumk::IFeatureFactory>::adopt(context.engine->createFeatureFactory(0));
    auto landmarks =
        features ? Ref<lumk::IFeatureDetector>::adopt(features->createDetector()) : Ref<lumk::IFeatureDetector>();
    auto warper = Ref<lumk::IWarper>::adopt(factory->createWarper(lumk::DT_CNN));
    if (!landmarks || !warper) {
        std::printf("  (no landmark detector or warper: skipped)\n");
        return;
    }
    Ref<lumk::IQualityEstimator> quality = createNetworkEstimator<lumk::IQualityEstimator>(
        context, data, lumk::ET_QUALITY, "model_image_quality", "image-quality");
    Ref<lumk::IComplexEstimator> attributes = createNetworkEstimator<lumk::IComplexEstimator>(
        context, data, lumk::ET_COMPLEX, "model_complex_attributes", "complex attribute");
    const cv::Mat bgr = context.image.isContinuous() ? context.image : context.image.clone();
    const kyt::Image image(bgr.cols, bgr.rows, kyt::Format::B8G8R8, bgr.data, false);
    // Per face: its number and one descriptor per kind (null where that
    // kind's extraction failed).
    std::vector<std::pair<size_t, std::vector<Ref<lumk::IDescriptor>>>> found;
    for (size_t i = 0; i < context.faces.size(); ++i) {
        auto set = Ref<lumk::IFeatureSet>::adopt(features->createFeatureSet());
        lumk::Result result = landmarks->detect(image, context.faces[i], set.get());
        if (!result.isOk()) {
            std::printf("  face #%zu: no landmarks (%s)\n", i + 1, result.what());
            continue;
        }
        std::printf("  face #%zu:", i + 1);
        kyt::Image aligned;
        if ((quality || attributes) && warper->warp(image, context.faces[i], set.get(), aligned).isOk()) {
            float q = 0.f;
            if (quality && quality->estimate(aligned, &q).isOk()) std::printf(" quality %.2f;", double(q));
            lumk::ComplexAttributes a;
            if (attributes && attributes->estimate(aligned, a).isOk())
                std::printf(" age %.1f, male %.2f, happy %.2f, neutral %.2f;", double(a.values[0]),
                            double(a.values[1]), double(a.values[2]), double(a.values[3]));
        }
        std::vector<Ref<lumk::IDescriptor>> descriptors;
        for (const Kind& kind : kinds) {
            auto descriptor = Ref<lumk::IDescriptor>::adopt(factory->createDescriptor(kind.type));
            result = kind.extractor->extract(image, context.faces[i], set.get(), descriptor.get());
            std::printf(" %s %s%s", kind.name, result.isOk() ? "descriptor extracted" : "no descriptor: ",
                        result.isOk() ? "" : result.what());
            descriptors.push_back(result.isOk() ? descriptor : Ref<lumk::IDescriptor>());
        }
        std::printf("\n");
        if (!kinds.empty()) found.emplace_back(i + 1, descriptors);
    }
    if (found.size() < 2) return;
    std::printf("  Distance / similarity of each pair of faces (");
    for (size_t k = 0; k < kinds.size(); ++k) std::printf("%s%s", k ? ", then " : "", kinds[k].name);
    std::printf("):\n");
    for (size_t i = 0; i + 1 < found.size(); ++i)
        for (size_t j = i + 1; j < found.size(); ++j) {
            std::printf("  #%zu - #%zu:", found[i].first, found[j].first);
            for (size_t k = 0; k < kinds.size(); ++k) {
                lumk::IDescriptor* a = found[i].second[k].get();
                lumk::IDescriptor* b = found[j].second[k].get();
                const lumk::MatchOutcome m = kinds[k].matcher && a && b
                                                 ? kinds[k].matcher->match(a, b)
                                                 : lumk::MatchOutcome{lumk::Result::InvalidInput, {}};
                if (m.result.isOk())
                    std::printf("  %s %.4f / %.4f", kinds[k].name, double(m.value.distance),
                                double(m.value.similarity));
                else
                    std::printf("  %s (failed)", kinds[k].name);
            }
            std::printf("\n");
        }
}

}  // namespace

// Prints the attributes of the photograph's faces and their descriptors'
// distances when the data directory holds the models, then matches a few descriptors of made-up
// contents against each other and against a batch.
bool runDescriptorStage(Context& context) {
    auto factory = Ref<lumk::IDescriptorFactory>::adopt(context.engine->createDescriptorFactory(0));
    if (!factory) {
        std::fprintf(stderr, "No descriptor factory available\n");
        return false;
    }
    const std::vector<Kind> kinds = createKinds(factory.get());
    if (!kinds.empty()) {
        std::printf("\nAttributes and descriptors (");
        for (size_t k = 0; k < kinds.size(); ++k) std::printf("%s%s", k ? " and " : "", kinds[k].name);
        std::printf(") of %zu face(s):\n", context.faces.size());
    } else {
        std::printf(
            "\nAttributes of %zu face(s); descriptors: the extractor models are missing from %s\n"
            "(cnndescriptor_40.conf with its part networks, or fmetric002001.bin), so none is extracted.\n",
            context.faces.size(), factory->getDataDirectory());
    }
    describeFaces(context, factory.get(), kinds);
    std::printf("\nDescriptors of made-up contents, matched:\n");

    // CNN matching needs its configuration in the data directory; without
    // it, HOG descriptors stand in.
    lumk::DescriptorType type = lumk::DT_CNN;
    auto matcher = Ref<lumk::IDescriptorMatcher>::adopt(factory->createMatcher(lumk::DT_CNN));
    if (!matcher) {
        type = lumk::DT_HOG;
        matcher = Ref<lumk::IDescriptorMatcher>::adopt(factory->createMatcher(lumk::DT_HOG));
        std::printf("  (no CNN configuration in %s: using HOG descriptors, uncalibrated)\n",
                    factory->getDataDirectory());
    }
    if (!matcher) {
        std::fprintf(stderr, "No descriptor matcher available\n");
        return false;
    }

    constexpr int kCount = 4;
    std::vector<Ref<lumk::IDescriptor>> descriptors;
    auto batch = Ref<lumk::IDescriptorBatch>::adopt(factory->createDescriptorBatch(type, kCount));
    for (int i = 0; i < kCount; ++i) {
        auto d = Ref<lumk::IDescriptor>::adopt(factory->createDescriptor(type));
        VectorArchive in;
        in.bytes = storedDescriptor(type, i);
        if (!d || !d->load(&in, 0) || !batch || batch->add(d.get()) != lumk::BE_OK) {
            std::fprintf(stderr, "Cannot prepare descriptor %d\n", i);
            return false;
        }
        descriptors.push_back(d);
    }

    const lumk::MatchOutcome pair = matcher->match(descriptors[0].get(), descriptors[1].get());
    if (!pair.result.isOk()) {
        std::fprintf(stderr, "Matching failed: %s\n", pair.result.what());
        return false;
    }
    std::printf("  %s pair #1 - #2: distance %.4f, similarity %.4f\n", type == lumk::DT_CNN ? "CNN" : "HOG",
                double(pair.value.distance), double(pair.value.similarity));

    std::vector<lumk::MatchResult> results(kCount);
    const lumk::Result result = matcher->match(descriptors[0].get(), batch.get(), results.data());
    if (!result.isOk()) {
        std::fprintf(stderr, "Batch matching failed: %s\n", result.what());
        return false;
    }
    std::printf("  #1 against a batch of %d:", batch->getCount());
    for (const lumk::MatchResult& r : results) std::printf("  %.4f/%.4f", double(r.distance), double(r.similarity));
    std::printf("   (distance/similarity)\n");

    lumk::Sizer sizer;
    batch->getSize(sizer, 0);
    std::printf("  The batch stores in %llu bytes.\n", static_cast<unsigned long long>(sizer.size));
    return true;
}

}  // namespace sample
