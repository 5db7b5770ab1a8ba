/*
 * Builds a network description in memory and writes it as a JSON file plus a flat file of 32-bit
 * floats. A layer method looks up the recorded shape of its input, checks it, appends a JSON entry
 * and any weights, records the output shape and returns the output's full name for use as a later
 * input. The JSON holds no weight offsets, so weights must be appended in the same order as the
 * layers that own them. Inputs must already be defined, which keeps the layer list in execution
 * order. Errors surface as exceptions, and write() comes last.
 */
#include "NetWriter.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace faceapi {
namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

struct Pads {
    int64_t top = 0, bottom = 0, left = 0, right = 0;
};

// TensorFlow's padding: "same" gives ceil(in / stride) outputs and puts the
// odd cell of an odd total after the input.
int64_t padTotal(int64_t in, int64_t kernel, int64_t stride, Padding padding) {
    // For 112 cells, kernel 3 and stride 2, out is 56 and the total is 55 * 2 + 3 - 112 = 1. The
    // clamp matters when the stride exceeds the kernel: 4 cells, kernel 1 and stride 2 would give
    // -1.
    if (padding == Padding::Valid) return 0;
    const int64_t out = (in + stride - 1) / stride;
    return std::max<int64_t>((out - 1) * stride + kernel - in, 0);
}

Pads padsFor(const NetWriter::Shape& s, int64_t kernelRows, int64_t kernelCols, int64_t stride, Padding padding) {
    Pads p;
    const int64_t rows = padTotal(s.rows, kernelRows, stride, padding);
    const int64_t cols = padTotal(s.cols, kernelCols, stride, padding);
    // Integer division rounds down, so a total of 1 splits into 0 before and 1 after, and 3 into 1
    // and 2.
    p.top = rows / 2;
    p.bottom = rows - p.top;
    p.left = cols / 2;
    p.right = cols - p.left;
    return p;
}

nlohmann::ordered_json padJson(const Pads& p) {
    // Picks the shortest form: 1 on all sides gives 1, rows 1 and columns 2 give [1,2], and an
    // uneven split such as 0 before and 1 after gives [0,1,0,1] in the order top, bottom, left,
    // right.
    if (p.top == p.bottom && p.left == p.right)
        return p.top == p.left ? nlohmann::ordered_json(p.top) : nlohmann::ordered_json({p.top, p.left});
    return nlohmann::ordered_json({p.top, p.bottom, p.left, p.right});
}

int64_t extent(int64_t in, int64_t kernel, int64_t stride, int64_t before, int64_t after) {
    // Must come before the division, which truncates towards zero: 1 cell under kernel 2 and
    // stride 2 would give -1 / 2 + 1 = 1 output instead of an error.
    if (in + before + after < kernel) fail("a window is larger than its padded input");
    // With the padding of 1 from the 112-cell case this is (113 - 3) / 2 + 1 = 56, the same count
    // padTotal aimed for.
    return (in + before + after - kernel) / stride + 1;
}

}  // namespace

NetWriter::NetWriter(const std::string& input, int64_t channels, int64_t rows, int64_t cols) {
    m_input = {{"name", input}, {"channels", channels}, {"rows", rows}, {"cols", cols}};
    Shape s;
    s.channels = channels;
    s.rows = rows;
    s.cols = cols;
    // The input is registered under its bare name; prefixes apply to layer outputs.
    m_shapes[input] = s;
}

const NetWriter::Shape& NetWriter::shape(const std::string& tensor) const {
    auto it = m_shapes.find(tensor);
    if (it == m_shapes.end()) fail("tensor " + tensor + " is not defined");
    return it->second;
}

// The returned reference points into the m_layers array, and another push_back may move its
// elements, so callers fill in their fields before adding a further layer.
nlohmann::ordered_json& NetWriter::begin(const std::string& type, const std::string& in, const std::string& out) {
    // Called for its exception alone: an unknown input stops here, before an entry is appended.
    shape(in);
    m_layers.push_back({{"type", type}, {"input", in}, {"output", out}});
    return m_layers.back();
}

void NetWriter::define(const std::string& out, const Shape& shape) {
    // emplace leaves an existing entry untouched and reports false, so a repeated name cannot
    // overwrite a shape that earlier layers relied on.
    if (!m_shapes.emplace(out, shape).second) fail("tensor " + out + " is defined twice");
}

// Filter values are read by an index computed from the filter's shape, so they must fill that
// shape completely. With kw 3, inC 2 and outC 4, the weight for y 0, x 1, i 0, o 1 comes from ((0
// * 3 + 1) * 2 + 0) * 4 + 1 = 9.
std::string NetWriter::conv(const std::string& in, const std::string& name, const WeightTensor& filter,
                            const WeightTensor* bias, int64_t stride, Padding padding) {
    // The prefix goes on the new name alone; `in` is looked up as given, so it must be the full
    // name an earlier call returned.
    const std::string out = m_prefix + name;
    const Shape s = shape(in);
    // The size test comes first because the later operands index into the shape.
    if (filter.shape.size() != 4 || filter.shape[2] != s.channels || s.flat)
        fail(out + ": the filter does not fit the input");
    const int64_t kh = filter.shape[0], kw = filter.shape[1], inC = filter.shape[2], outC = filter.shape[3];
    if (bias && bias->shape != std::vector<int64_t>{outC}) fail(out + ": the bias does not fit the filter");
    const Pads p = padsFor(s, kh, kw, stride, padding);
    auto& layer = begin("conv", in, out);
    layer["filters"] = outC;
    layer["kernel"] = kh == kw ? nlohmann::ordered_json(kh) : nlohmann::ordered_json({kh, kw});
    layer["stride"] = stride;
    layer["pad"] = padJson(p);
    layer["bias"] = bias != nullptr;
    // HWIO [y][x][i][o] to ours [o][i][y][x].
    for (int64_t o = 0; o < outC; ++o)
        for (int64_t i = 0; i < inC; ++i)
            for (int64_t y = 0; y < kh; ++y)
                for (int64_t x = 0; x < kw; ++x) m_weights.push_back(filter.values[size_t(((y * kw + x) * inC + i) * outC + o)]);
    // Bias values follow the whole filter, one per output channel; the "bias" flag in the JSON is
    // what tells a reader they are there.
    if (bias) push(bias->values.data(), bias->values.size());
    Shape o = s;
    o.channels = outC;
    o.rows = extent(s.rows, kh, stride, p.top, p.bottom);
    o.cols = extent(s.cols, kw, stride, p.left, p.right);
    define(out, o);
    return out;
}

// Expressed as a "conv" whose group count equals its channel count, so a filter sees one channel
// and the output keeps the channel count. A last dimension other than 1 is refused. With kw 3 and
// c 2, the weight for ch 1, y 1, x 0 comes from (1 * 3 + 0) * 2 + 1 = 7.
std::string NetWriter::depthwise(const std::string& in, const std::string& name, const WeightTensor& filter,
                                 int64_t stride, Padding padding) {
    const std::string out = m_prefix + name;
    const Shape s = shape(in);
    if (filter.shape.size() != 4 || filter.shape[2] != s.channels || filter.shape[3] != 1 || s.flat)
        fail(out + ": the depthwise filter does not fit the input");
    const int64_t kh = filter.shape[0], kw = filter.shape[1], c = filter.shape[2];
    const Pads p = padsFor(s, kh, kw, stride, padding);
    auto& layer = begin("conv", in, out);
    layer["filters"] = c;
    layer["kernel"] = kh == kw ? nlohmann::ordered_json(kh) : nlohmann::ordered_json({kh, kw});
    layer["stride"] = stride;
    layer["pad"] = padJson(p);
    layer["groups"] = c;
    layer["bias"] = false;
    // [y][x][c][0] to ours [c][0][y][x].
    for (int64_t ch = 0; ch < c; ++ch)
        for (int64_t y = 0; y < kh; ++y)
            for (int64_t x = 0; x < kw; ++x) m_weights.push_back(filter.values[size_t((y * kw + x) * c + ch)]);
    Shape o = s;
    o.rows = extent(s.rows, kh, stride, p.top, p.bottom);
    o.cols = extent(s.cols, kw, stride, p.left, p.right);
    define(out, o);
    return out;
}

std::string NetWriter::scale(const std::string& in, const std::string& name, const std::vector<float>& factors,
                             const std::vector<float>& shifts) {
    const std::string out = m_prefix + name;
    const Shape s = shape(in);
    if (int64_t(factors.size()) != s.channels || shifts.size() != factors.size())
        fail(out + ": the scale does not fit the input");
    begin("scale", in, out);
    // All factors are stored first, then all shifts, not interleaved by channel.
    push(factors.data(), factors.size());
    push(shifts.data(), shifts.size());
    define(out, s);
    return out;
}

// `type` goes into the JSON unchanged, and the window arithmetic is the same whatever it is.
// Channels pass through and no weights are stored.
std::string NetWriter::pool(const std::string& type, const std::string& in, const std::string& name, int64_t kernel,
                            int64_t stride, Padding padding) {
    const std::string out = m_prefix + name;
    const Shape s = shape(in);
    if (s.flat) fail(out + ": pooling needs a spatial input");
    const Pads p = padsFor(s, kernel, kernel, stride, padding);
    auto& layer = begin(type, in, out);
    layer["kernel"] = kernel;
    layer["stride"] = stride;
    layer["pad"] = padJson(p);
    // TensorFlow averages over the cells inside the input only.
    if (type == "avgpool") layer["count_pad"] = false;
    Shape o = s;
    o.rows = extent(s.rows, kernel, stride, p.top, p.bottom);
    o.cols = extent(s.cols, kernel, stride, p.left, p.right);
    define(out, o);
    return out;
}

// Padding is added at the end of an axis, written as [before, after] with before 0; an axis with
// amount 0 gets no key. Padding 32 channels by 32 gives 64, which lets join() add the result to a
// 64-channel tensor of the same rows and columns.
std::string NetWriter::zeropad(const std::string& in, const std::string& name, int64_t rowsAfter, int64_t colsAfter,
                               int64_t channelsAfter) {
    const std::string out = m_prefix + name;
    Shape s = shape(in);
    auto& layer = begin("zeropad", in, out);
    if (rowsAfter) layer["rows"] = {0, rowsAfter};
    if (colsAfter) layer["cols"] = {0, colsAfter};
    if (channelsAfter) layer["channels"] = {0, channelsAfter};
    s.rows += rowsAfter;
    s.cols += colsAfter;
    s.channels += channelsAfter;
    define(out, s);
    return out;
}

std::string NetWriter::crop(const std::string& in, const std::string& name, int64_t top, int64_t bottom,
                            int64_t left, int64_t right) {
    const std::string out = m_prefix + name;
    Shape s = shape(in);
    // The >= leaves at least one row and column: of 5 rows, 2 + 2 leaves 1, while 2 + 3 is
    // refused.
    if (s.flat || top < 0 || bottom < 0 || left < 0 || right < 0 || top + bottom >= s.rows || left + right >= s.cols)
        fail(out + ": the crop does not fit the input");
    auto& layer = begin("crop", in, out);
    layer["rows"] = {top, bottom};
    layer["cols"] = {left, right};
    s.rows -= top + bottom;
    s.cols -= left + right;
    define(out, s);
    return out;
}

std::string NetWriter::resize(const std::string& in, const std::string& name, int64_t rows, int64_t cols) {
    const std::string out = m_prefix + name;
    Shape s = shape(in);
    if (s.flat || rows < 1 || cols < 1) fail(out + ": resizing needs a spatial input and a size");
    auto& layer = begin("resize", in, out);
    // Here "rows" and "cols" are target sizes, whereas zeropad and crop store [before, after]
    // pairs under the same keys.
    layer["rows"] = rows;
    layer["cols"] = cols;
    s.rows = rows;
    s.cols = cols;
    define(out, s);
    return out;
}

std::string NetWriter::dense(const std::string& in, const std::string& name, const WeightTensor& weights,
                             const WeightTensor* bias) {
    const std::string out = m_prefix + name;
    const Shape s = shape(in);
    // Flat shapes keep rows and cols at 1, so the product is then just the vector length.
    if (weights.shape.size() != 2 || weights.shape[0] != s.channels * s.rows * s.cols)
        fail(out + ": the dense weights do not fit the input");
    // With 2 channels over 2 columns, TensorFlow would flatten to c0x0, c1x0, c0x1, c1x1, but
    // channel-first order is c0x0, c0x1, c1x0, c1x1. At 1 x 1 the two coincide.
    if (!s.flat && (s.rows != 1 || s.cols != 1))
        fail(out + ": TensorFlow flattens channels fastest; only vectors and 1 x 1 inputs agree with our order");
    const int64_t inputs = weights.shape[0], units = weights.shape[1];
    if (bias && bias->shape != std::vector<int64_t>{units}) fail(out + ": the bias does not fit the weights");
    auto& layer = begin("dense", in, out);
    layer["units"] = units;
    layer["bias"] = bias != nullptr;
    // Transposes to [units, inputs]: with 3 inputs and 2 units the source indices run 0, 2, 4, 1,
    // 3, 5.
    for (int64_t u = 0; u < units; ++u)
        for (int64_t k = 0; k < inputs; ++k) m_weights.push_back(weights.values[size_t(k * units + u)]);
    if (bias) push(bias->values.data(), bias->values.size());
    Shape o;
    o.flat = true;
    o.channels = units;
    define(out, o);
    return out;
}

std::string NetWriter::unary(const std::string& type, const std::string& in, const std::string& name) {
    const std::string out = m_prefix + name;
    Shape s = shape(in);
    begin(type, in, out);
    // The result stays spatial at 1 x 1, a shape that dense() accepts directly. Types other than
    // this and "flatten" keep the input's shape.
    if (type == "globalavgpool") s.rows = s.cols = 1;
    if (type == "flatten") {
        // Channels must be multiplied before rows and cols are reset: 128 x 2 x 2 becomes a vector
        // of 512.
        s.channels *= s.rows * s.cols;
        s.rows = s.cols = 1;
        s.flat = true;
    }
    define(out, s);
    return out;
}

std::string NetWriter::join(const std::string& type, const std::vector<std::string>& ins, const std::string& name) {
    const std::string out = m_prefix + name;
    // An empty list throws std::out_of_range from at(). The first input sets the shape that the
    // others are compared with.
    Shape s = shape(ins.at(0));
    for (size_t i = 1; i < ins.size(); ++i) {
        const Shape& other = shape(ins[i]);
        if (other.flat != s.flat || other.rows != s.rows || other.cols != s.cols ||
            (type == "add" && other.channels != s.channels))
            fail(out + ": the inputs of " + type + " differ in shape");
        // Channels accumulate over the inputs, so 64 and 32 give 96; for "add" the first input's
        // count stands.
        if (type == "concat") s.channels += other.channels;
    }
    // Appended directly because begin() writes a single "input", while this entry carries an
    // "inputs" list.
    m_layers.push_back({{"type", type}, {"inputs", ins}, {"output", out}});
    define(out, s);
    return out;
}

void NetWriter::write(const std::string& folder, const std::string& jsonName, const std::string& weightsName,
                      const std::string& output) const {
    // Checked before anything touches the disk, so an unknown output name creates no folder or
    // file.
    shape(output);
    std::filesystem::create_directories(folder);
    {
        // One layer a line keeps the file readable and its diffs small.
        std::ofstream out(std::filesystem::path(folder) / jsonName, std::ios::binary);
        out << "{\n";
        out << "  \"format\": \"cnn-model\",\n  \"version\": 1,\n";
        out << "  \"input\": " << m_input.dump() << ",\n";
        // dump() supplies the quotes and escapes special characters in the name.
        out << "  \"weights\": " << ordered_json(weightsName).dump() << ",\n";
        out << "  \"layers\": [\n";
        for (size_t i = 0; i < m_layers.size(); ++i)
            out << "    " << m_layers[i].dump() << (i + 1 < m_layers.size() ? ",\n" : "\n");
        out << "  ],\n";
        out << "  \"output\": " << ordered_json(output).dump() << "\n}\n";
        // Stream errors persist, so a failed open shows up here too, after the inserts that did
        // nothing.
        if (!out) fail("cannot write " + jsonName);
    }
    std::ofstream out(std::filesystem::path(folder) / weightsName, std::ios::binary);
    // Shifting out the bytes gives little-endian data whatever the host's byte order: 1.0f has the
    // bits 0x3F800000 and is written as 00 00 80 3F. memcpy reads the bits without breaking the
    // aliasing rules.
    for (float f : m_weights) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        const char bytes[4] = {char(bits & 0xff), char((bits >> 8) & 0xff), char((bits >> 16) & 0xff),
                               char((bits >> 24) & 0xff)};
        out.write(bytes, 4);
    }
    if (!out) fail("cannot write " + weightsName);
}

}  // namespace faceapi
