#pragma once

#include <cstdint>

#include "kyt/Image.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Types.h"

namespace lumk {

// Base of every estimator: each answers one question about a face image.
// Cast what createEstimator returns to the interface of the type asked for.
class LUMK_INTERFACE IEstimator : public IObject {
protected:
    ~IEstimator() = default;
};

// Head yaw, pitch and roll in degrees of a face rectangle. A null output
// pointer leaves that angle out. Threads may share one estimator.
class LUMK_INTERFACE IRotationEstimator : public IEstimator {
public:
    static constexpr uint32_t kTypeId = TypeId::RotationEstimator;

    virtual Result estimate(const kyt::Image& image, const Rect& rect, float* yaw, float* pitch, float* roll) = 0;

protected:
    ~IRotationEstimator() = default;
};

// How blurred a rectangle of an image is, from its pixel differences
// against those of a box-filtered copy, along rows and along columns. A
// region without any difference gives not a number.
class LUMK_INTERFACE IBlurEstimator : public IEstimator {
public:
    static constexpr uint32_t kTypeId = TypeId::BlurEstimator;

    virtual Result estimate(const kyt::Image& image, const Rect& rect, float& blur) = 0;

protected:
    ~IBlurEstimator() = default;
};

// The four attribute values of an aligned face, as its network gives them.
// With the shipped network (data/model_complex_attributes, made from the
// face-api age-gender and expression networks, which it gives the square of
// side 172 at x 39, y 63 of the aligned face, the package's own framing;
// docs/model-files.md says how closely it follows the package):
//   values[0] estimated age in years (unbounded, about 15 to 60 on faces),
//   values[1] probability that the face is male (0 to 1),
//   values[2] probability of a happy expression (0 to 1),
//   values[3] probability of a neutral expression (0 to 1).
struct ComplexAttributes {
    float values[4] = {0.f, 0.f, 0.f, 0.f};
};

// Four network attributes of an aligned face: the 250x250 Format::R8G8B8
// image that the CNN warper makes. Any other image is refused.
class LUMK_INTERFACE IComplexEstimator : public IEstimator {
public:
    static constexpr uint32_t kTypeId = TypeId::ComplexEstimator;

    virtual Result estimate(const kyt::Image& face, ComplexAttributes& attributes) = 0;

protected:
    ~IComplexEstimator() = default;
};

// Whether a whole image is gray (black-and-white) or coloured; the
// rectangle is not used.
class LUMK_INTERFACE IBlackWhiteEstimator : public IEstimator {
public:
    static constexpr uint32_t kTypeId = TypeId::BlackWhiteEstimator;

    virtual Result estimate(const kyt::Image& image, const Rect& rect, bool& gray) = 0;

protected:
    ~IBlackWhiteEstimator() = default;
};

// Image quality of an aligned face (250x250 Format::R8G8B8) from a network:
// how well the face can still be recognised. With the shipped network
// (data/model_image_quality, trained here; docs/model-files.md) the value
// lies in [0, 1] and estimates
//   clamp(1 - d / 0.45, 0, 1),
// d being the CNN matcher's L2 distance (model 40) between this image's CNN
// descriptor and that of a clean image of the same face, and 0.45 the mean
// distance between two people. About 1: as recognisable as a good image;
// 0.2: the matcher's similarity to the good image falls to 0.5; 0: no
// nearer to it than a stranger. It learnt blur, noise, JPEG artefacts, low
// resolution, under- and over-exposure, low contrast, occlusion of the eyes
// or mouth and misaligned landmarks; it sees only the gray 96x96 region at
// (78, 95) around the eyes, nose and mouth.
class LUMK_INTERFACE IQualityEstimator : public IEstimator {
public:
    static constexpr uint32_t kTypeId = TypeId::QualityEstimator;

    virtual Result estimate(const kyt::Image& face, float* quality) = 0;

protected:
    ~IQualityEstimator() = default;
};

}  // namespace lumk
