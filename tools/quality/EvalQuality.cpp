// Measures the image-quality network through the SDK's quality estimator on
// ovrin_quality_data's held-out records (faces outside training, and the
// motion blur that no training record has).
//   ovrin_quality_eval DATA_DIR RECORDS_DIR [fit]
// Each record's gray crop is put back into a 250 x 250 face (the gray value
// in all three channels, which the estimator's RGB-to-gray conversion keeps
// exactly) and estimated. Prints, per degradation kind: Spearman's rank
// correlation of the estimate with the target, and of a trivial baseline
// (the SDK's blur estimator on the same crop, negated), and of the
// strength applied (negated: how closely the target follows the strength
// alone, for comparison); whether the estimate
// falls along the blur, JPEG and noise ladders; the medians of clean faces
// and of faces whose descriptor no longer matches (similarity below 0.5).
// With "fit", the training records too.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "QualityData.h"
#include "cnn/PackedData.h"
#include "estimators/BlurEstimator.h"
#include "estimators/QualityEstimator.h"
#include "kyt/Image.h"
#include "lumk/Ref.h"

namespace {

using quality::Record;

struct Scored {
    const Record* record;
    double estimate, baseline;
};

kyt::Image faceOf(const Record& r) {
    kyt::Image face(250, 250, kyt::Format::R8G8B8);
    std::memset(face.getData(), 0, size_t(face.getDataSize()));
    for (int y = 0; y < quality::kCropSize; ++y) {
        auto* row = static_cast<uint8_t*>(face.getScanLine(lumk::QualityEstimator::kInputY + y));
        for (int x = 0; x < quality::kCropSize; ++x)
            for (int k = 0; k < 3; ++k)
                row[(lumk::QualityEstimator::kInputX + x) * 3 + k] = r.crop[size_t(y * quality::kCropSize + x)];
    }
    return face;
}

std::vector<Scored> score(lumk::QualityEstimator& estimator, const std::vector<Record>& records) {
    std::vector<Scored> out;
    for (const Record& r : records) {
        const kyt::Image face = faceOf(r);
        float q = 0;
        if (estimator.estimate(face, &q) != lumk::Result::Ok) {
            std::fprintf(stderr, "the estimator failed\n");
            std::exit(1);
        }
        const float blur = lumk::blurOfRegion(r.crop.data(), quality::kCropSize, quality::kCropSize, quality::kCropSize);
        out.push_back({&r, double(q), -double(blur)});
    }
    return out;
}

void correlations(const char* title, const std::vector<Scored>& scored) {
    std::printf("%s\n  %-15s %5s  %8s  %8s  %8s  %9s\n", title, "kind", "n", "spearman", "baseline", "mean |e|",
                "strength");
    std::map<int, std::vector<const Scored*>> byKind;
    for (const Scored& s : scored) byKind[s.record->kind].push_back(&s);
    const auto line = [](const char* name, const std::vector<const Scored*>& v) {
        std::vector<double> e, b, t, strength;
        double err = 0;
        for (const Scored* s : v) {
            e.push_back(s->estimate), b.push_back(s->baseline), t.push_back(s->record->target);
            strength.push_back(-double(s->record->strength));
            err += std::fabs(s->estimate - s->record->target);
        }
        std::printf("  %-15s %5zu  %8.3f  %8.3f  %8.3f  %9.3f\n", name, v.size(), quality::spearman(e, t),
                    quality::spearman(b, t), err / double(std::max<size_t>(v.size(), 1)), quality::spearman(strength, t));
    };
    std::vector<const Scored*> all, degraded;
    for (const auto& [kind, v] : byKind) {
        if (kind != quality::kClean) line(quality::kindName(kind), v);
        for (const Scored* s : v) {
            all.push_back(s);
            if (kind != quality::kClean) degraded.push_back(s);
        }
    }
    line("all degraded", degraded);
    line("all", all);
}

// Share of (face, variant) chains along which the estimate (and the
// target) falls strictly: the listed samples of one kind in order, sample 0
// the clean face.
void ladder(const char* name, const std::vector<Scored>& scored, int kind, const std::vector<int>& samples) {
    std::map<std::pair<int, int>, std::map<int, const Scored*>> chains;
    for (const Scored& s : scored)
        if (s.record->kind == kind || s.record->kind == quality::kClean)
            chains[{s.record->face, s.record->variant}][s.record->sample] = &s;
    int n = 0, falling = 0, targetFalling = 0, falls = 0, steps = 0;
    std::vector<int> missed(samples.size(), 0);
    for (const auto& [key, chain] : chains) {
        bool ok = true, targetOk = true, complete = true;
        for (size_t i = 0; i < samples.size(); ++i) complete &= chain.count(samples[i]) != 0;
        if (!complete) continue;
        for (size_t i = 1; i < samples.size(); ++i) {
            const Scored& a = *chain.at(samples[i - 1]);
            const Scored& b = *chain.at(samples[i]);
            ok &= b.estimate < a.estimate;
            targetOk &= b.record->target < a.record->target;
            falls += b.estimate < a.estimate ? 1 : 0;
            missed[i] += b.estimate < a.estimate ? 0 : 1;
            ++steps;
        }
        ++n;
        falling += ok ? 1 : 0;
        targetFalling += targetOk ? 1 : 0;
    }
    std::printf("  %-34s %3d of %3d faces fall all the way (%.1f %%; steps %d of %d); the target itself: %d\n", name,
                falling, n, 100.0 * falling / std::max(n, 1), falls, steps, targetFalling);
    std::printf("  %-34s steps missed, mildest first:", "");
    for (size_t i = 1; i < samples.size(); ++i) std::printf(" %d", missed[i]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR RECORDS_DIR [fit]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[2];
    auto estimator = lumk::Ref<lumk::QualityEstimator>::adopt(lumk::QualityEstimator::create(argv[1]));
    if (!estimator) return 1;
    const std::vector<Record> held = quality::readRecords(dir + "/heldout.bin");
    const std::vector<Record> ladders = quality::readRecords(dir + "/ladders.bin");
    if (held.empty() || ladders.empty()) return 1;

    // The rebuilt face gives the estimator exactly the stored crop.
    {
        cnn::PackedData input;
        const kyt::Image face = faceOf(held.front());
        if (!lumk::QualityEstimator::fillInput(face, input)) return 1;
        for (int r = 0; r < quality::kCropSize; ++r)
            for (int c = 0; c < quality::kCropSize; ++c)
                if (input.at(r, c, 0, 0) != float(held.front().crop[size_t(r * quality::kCropSize + c)]) / 255.0f) {
                    std::fprintf(stderr, "the rebuilt face does not give the stored input\n");
                    return 1;
                }
    }

    const std::vector<Scored> heldScored = score(*estimator, held), ladderScored = score(*estimator, ladders);
    correlations("held-out faces (motion blur: held-out kind):", heldScored);

    std::printf("ladders on the held-out faces (clean first):\n");
    ladder("Gaussian blur sigma 0, 1.5, 3, 6", ladderScored, quality::kGaussianBlur, {0, 1, 2, 3});
    ladder("JPEG quality 90, 30, 10, 5", ladderScored, quality::kJpeg, {4, 5, 6, 7});
    ladder("noise sigma 0, 10, 25, 50", ladderScored, quality::kNoise, {0, 8, 9, 10});

    std::vector<double> clean, unmatched, unmatchedTarget;
    for (const std::vector<Scored>* set : {&heldScored, &ladderScored})
        for (const Scored& s : *set) {
            if (s.record->kind == quality::kClean && set == &heldScored) clean.push_back(s.estimate);
            if (s.record->similarity < 0.5f) unmatched.push_back(s.estimate), unmatchedTarget.push_back(s.record->target);
        }
    std::printf("clean held-out faces: %zu, median quality %.3f, lowest %.3f\n", clean.size(), quality::median(clean),
                clean.empty() ? 0.0 : *std::min_element(clean.begin(), clean.end()));
    std::printf("held-out faces whose descriptor no longer matches (similarity < 0.5): %zu, median quality %.3f "
                "(median target %.3f)\n",
                unmatched.size(), quality::median(unmatched), quality::median(unmatchedTarget));

    if (argc > 3 && std::string(argv[3]) == "fit") {
        const std::vector<Record> train = quality::readRecords(dir + "/train.bin");
        correlations("training faces (fit):", score(*estimator, train));
    }
    return 0;
}
