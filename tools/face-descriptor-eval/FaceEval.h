#pragma once

// The faces that align-faces writes and the figures both descriptors are
// measured by: genuine and impostor pairs, equal-error rate, rank-1
// identification and the Platt fit of a matcher's similarity. Shared by
// descriptor-eval (CNN) and the HOG descriptor's training tool, so that the
// two descriptors are compared on the same faces, pairs and figures.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace eval {

// The CNN matcher's L2 distance of two descriptors' bytes, sqrt(sum of
// squared byte differences / 65536), summed in double so that no sum loses
// a bit.
inline double byteL2Distance(const std::array<uint8_t, 1024>& a, const std::array<uint8_t, 1024>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    return std::sqrt(s / 65536.0);
}

// One line of faces.tsv: the aligned face's file, its identity (after
// identities.txt), group (photograph or video) and variant, and, where
// align-faces wrote them, the region of the image that was aligned and the
// face box in it.
struct FaceEntry {
    std::string file, identity, group, variant;
    std::string region;               // file of the region image, empty when not written
    std::array<int, 4> box{};         // x, y, width, height in the region
};

// FOLDER/faces.tsv with FOLDER/identities.txt, written by the caller after
// looking at the faces: "exclude ID" drops a false detection, "same ID
// OTHER" says that two identities (two shots of a video) are one person.
inline std::vector<FaceEntry> loadFaceList(const std::filesystem::path& folder) {
    std::map<std::string, std::string> same;
    std::vector<std::string> excluded;
    std::ifstream names(folder / "identities.txt");
    for (std::string word, id, other; names >> word >> id;) {
        if (word == "exclude") excluded.push_back(id);
        else if (word == "same" && names >> other) same[id] = other;
    }
    std::vector<FaceEntry> faces;
    std::ifstream list(folder / "faces.tsv");
    for (std::string line; std::getline(list, line);) {
        std::stringstream fields(line);
        FaceEntry f;
        std::getline(fields, f.file, '\t');
        std::getline(fields, f.identity, '\t');
        std::getline(fields, f.group, '\t');
        std::getline(fields, f.variant, '\t');
        if (std::find(excluded.begin(), excluded.end(), f.identity) != excluded.end()) continue;
        // Nine points, then the box, when the line has them.
        std::string field;
        for (int k = 0; k < 9; ++k) std::getline(fields, field, '\t');
        if (std::getline(fields, field, '\t')) {
            std::stringstream box(field);
            if (box >> f.box[0] >> f.box[1] >> f.box[2] >> f.box[3])
                f.region = f.identity + "_" + f.variant + "_region.png";
        }
        if (same.count(f.identity)) f.identity = same[f.identity];
        faces.push_back(std::move(f));
    }
    return faces;
}

struct Pair {
    size_t a, b;
    bool same;
};

// Every pair of faces of the set; Face has a member `identity`.
template <class Face>
std::vector<Pair> pairsOf(const std::vector<Face>& faces, const std::vector<size_t>& set) {
    std::vector<Pair> pairs;
    for (size_t i = 0; i < set.size(); ++i)
        for (size_t j = i + 1; j < set.size(); ++j)
            pairs.push_back({set[i], set[j], faces[set[i]].identity == faces[set[j]].identity});
    return pairs;
}

// Equal-error rate over a threshold on the distance, and the threshold.
inline std::pair<double, double> eer(const std::vector<Pair>& pairs, const std::vector<double>& distance) {
    std::vector<std::pair<double, bool>> scored;
    size_t genuine = 0, impostor = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        scored.emplace_back(distance[i], pairs[i].same);
        (pairs[i].same ? genuine : impostor)++;
    }
    std::sort(scored.begin(), scored.end());
    // Accept below the threshold: false rejects are genuine pairs above it,
    // false accepts impostor pairs below it.
    size_t acceptedImpostors = 0, acceptedGenuine = 0;
    double best = 1.0, threshold = 0;
    for (size_t i = 0; i <= scored.size(); ++i) {
        const double frr = 1.0 - double(acceptedGenuine) / double(std::max<size_t>(genuine, 1));
        const double far = double(acceptedImpostors) / double(std::max<size_t>(impostor, 1));
        const double e = std::max(frr, far);
        if (e < best) {
            best = e;
            threshold = i < scored.size() ? scored[i].first : scored.back().first;
        }
        if (i < scored.size()) (scored[i].second ? acceptedGenuine : acceptedImpostors)++;
    }
    return {best, threshold};
}

// Share of faces with a genuine partner whose nearest other face is one,
// nearest by `distance` between two faces' indices.
template <class Face>
std::pair<int, int> rank1(const std::vector<Face>& faces, const std::vector<size_t>& set,
                          const std::function<double(size_t, size_t)>& distance) {
    int probes = 0, hits = 0;
    for (size_t i : set) {
        bool hasPartner = false;
        double best = 1e30;
        size_t nearest = i;
        for (size_t j : set) {
            if (j == i) continue;
            hasPartner |= faces[j].identity == faces[i].identity;
            const double dist = distance(i, j);
            if (dist < best) best = dist, nearest = j;
        }
        if (!hasPartner) continue;
        ++probes;
        hits += faces[nearest].identity == faces[i].identity ? 1 : 0;
    }
    return {hits, probes};
}

// Logistic regression P(same) = 1 / (1 + exp(A d + B)) by Newton's method
// (iteratively reweighted least squares), the two classes weighted to equal
// totals so that the similarity reads as the probability of the same
// identity at even odds.
inline std::pair<double, double> plattFit(const std::vector<Pair>& pairs, const std::vector<double>& distance) {
    double genuine = 0, impostor = 0;
    for (const Pair& p : pairs) (p.same ? genuine : impostor) += 1;
    double a = 0, b = 0;
    for (int iteration = 0; iteration < 100; ++iteration) {
        double g0 = 0, g1 = 0, h00 = 0, h01 = 0, h11 = 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            const double w = pairs[i].same ? 0.5 / genuine : 0.5 / impostor;
            const double y = pairs[i].same ? 1.0 : 0.0;
            const double d = distance[i];
            const double p = 1.0 / (1.0 + std::exp(a * d + b));  // P(same)
            // Negative log-likelihood gradient with respect to (a, b).
            g0 += w * (y - p) * d;
            g1 += w * (y - p);
            const double v = w * p * (1 - p);
            h00 += v * d * d;
            h01 += v * d;
            h11 += v;
        }
        const double det = h00 * h11 - h01 * h01;
        if (std::fabs(det) < 1e-300) break;
        const double da = (h11 * g0 - h01 * g1) / det, db = (h00 * g1 - h01 * g0) / det;
        a -= da;
        b -= db;
        if (std::fabs(da) < 1e-12 && std::fabs(db) < 1e-12) break;
    }
    return {a, b};
}

inline double logLoss(const std::vector<Pair>& pairs, const std::vector<double>& distance, double a, double b) {
    double genuine = 0, impostor = 0, loss = 0;
    for (const Pair& p : pairs) (p.same ? genuine : impostor) += 1;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const double p = 1.0 / (1.0 + std::exp(a * distance[i] + b));
        loss -= (pairs[i].same ? 0.5 / genuine * std::log(std::max(p, 1e-300))
                               : 0.5 / impostor * std::log(std::max(1 - p, 1e-300)));
    }
    return loss;
}

struct Sets {
    std::vector<size_t> fit, held;
};

// The held-out group apart from all the others.
template <class Face>
Sets split(const std::vector<Face>& faces, const std::string& holdout) {
    Sets s;
    for (size_t i = 0; i < faces.size(); ++i) (faces[i].group == holdout ? s.held : s.fit).push_back(i);
    return s;
}

}  // namespace eval
