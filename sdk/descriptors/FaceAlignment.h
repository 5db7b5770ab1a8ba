#pragma once

// Similarity alignment of a face onto a 250x250 frame by its landmarks, for
// the CNN warper and the HOG recognition pipeline.

#include <opencv2/core.hpp>

#include "lumk/IFeatureSet.h"
#include "lumk/Types.h"

namespace lumk {
namespace alignment {

constexpr int kAlignedSize = 250;

// Template positions in the 250x250 frame, by feature point number.
using TemplateTable = float[IFeatureSet::kFeatureCount][2];
extern const TemplateTable kCNNTemplate;
extern const TemplateTable kCNNFLTemplate;
extern const TemplateTable kHOGTemplate;
extern const TemplateTable kHOGFLTemplate;

// The nine points, and the seven the FL detector really finds.
extern const int kFullIndices[9];
extern const int kFLIndices[7];

// The FL detector writes the face centre into both nostrils.
bool isFLFeatureSet(const IFeatureSet* features);

// In-plane angle of the face in degrees, from all nine points; 0 when the
// points give no angle (all equal).
float estimateRollFromFeatures(const IFeatureSet* features);

// Aligns the face into output, which becomes 250x250 of the source's type;
// the source is not changed. False, with output untouched, when the chosen
// points give no usable transform (no spread, an empty or oversized work
// image).
bool alignFace(const cv::Mat& source, cv::Mat& output, const Detection& detection, const IFeatureSet* features,
               int count, const int* indices, const TemplateTable& table);

// The FL list and table of the family for FL sets, all nine points otherwise.
bool alignFaceForCNN(const cv::Mat& source, cv::Mat& output, const Detection& detection, const IFeatureSet* features);
bool alignFaceForHOG(const cv::Mat& source, cv::Mat& output, const Detection& detection, const IFeatureSet* features);

}  // namespace alignment
}  // namespace lumk
