#pragma once

// Eight facial landmarks inside a face box: the box is normalised into a
// small frame, every candidate position of every landmark is described by
// LBP codes over a pyramid of its window and scored, and a dynamic
// programme over a fixed tree picks the best joint placement.
//
// Nodes: 0 face centre (root), 1 inner corner of the image-left eye,
// 2 inner corner of the image-right eye, 3 left mouth corner, 4 right mouth
// corner, 5 outer corner of the image-left eye, 6 outer corner of the
// image-right eye, 7 nose tip. Edges: 0-1, 0-2, 0-3, 0-4, 0-7, 1-5, 2-6.
//
// The module reports through return codes; its few messages go to the log,
// tagged with the function's name.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace lumk {

constexpr int kLandmarkNodeCount = 8;
constexpr int kLandmarkWindowEntryWidth = 4;
constexpr int kLandmarkRootChildren = 5;
constexpr double kLandmarkLowestScore = -3.4028234663852886e38;

enum LandmarkStatus : int {
    kLandmarkOk = 0,
    kLandmarkFrameFailed = 1,    // the normalised frame could not be built
    kLandmarkScoringFailed = 2,  // features, scores or the programme failed
    kLandmarkBoxOutOfRange = 3,  // the face box's frame does not fit 32-bit image coordinates,
                                 // or is far larger than the image (see FaceWorkArea.h)
};

struct LandmarkNode {
    int32_t windowRows = 0;
    int32_t windowCols = 0;
    uint8_t depth = 0;
    // Per candidate: plane (1), left column and top row (1-based), mirror flag.
    std::vector<int32_t> windows;
    int32_t entryWidth = 0;
    int32_t candidates = 0;
};

// One parent candidate's deformation features: cols groups of rows values,
// group j for child candidate j.
struct DeformationEntry {
    std::vector<int32_t> values;
    int32_t rows = 0;
    int32_t cols = 0;
};

// Work arrays of one detection, kept between calls.
struct LandmarkScratch {
    std::vector<int32_t> features[kLandmarkNodeCount];
    int32_t featureCount[kLandmarkNodeCount] = {};
    std::vector<double> unary[kLandmarkNodeCount];
    std::vector<uint32_t> window;
    std::vector<double> leafScore[2];
    std::vector<int32_t> leafChoice[2];
    cv::Mat crop;
    cv::Mat resized;
};

struct LandmarkModel {
    std::vector<double> weights;
    int32_t weightCount = 0;
    int32_t weightUnused = 0;
    std::vector<LandmarkNode> nodes;
    int32_t frameRows = 0;
    int32_t frameCols = 0;
    // Four columns of M values: unary start, unary end, deformation start,
    // deformation end; 1-based inclusive indices into weights.
    std::vector<int32_t> weightMap;
    uint8_t nodeCount = 0;
    // Per node: xmin, ymin, xmax, ymax in frame coordinates.
    std::vector<int32_t> searchRects;
    int32_t baseWidth = 0;
    int32_t baseHeight = 0;
    int32_t marginX = 0;
    int32_t marginY = 0;
    // 0: root to 1, 2, 3, 4, 7 (entry k * rows + i); 1: node 1 to 5; 2: node 2 to 6.
    std::vector<DeformationEntry> tables[3];
    int32_t tableRows[3] = {};
    int32_t tableCols[3] = {};

    // Rewritten by every detection. The frame is stored column by column:
    // pixel (x, y) is byte x * baseHeight + y.
    std::vector<uint8_t> frame;
    double frameBox[4] = {};  // left, top, right, bottom in image coordinates
    float scale[2] = {};
    LandmarkScratch scratch;

    int32_t unaryStart(int node) const { return weightMap[size_t(node)]; }
    int32_t unaryEnd(int node) const { return weightMap[size_t(nodeCount) + size_t(node)]; }
    int32_t deformationStart(int node) const { return weightMap[2 * size_t(nodeCount) + size_t(node)]; }
    int32_t deformationEnd(int node) const { return weightMap[3 * size_t(nodeCount) + size_t(node)]; }
};

// Reads and checks a model file; null when it cannot be opened or read or
// breaks an invariant the engine relies on.
LandmarkModel* landmarkLoadModel(const char* path);
void landmarkFreeModel(LandmarkModel* model);

// gray: 8-bit one-channel image. box: left, top, right, bottom, inclusive.
// landmarks: 2 x 8 doubles, x and y of node 0, node 1, ... in image
// coordinates. margins (x, y in percent), when given, replace the model's
// for this and every later call. Returns a LandmarkStatus.
int landmarkDetect(const cv::Mat& gray, const int32_t box[4], LandmarkModel* model, double* landmarks, double* score,
                   const int32_t* margins = nullptr);

// Stages, exposed for tests.
int landmarkNormalizedFrame(const cv::Mat& gray, const int32_t box[4], LandmarkModel* model);
// Copies the inclusive rectangle out of gray; parts outside the image take
// the nearest border pixel. False for an empty or non-8-bit source or a
// rectangle without area.
bool landmarkCrop(const cv::Mat& gray, int32_t left, int32_t top, int32_t right, int32_t bottom, cv::Mat& crop);
// Fills landmarks (frame coordinates) and score from model->frame.
int landmarkDetectBase(LandmarkModel* model, double* landmarks, double* score);
// Candidate features of one node into model->scratch: K x E indices.
int landmarkNodeFeatures(LandmarkModel* model, int node);
// 256 x E, E being the number of LBP positions over the window's pyramid.
int64_t lbpFeatureDimension(int32_t rows, int32_t cols, int32_t depth);
// window: rows x cols values, column by column; overwritten by the
// pyramid levels. Writes E indices 256 x p + code.
void lbpPyramidFeatures(uint32_t* window, int32_t rows, int32_t cols, int32_t count, int32_t* out);

struct LandmarkChoice {
    double value;
    int32_t index;  // -1 when no value beat the lowest score
};
LandmarkChoice landmarkBestChild(const double* childScores, const double* weights, int32_t weightCount,
                                 const DeformationEntry& entry);
// Positions (frame coordinates, 2 x 8) and the best total from the unary
// scores in model->scratch.
int landmarkArgmax(LandmarkModel* model, double* landmarks, double* score);

}  // namespace lumk
