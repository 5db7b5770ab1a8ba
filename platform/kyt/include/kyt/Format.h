#pragma once

#include <cstdint>

namespace kyt {

// Pixel format of an image: a small value type holding the code.
class Format {
public:
    enum Type : int32_t {
        Unknown = 0,
        B8G8R8X8 = 1,
        R8G8B8X8 = 2,
        B8G8R8 = 3,
        R8G8B8 = 4,
        R8 = 5,
    };

    constexpr Format() : m_type(Unknown) {}
    constexpr Format(Type type) : m_type(type) {}
    // Codes outside 0..5 are kept as they are so callers can refuse them.
    constexpr explicit Format(int32_t code) : m_type(static_cast<Type>(code)) {}

    constexpr Type getType() const { return m_type; }
    constexpr int32_t code() const { return int32_t(m_type); }
    constexpr operator Type() const { return m_type; }

    constexpr bool isValid() const { return m_type >= B8G8R8X8 && m_type <= R8; }
    // 0 for Unknown and for codes outside the table.
    constexpr int32_t getBytePerPixel() const {
        switch (m_type) {
            case B8G8R8X8:
            case R8G8B8X8: return 4;
            case B8G8R8:
            case R8G8B8: return 3;
            case R8: return 1;
            default: return 0;
        }
    }

private:
    Type m_type;
};

}  // namespace kyt
