#pragma once

#include <cstdint>
#include <memory>

namespace lumk {

// Grey-level adjustment of the detection thread's frames: every pixel goes
// through a level table built from a low and a high level. The levels used
// are 0 and 255, for which the table is the identity.
class QualityTuner {
public:
    struct Levels {
        uint8_t low;
        uint8_t high;
    };

    QualityTuner();
    virtual ~QualityTuner();
    QualityTuner(const QualityTuner&) = delete;
    QualityTuner& operator=(const QualityTuner&) = delete;

    // width x height one-byte pixels, rows contiguous; source and
    // destination may be the same buffer.
    void tune(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height);
    // Maps count pixels through the table of levels. Equal levels make a
    // threshold: below low 0, above it 255, the level itself 0.
    void applyLevels(const uint8_t* source, uint8_t* destination, int32_t count, Levels levels);

    int32_t getSize() const { return m_size; }
    const uint8_t* getTable() const { return m_table.get(); }

private:
    int32_t m_size = 0;
    std::unique_ptr<uint8_t[]> m_table;
};

}  // namespace lumk
