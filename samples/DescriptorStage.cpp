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

// An extractor of the first kind whose model files the data directory
// holds (CNN, then HOG), or null. Checking the files first keeps the
// factory from logging what is merely absent.
Ref<lumk::IDescriptorExtractor> createExtractor(lumk::IDescriptorFactory* factory, lumk::DescriptorType& type) {
    const std::string data = factory->getDataDirectory();
    std::error_code ignored;
    const struct {
        lumk::DescriptorType type;
        const char* file;
    } kinds[] = {{lumk::DT_CNN, "/cnndescriptor_40.conf"}, {lumk::DT_HOG, "/fmetric002001.bin"}};
    for (const auto& kind : kinds) {
        if (!std::filesystem::is_regular_file(data + kind.file, ignored)) continue;
        auto extractor = Ref<lumk::IDescriptorExtractor>::adopt(factory->createExtractor(kind.type, true));
        if (extractor) {
            type = kind.type;
            return extractor;
        }
    }
    return {};
}

// Extracts a descriptor of every face, with landmarks from the default
// landmark detector, and matches the first against the others.
void describeFaces(Context& context, lumk::IDescriptorFactory* factory, lumk::IDescriptorExtractor* extractor,
                   lumk::DescriptorType type) {
    auto features = Ref<lumk::IFeatureFactory>::adopt(context.engine->createFeatureFactory(0));
    auto landmarks =
        features ? Ref<lumk::IFeatureDetector>::adopt(features->createDetector()) : Ref<lumk::IFeatureDetector>();
    auto matcher = Ref<lumk::IDescriptorMatcher>::adopt(factory->createMatcher(type));
    if (!landmarks || !matcher) {
        std::printf("  (no landmark detector or matcher for them: skipped)\n");
        return;
    }
    const cv::Mat bgr = context.image.isContinuous() ? context.image : context.image.clone();
    const kyt::Image image(bgr.cols, bgr.rows, kyt::Format::B8G8R8, bgr.data, false);
    std::vector<Ref<lumk::IDescriptor>> found;
    for (size_t i = 0; i < context.faces.size(); ++i) {
        auto set = Ref<lumk::IFeatureSet>::adopt(features->createFeatureSet());
        auto descriptor = Ref<lumk::IDescriptor>::adopt(factory->createDescriptor(type));
        lumk::Result result = landmarks->detect(image, context.faces[i], set.get());
        if (!result.isOk()) {
            std::printf("  face #%zu: no landmarks (%s)\n", i + 1, result.what());
            continue;
        }
        result = extractor->extract(image, context.faces[i], set.get(), descriptor.get());
        std::printf("  face #%zu: %s%s\n", i + 1,
                    result.isOk() ? "descriptor extracted" : "no descriptor: ", result.isOk() ? "" : result.what());
        if (result.isOk()) found.push_back(descriptor);
    }
    for (size_t i = 1; i < found.size(); ++i) {
        const lumk::MatchOutcome m = matcher->match(found[0].get(), found[i].get());
        if (m.result.isOk())
            std::printf("  first face against #%zu: distance %.4f, similarity %.4f\n", i + 1, double(m.value.distance),
                        double(m.value.similarity));
    }
}

}  // namespace

// Extracts descriptors of the photograph's faces when the data directory
// holds an extractor's models, then matches a few descriptors of made-up
// contents against each other and against a batch.
bool runDescriptorStage(Context& context) {
    auto factory = Ref<lumk::IDescriptorFactory>::adopt(context.engine->createDescriptorFactory(0));
    if (!factory) {
        std::fprintf(stderr, "No descriptor factory available\n");
        return false;
    }
    lumk::DescriptorType extracted = lumk::DT_DEFAULT;
    Ref<lumk::IDescriptorExtractor> extractor = createExtractor(factory.get(), extracted);
    if (extractor) {
        std::printf("\nDescriptors (%s) of %zu face(s):\n", extracted == lumk::DT_CNN ? "CNN" : "HOG",
                    context.faces.size());
        describeFaces(context, factory.get(), extractor.get(), extracted);
    } else {
        std::printf(
            "\nDescriptors: the extractor models are missing from %s (cnndescriptor_40.conf with its part\n"
            "             networks, or fmetric002001.bin), so nothing is extracted from the photograph.\n",
            factory->getDataDirectory());
    }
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
