#pragma once

// Writes face-features model files ("keypoints2.pdat") from a model held in
// the SDK's own tables: the plain little-endian layout the SDK's reader
// parses, enciphered with the reader's keystream. float32 cells are stored
// as float64, which the reader narrows back without loss, so a written
// model reads back cell for cell.

#include <cstdint>
#include <string>
#include <vector>

#include "landmarks/FaceFeaturesModel.h"

namespace train {

std::vector<uint8_t> plainFaceFeaturesModel(const lumk::FaceFeaturesModel& model);

// Plain layout, enciphered, to path; false when the file cannot be written.
bool writeFaceFeaturesModelFile(const std::string& path, const lumk::FaceFeaturesModel& model);

}  // namespace train
