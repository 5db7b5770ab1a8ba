#pragma once

// Fixture models loaded straight into the engine.

#include <memory>
#include <string>

#include "landmarks/LandmarkEngine.h"
#include "sdk/landmarks/LandmarkModelWriter.h"

namespace ovrin_test {

struct ModelDeleter {
    void operator()(lumk::LandmarkModel* m) const { lumk::landmarkFreeModel(m); }
};
using ModelPtr = std::unique_ptr<lumk::LandmarkModel, ModelDeleter>;

inline ModelPtr loadSpec(const ModelSpec& spec) {
    TempDir dir;
    return ModelPtr(lumk::landmarkLoadModel(writeLandmarkModel(dir, spec).c_str()));
}

// Frame positions (x, y) of the eight nodes in the single-candidate fixture
// (16 x 16 frame): centre, inner eye corners, mouth corners, outer eye
// corners, nose.
inline std::array<std::array<int32_t, 2>, 8> singlePositions() {
    return {{{8, 8}, {6, 5}, {10, 5}, {5, 12}, {11, 12}, {2, 5}, {14, 5}, {8, 10}}};
}

// One candidate per node; the engine score is exactly `score` (the edge to
// node 3 carries it as a deformation feature with weight 1).
inline ModelSpec scoredSingleCandidateSpec(int32_t score) {
    ModelSpec s = makeFixture(singleCandidateOptions(singlePositions()));
    edgeEntry(s, 3, 0).values[0] = score;
    deformationWeight(s, 3, 0) = 1.0;
    return s;
}

}  // namespace ovrin_test
