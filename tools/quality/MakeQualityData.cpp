// Makes the image-quality network's data: degraded copies of the labelled
// faces with their measured quality (QualityData.h), as the network's gray
// input crop and the target.
//   ovrin_quality_data DATA_DIR LABELLED.json[,MORE.json...] HOLDOUT_GROUP SEED OUT_DIR
//                      [PHOTO_VARIANTS DRAWN_VARIANTS SAMPLES PROBE_VARIANTS FOLDS]
// Writes OUT_DIR/train.bin (faces outside HOLDOUT_GROUP: per photographed
// face PHOTO_VARIANTS identity-keeping variants, per drawn face
// DRAWN_VARIANTS, each clean and under SAMPLES degradations of every kind
// but motion blur, which is held out; strengths uniform in [0, 1] for half of
// them and the square of a uniform draw for the other half, so that the mild
// end, where a new face is hardest to order, is well covered);
// OUT_DIR/heldout.bin (the held-out group's faces in 8 variants, every kind
// at 8 stratified strengths); OUT_DIR/ladders.bin (the same faces under
// Gaussian blur sigma 1.5, 3, 6, JPEG quality 90, 30, 10, 5 and noise sigma
// 10, 25, 50); OUT_DIR/probe.bin and probe-ladders.bin (the same two kinds of
// record for the photographed training faces in PROBE_VARIANTS variants,
// for measuring on identity folds); OUT_DIR/folds.txt (per face its fold
// among FOLDS, whole photographs kept together and the folds balanced by
// faces; -1 for drawn faces, which are always trained on);
// OUT_DIR/examples.png (one held-out face under every kind, strengths 0.25
// to 1, for the eye). Runs on 4 threads.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "QualityData.h"
#include "estimators/QualityEstimator.h"

namespace {

using quality::Record;

constexpr int kThreads = 4;
constexpr int kHeldVariants = 8;
constexpr int kHeldStrengths = 8;

struct Job {
    int kind;
    double t;
    uint16_t sample;
};

// One face in one variant: its clean record and its degraded ones.
struct Unit {
    size_t face;
    uint16_t variant;
    uint32_t seed;
    std::vector<Job> jobs;
    size_t first;  // index of its first record
};

struct Output {
    std::vector<Record> records;
    std::vector<cv::Mat> examples;  // aligned faces when asked for
    bool keepAligned = false;
};

std::vector<double> percentiles(std::vector<double> v, std::initializer_list<double> ps) {
    std::vector<double> out;
    if (v.empty()) return std::vector<double>(ps.size(), 0.0);
    std::sort(v.begin(), v.end());
    for (double p : ps) out.push_back(v[size_t(std::lrint(p * double(v.size() - 1)))]);
    return out;
}

// One measurer for each of the threads below, made once: each loads the CNN
// descriptor's network.
using Measurers = std::vector<std::unique_ptr<quality::Measurer>>;

void run(Measurers& measurers, const std::vector<train::Face>& faces, const std::vector<cv::Mat>& images,
         std::vector<Unit>& units, Output& out, const char* name) {
    size_t total = 0;
    for (Unit& u : units) {
        u.first = total;
        total += 1 + u.jobs.size();
    }
    out.records.assign(total, Record());
    if (out.keepAligned) out.examples.assign(total, cv::Mat());
    std::vector<char> failed(total, 0);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            quality::Measurer& measurer = *measurers[size_t(t)];
            for (size_t i; (i = next.fetch_add(1)) < units.size();) {
                const Unit& u = units[i];
                const quality::Source source = quality::makeSource(faces[u.face], images[u.face], u.variant, u.seed);
                const cv::Mat clean = measurer.align(source);
                std::array<uint8_t, 1024> reference{};
                if (clean.empty() || !measurer.describe(clean, reference)) {
                    for (size_t k = 0; k <= u.jobs.size(); ++k) failed[u.first + k] = 1;
                    continue;
                }
                for (size_t k = 0; k <= u.jobs.size(); ++k) {
                    const Job job = k == 0 ? Job{quality::kClean, 0.0, 0} : u.jobs[k - 1];
                    Record& r = out.records[u.first + k];
                    r.kind = uint8_t(job.kind);
                    r.face = uint16_t(u.face);
                    r.variant = u.variant;
                    r.sample = job.sample;
                    r.strength = float(job.t);
                    const uint32_t seed = quality::mixSeed({u.seed, job.sample, uint32_t(job.kind)});
                    const cv::Mat aligned =
                        k == 0 ? clean : measurer.align(quality::degrade(source, job.kind, job.t, seed));
                    std::array<uint8_t, 1024> bytes{};
                    double distance = 0, similarity = 0;
                    if (aligned.empty() || !measurer.describe(aligned, bytes) ||
                        !measurer.match(reference, bytes, distance, similarity) || !quality::qualityCrop(aligned, r.crop)) {
                        failed[u.first + k] = 1;
                        continue;
                    }
                    r.distance = float(distance);
                    r.similarity = float(similarity);
                    r.target = float(quality::targetOf(distance));
                    if (out.keepAligned) out.examples[u.first + k] = aligned;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    std::vector<Record> kept;
    std::vector<cv::Mat> keptAligned;
    for (size_t i = 0; i < total; ++i)
        if (!failed[i]) {
            kept.push_back(out.records[i]);
            if (out.keepAligned) keptAligned.push_back(out.examples[i]);
        }
    std::printf("%s: %zu records (%zu could not be aligned or described)\n", name, kept.size(), total - kept.size());
    out.records = std::move(kept);
    out.examples = std::move(keptAligned);
    std::map<int, std::vector<double>> targets;
    std::map<int, int> unmatched;
    for (const Record& r : out.records) {
        targets[r.kind].push_back(r.target);
        unmatched[r.kind] += r.similarity < 0.5f ? 1 : 0;
    }
    for (const auto& [kind, v] : targets) {
        const std::vector<double> p = percentiles(v, {0.1, 0.5, 0.9});
        std::printf("  %-15s %5zu  target p10 %.3f median %.3f p90 %.3f  similarity < 0.5: %d\n",
                    quality::kindName(kind), v.size(), p[0], p[1], p[2], unmatched[kind]);
    }
}

// The held-out group's records: every kind at stratified strengths, and
// the blur, JPEG and noise ladders.
void probeUnits(size_t f, int variants, uint32_t seed, uint32_t tag, std::vector<Unit>& held,
                std::vector<Unit>& ladders) {
    for (int v = 0; v < variants; ++v) {
        const uint32_t unitSeed = quality::mixSeed({seed, tag, uint32_t(f), uint32_t(v)});
        Unit u{f, uint16_t(v), unitSeed, {}, 0};
        std::mt19937 rng(quality::mixSeed({unitSeed, 3u}));
        uint16_t n = 1;
        for (int k = quality::kGaussianBlur; k < quality::kKindCount; ++k)
            for (int j = 0; j < kHeldStrengths; ++j)
                u.jobs.push_back({k, (j + std::uniform_real_distribution<double>(0, 1)(rng)) / kHeldStrengths, n++});
        held.push_back(u);
        Unit l{f, uint16_t(v), unitSeed, {}, 0};
        n = 1;
        for (double sigma : {1.5, 3.0, 6.0})
            l.jobs.push_back({quality::kGaussianBlur, quality::strengthOf(quality::kGaussianBlur, sigma), n++});
        for (double q : {90.0, 30.0, 10.0, 5.0}) l.jobs.push_back({quality::kJpeg, quality::strengthOf(quality::kJpeg, q), n++});
        for (double sigma : {10.0, 25.0, 50.0})
            l.jobs.push_back({quality::kNoise, quality::strengthOf(quality::kNoise, sigma), n++});
        ladders.push_back(l);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s DATA_DIR LABELLED.json[,MORE.json...] HOLDOUT_GROUP SEED OUT_DIR [PHOTO_VARIANTS "
                             "DRAWN_VARIANTS SAMPLES PROBE_VARIANTS FOLDS]\n", argv[0]);
        return 2;
    }
    const std::string dataDir = argv[1], holdout = argv[3], outDir = argv[5];
    const uint32_t seed = uint32_t(std::strtoul(argv[4], nullptr, 10));
    // The held-out faces are photographs: those of the training faces count
    // most.
    const int photoVariants = argc > 6 ? std::atoi(argv[6]) : 40;
    const int drawnVariants = argc > 7 ? std::atoi(argv[7]) : 8;
    const int samples = argc > 8 ? std::atoi(argv[8]) : 45;
    const int probeVariants = argc > 9 ? std::atoi(argv[9]) : 0;
    const int folds = argc > 10 ? std::atoi(argv[10]) : 0;
    // The descriptor networks run on this tool's own threads.
    cv::setNumThreads(1);

    std::vector<train::Face> faces;
    std::vector<cv::Mat> images;
    {
        train::ImageCache cache;
        for (const std::string& list : train::splitList(argv[2]))
            for (const train::Face& f : train::loadFaces(list)) {
                if (f.points.size() != size_t(train::kTeacherPoints)) continue;
                faces.push_back(f);
                // Shares the cached pixels, which it keeps after the cache.
                images.push_back(cache.colour(f));
            }
    }
    Measurers measurers;
    for (int t = 0; t < kThreads; ++t) {
        measurers.push_back(std::make_unique<quality::Measurer>(dataDir));
        if (!measurers.back()->ok()) {
            std::fprintf(stderr, "cannot create the CNN descriptor pipeline from %s\n", dataDir.c_str());
            return 1;
        }
    }

    // Every kind but the held-out motion blur, in turn.
    std::vector<int> trained;
    for (int k = quality::kGaussianBlur; k < quality::kKindCount; ++k)
        if (k != quality::kMotionBlur) trained.push_back(k);

    std::vector<Unit> train, held, ladders, probe, probeLadders;
    for (size_t f = 0; f < faces.size(); ++f) {
        if (faces[f].group == holdout) {
            probeUnits(f, kHeldVariants, seed, 2u, held, ladders);
        } else {
            const int variants = faces[f].kind == "drawn" ? drawnVariants : photoVariants;
            for (int v = 0; v < variants; ++v) {
                const uint32_t unitSeed = quality::mixSeed({seed, 1u, uint32_t(f), uint32_t(v)});
                Unit u{f, uint16_t(v), unitSeed, {}, 0};
                std::mt19937 rng(quality::mixSeed({unitSeed, 3u}));
                for (int s = 0; s < samples; ++s) {
                    const double t = std::uniform_real_distribution<double>(0, 1)(rng);
                    u.jobs.push_back({trained[size_t(s) % trained.size()], s % 2 ? t * t : t, uint16_t(s + 1)});
                }
                train.push_back(u);
            }
            // Probe variants are numbered past the training ones: other
            // draws of the same changes.
            if (faces[f].kind != "drawn" && probeVariants > 0) {
                const size_t first = probe.size();
                probeUnits(f, probeVariants, seed, 5u, probe, probeLadders);
                for (size_t i = first; i < probe.size(); ++i) {
                    probe[i].variant = uint16_t(probe[i].variant + photoVariants);
                    probeLadders[i].variant = probe[i].variant;
                }
            }
        }
    }

    // Identity folds: whole photographs (the same person may be in several
    // faces of one), largest first, each to the fold with the fewest faces.
    if (folds > 0) {
        std::map<std::string, std::vector<size_t>> groups;
        for (size_t f = 0; f < faces.size(); ++f)
            if (faces[f].group != holdout && faces[f].kind != "drawn") groups[faces[f].group].push_back(f);
        std::vector<std::pair<std::string, std::vector<size_t>>> bySize(groups.begin(), groups.end());
        std::stable_sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
        std::vector<int> foldOf(faces.size(), -1), count(size_t(folds), 0);
        for (const auto& [name, members] : bySize) {
            const size_t k = size_t(std::min_element(count.begin(), count.end()) - count.begin());
            for (size_t f : members) foldOf[f] = int(k);
            count[k] += int(members.size());
        }
        FILE* out = std::fopen((outDir + "/folds.txt").c_str(), "w");
        if (!out) return 1;
        for (size_t f = 0; f < faces.size(); ++f)
            if (faces[f].group != holdout) std::fprintf(out, "%zu %d %s\n", f, foldOf[f], faces[f].group.c_str());
        std::fclose(out);
    }

    Output trainOut, heldOut, ladderOut;
    run(measurers, faces, images, train, trainOut, "train");
    quality::writeRecords(outDir + "/train.bin", trainOut.records);
    run(measurers, faces, images, held, heldOut, "held out");
    quality::writeRecords(outDir + "/heldout.bin", heldOut.records);
    run(measurers, faces, images, ladders, ladderOut, "ladders");
    quality::writeRecords(outDir + "/ladders.bin", ladderOut.records);
    if (!probe.empty()) {
        Output probeOut, probeLadderOut;
        run(measurers, faces, images, probe, probeOut, "probe (training faces)");
        quality::writeRecords(outDir + "/probe.bin", probeOut.records);
        run(measurers, faces, images, probeLadders, probeLadderOut, "probe ladders (training faces)");
        quality::writeRecords(outDir + "/probe-ladders.bin", probeLadderOut.records);
    }

    // One held-out face under every kind at strengths 0.25, 0.5, 0.75, 1.
    size_t shown = faces.size();
    for (size_t f = 0; f < faces.size() && shown == faces.size(); ++f)
        if (faces[f].group == holdout) shown = f;
    if (shown < faces.size()) {
        Unit u{shown, 0, quality::mixSeed({seed, 4u}), {}, 0};
        uint16_t n = 1;
        for (int k = quality::kGaussianBlur; k < quality::kKindCount; ++k)
            for (double t : {0.25, 0.5, 0.75, 1.0}) u.jobs.push_back({k, t, n++});
        std::vector<Unit> one{u};
        Output sheet;
        sheet.keepAligned = true;
        run(measurers, faces, images, one, sheet, "examples");
        cv::Mat page(250 * 10, 250 * 5, CV_8UC3, cv::Scalar::all(0));
        for (size_t i = 0; i < sheet.records.size(); ++i) {
            const Record& r = sheet.records[i];
            const int row = r.kind == quality::kClean ? 0 : r.kind - 1, col = r.kind == quality::kClean ? 0 : 1 + (r.sample - 1) % 4;
            cv::Mat cell = sheet.examples[i].clone();
            cv::rectangle(cell,
                          cv::Rect(lumk::QualityEstimator::kInputX, lumk::QualityEstimator::kInputY,
                                   quality::kCropSize, quality::kCropSize),
                          cv::Scalar(255, 255, 0));
            char text[64];
            std::snprintf(text, sizeof text, "%s %.2f q %.2f", quality::kindName(r.kind), double(r.strength),
                          double(r.target));
            cv::putText(cell, text, cv::Point(4, 16), cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255), 1);
            cell.copyTo(page(cv::Rect(col * 250, row * 250, 250, 250)));
        }
        cv::Mat bgr;
        cv::cvtColor(page, bgr, cv::COLOR_RGB2BGR);
        cv::imwrite(outDir + "/examples.png", bgr);
    }

    std::printf("target: 1 - d / %.3f, clipped to [0, 1]\n", quality::kImpostorDistance);
    return 0;
}
