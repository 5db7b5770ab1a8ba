/*
 * Builds the inputs the descriptor tests feed to the code under test: settings files as XML text
 * and descriptors with known contents. The text helpers nest by plain concatenation: params go
 * into a section, sections into settingsXml, and each piece ends its own line so that pieces can
 * be joined directly. The descriptor helpers take a factory, check the size of the given values,
 * then copy them into the new descriptor. The random helpers draw from the caller's generator, so
 * a fixed seed and the same order of calls repeat the same data.
 */
#include "DescriptorTestSupport.h"

#include <cstdio>
#include <stdexcept>

namespace desc_test {

std::string settingsXml(const std::string& sections) {
    return "<?xml version=\"1.0\"?>\n<settings>\n" + sections + "</settings>\n";
}

// Nine significant digits are enough for any float to survive the trip through text: 0.1f is
// written as 0.100000001 and parses back to the same bits.
static std::string number(float x) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.9g", double(x));
    return buffer;
}

std::string floatParam(const char* name, float x) {
    return std::string("<param name=\"") + name + "\" type=\"Value::Float1\" x=\"" + number(x) + "\"/>\n";
}

std::string float2Param(const char* name, float x, float y) {
    return std::string("<param name=\"") + name + "\" type=\"Value::Float2\" x=\"" + number(x) + "\" y=\"" + number(y) +
           "\"/>\n";
}

std::string intParam(const char* name, int x) {
    return std::string("<param name=\"") + name + "\" type=\"Value::Int1\" x=\"" + std::to_string(x) + "\"/>\n";
}

// The text is inserted unescaped, so it must hold no quotes, ampersands or angle brackets.
std::string stringParam(const char* name, const char* text) {
    return std::string("<param name=\"") + name + "\" type=\"Value::String\" text=\"" + text + "\"/>\n";
}

std::string section(const char* name, const std::string& params) {
    return std::string("<section name=\"") + name + "\">\n" + params + "</section>\n";
}

lumk::Ref<lumk::DescriptorFactory> makeFactory() { return adopt(lumk::DescriptorFactory::create()); }

lumk::Ref<lumk::IDescriptor> makeHOG(lumk::DescriptorFactory* factory, const std::vector<float>& values,
                                     uint16_t version) {
    auto d = adopt(factory->createDescriptor(lumk::DT_HOG));
    // The copy below has no bounds of its own, so the size is checked first.
    if (!d || values.size() > 256) throw std::runtime_error("cannot make a HOG descriptor");
    std::copy(values.begin(), values.end(), hog(d.get())->values());
    hog(d.get())->setLength(uint16_t(values.size()));
    hog(d.get())->setVersion(version);
    return d;
}

lumk::Ref<lumk::IDescriptor> makeCNN(lumk::DescriptorFactory* factory, const std::vector<uint8_t>& values,
                                     uint32_t version) {
    auto d = adopt(factory->createDescriptor(lumk::DT_CNN));
    if (!d || values.size() != 1024) throw std::runtime_error("cannot make a CNN descriptor");
    std::copy(values.begin(), values.end(), cnn(d.get())->values());
    cnn(d.get())->setVersion(version);
    return d;
}

std::vector<float> randomFloats(std::mt19937& rng, size_t n, float low, float high) {
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
    std::uniform_int_distribution<int> dist(0, 255);
    std::vector<uint8_t> v(n);
    // The distribution draws int because the standard does not allow uint8_t as its type; the
    // range 0 to 255 makes the cast lossless.
    for (auto& x : v) x = uint8_t(dist(rng));
    return v;
}

}  // namespace desc_test
