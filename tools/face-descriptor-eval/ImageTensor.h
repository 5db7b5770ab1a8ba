#pragma once

// The networks' input for one image, shared by align-faces and
// descriptor-eval.

#include "cnn/PackedData.h"

namespace eval {

// A rows x cols x 3 tensor of one image whose values are value(row, col, channel).
template <class Value>
cnn::PackedData imageTensor(int rows, int cols, Value value) {
    cnn::PackedData tensor;
    cnn::PackedDataDimensions d;
    d.rows = rows;
    d.cols = cols;
    d.channels = 3;
    d.images = 1;
    tensor.initWithGeom(false, d, false, 0.f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int k = 0; k < 3; ++k) tensor.at(r, c, k, 0) = value(r, c, k);
    return tensor;
}

}  // namespace eval
