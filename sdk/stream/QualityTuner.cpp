/*
 * Maps grey pixels through a 256-entry table. tune checks the input and computes the pixel count;
 * applyLevels rebuilds the member table on each call, so concurrent calls on one object would
 * disturb each other.
 */
#include "stream/QualityTuner.h"

#include <cstring>

namespace lumk {

QualityTuner::QualityTuner() : m_table(new uint8_t[256]) { std::memset(m_table.get(), 0, 256); }

QualityTuner::~QualityTuner() = default;

void QualityTuner::tune(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height) {
    if (!source || !destination || width <= 0 || height <= 0) {
        m_size = 0;
        return;
    }
    // 50000 x 50000 is 2500000000, too large for int32_t, hence the 64-bit product and the cap.
    const int64_t size = int64_t(width) * height;
    m_size = size > INT32_MAX ? INT32_MAX : int32_t(size);
    applyLevels(source, destination, m_size, Levels{0, 255});
}

void QualityTuner::applyLevels(const uint8_t* source, uint8_t* destination, int32_t count, Levels levels) {
    uint8_t* table = m_table.get();
    const int low = levels.low;
    const int high = levels.high;
    // With equal levels the scale would be a division by zero.
    const float scale = high != low ? 255.f / float(high - low) : 0.f;
    for (int v = 0; v < 256; ++v) {
        if (v < low) {
            table[v] = 0;
        } else if (v > high) {
            table[v] = 255;
        } else {
            // Levels 50 and 200 give a scale of 1.7, so 100 becomes 85. Since v lies between the
            // levels, the result fits a byte.
            const float scaled = float(v - low) * scale;
            table[v] = uint8_t(int(double(scaled) + 0.5));
        }
    }
    if (!source || !destination) return;
    for (int32_t i = 0; i < count; ++i) destination[i] = table[source[i]];
}

}  // namespace lumk
