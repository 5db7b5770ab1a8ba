/*
 * Serialises a model into one string in memory, text counts first and raw binary after, then
 * writes it to disk in a single call. The binary part carries no markers, so its order and the
 * counts must agree with what the reader expects.
 */
#include "LandmarkModelFile.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace train {
namespace {

template <class T>
void put(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

bool isSpace(uint8_t b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

bool writeModelFile(const std::string& path, ModelFile& m) {
    // Changes the caller's model too. The first byte is the lowest of the mantissa on a
    // little-endian host, so each step moves it by one: 0x20 needs one step, while a run such as
    // 0x09 to 0x0D can take up to five.
    while (!m.weights.empty() && isSpace(*reinterpret_cast<const uint8_t*>(&m.weights[0])))
        m.weights[0] = std::nextafter(m.weights[0], 1.0);
    std::string text;
    char line[64];
    text += char(8);
    text += '\n';
    const auto pair = [&](long a, long b) {
        std::snprintf(line, sizeof(line), "%ld %ld\n", a, b);
        text += line;
    };
    pair(m.baseWidth, m.baseHeight);
    pair(m.marginX, m.marginY);
    pair(long(m.weights.size()), 0);
    pair(m.baseHeight, m.baseWidth);
    for (const ModelNode& n : m.nodes) pair(4, n.candidates());
    pair(m.nodes[0].candidates(), 5);
    pair(m.nodes[1].candidates(), 1);
    pair(m.nodes[2].candidates(), 1);

    std::string out = text;
    for (double w : m.weights) put(out, w);
    // Stored by column: the first value of all nodes, then the second, and so on.
    for (int column = 0; column < 4; ++column)
        for (const ModelNode& n : m.nodes) put(out, n.weightRanges[size_t(column)]);
    for (const ModelNode& n : m.nodes) {
        put(out, n.windowRows);
        put(out, n.windowCols);
        put(out, n.depth);
        for (const auto& w : n.windows)
            for (int32_t v : w) put(out, v);
    }
    for (const ModelNode& n : m.nodes)
        for (int32_t v : n.searchRect) put(out, v);
    // Expects one entry per parent candidate in deformation[child], to match the counts in the
    // text part.
    const auto entries = [&](int child) {
        const int32_t cols = m.nodes[size_t(child)].candidates();
        for (const std::vector<int32_t>& e : m.deformation[size_t(child)]) {
            put(out, m.deformationLength);
            put(out, cols);
            for (int32_t v : e) put(out, v);
        }
    };
    for (int child : {1, 2, 3, 4, 7}) entries(child);  // table 0: column by column
    entries(5);
    entries(6);

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first so that the file is closed even after a short write, and a failed final
    // flush also counts as failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace train
