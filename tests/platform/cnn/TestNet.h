/*
 * A layer method of TestNet does its work in parallel: it appends the layer's JSON description,
 * appends random weights to one flat list if the layer has any, and stores a closure that computes
 * the layer on doubles from its own copy of those weights. Tensors are passed between layers by
 * name, so a layer can be added only after the one that produces its input. write() turns the JSON
 * and the weight list into files for the runtime, while evaluate() replays the closures in the
 * order they were added. fill() and maxDifference() convert between the reference layout and the
 * runtime's tensor, so the same input can go through both sides and the outputs can be compared.
 */
#pragma once

// Writes small JSON models with random weights and evaluates the same
// network with plain loops, independently of the runtime, for comparison.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cnn/PackedData.h"

namespace cnn_test {

using nlohmann::json;

// channels x rows x cols in double; a flat tensor has rows = cols = 1.
struct Tensor {
    // Set for the results of flatten and dense. The values then lie along channels here, while
    // maxDifference() expects them along the rows of the runtime's output.
    bool flat = false;
    int channels = 0, rows = 0, cols = 0;
    std::vector<double> v;

    static Tensor make(int c, int r, int w, bool flat = false) {
        Tensor t;
        t.flat = flat;
        t.channels = c;
        t.rows = r;
        t.cols = w;
        t.v.assign(size_t(c) * r * w, 0.0);
        return t;
    }
    // In v the columns run fastest, then rows, then channels, which differs from the order of
    // storage(). In a 3 x 9 x 7 tensor, at(1, 2, 3) is v[(1 * 9 + 2) * 7 + 3] = v[80].
    double& at(int c, int r, int w) { return v[(size_t(c) * rows + r) * cols + w]; }
    double at(int c, int r, int w) const { return v[(size_t(c) * rows + r) * cols + w]; }
    // Element k in the runtime's storage order: rows fastest, then cols, then channels.
    double storage(size_t k) const {
        // For a 12 x 3 x 2 tensor, k = 7 gives r = 7 % 3 = 1, w = (7 / 3) % 2 = 0 and c = 7 / 6 =
        // 1. That is at(1, 1, 0), or v[8], so v cannot simply be copied where storage order is
        // needed.
        const int r = int(k % rows), w = int((k / rows) % cols), c = int(k / (size_t(rows) * cols));
        return at(c, r, w);
    }
};

inline std::filesystem::path freshDir(const std::string& name) {
    const char* base = std::getenv("OVRIN_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
                                "cnn_test_data" / name;
    // Whatever an earlier run left under this name is deleted, so directories in use at the same
    // time need different names.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    for (float f : values) {
        // Taking the bit pattern and shifting it out low byte first makes the file little-endian
        // on any host: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        const unsigned char bytes[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
        out.write(reinterpret_cast<const char*>(bytes), 4);
    }
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps line ends as they are on platforms that would otherwise translate them.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// One number for both directions, or rows and cols apart.
struct Pair {
    // zeropad() and crop() use the same type with another meaning: there r is the amount before
    // and c the amount after along one axis.
    int r, c;
    // Not explicit, so that a call can pass a plain number for a stride; the one-argument
    // constructors of Pads work the same way for padding.
    Pair(int both) : r(both), c(both) {}
    Pair(int rows, int cols) : r(rows), c(cols) {}
    json toJson() const { return r == c ? json(r) : json({r, c}); }
};

// Padding of the four sides; written the shortest way the format allows.
struct Pads {
    int top, bottom, left, right;
    Pads(int all) : top(all), bottom(all), left(all), right(all) {}
    Pads(Pair p) : top(p.r), bottom(p.r), left(p.c), right(p.c) {}
    Pads(int t, int b, int l, int r) : top(t), bottom(b), left(l), right(r) {}
    // Pads(1) becomes 1, Pads(Pair(1, 2)) becomes [1, 2] and Pads(0, 1, 0, 1) becomes [0, 1, 0,
    // 1]. The long form lists top, bottom, left, right, in that order.
    json toJson() const {
        if (top == bottom && left == right) return Pair(top, left).toJson();
        return json({top, bottom, left, right});
    }
};

// A TestNet can be copied and returned by value because the closures capture only locals and
// parameters, never the object itself. The same seed with the same sequence of calls gives the
// same weights and inputs.
class TestNet {
public:
    using Env = std::map<std::string, Tensor>;

    TestNet(int channels, int rows, int cols, unsigned seed = 7) : m_rng(seed) {
        m_model = {{"format", "cnn-model"},
                   {"version", 1},
                   {"input", {{"name", "data"}, {"channels", channels}}},
                   {"layers", json::array()}};
        // A size of zero or less is left out of the JSON. The reference does not need it, since
        // evaluate() takes the sizes from the tensor it is given.
        if (rows > 0) m_model["input"]["rows"] = rows;
        if (cols > 0) m_model["input"]["cols"] = cols;
        m_channels["data"] = channels;
    }

    // Changes made through these two accessors affect what write() puts out, but not the
    // arithmetic of evaluate(), whose closures hold their own copies. The exception is "output",
    // which evaluate() reads from the model.
    json& model() { return m_model; }
    std::vector<float>& weights() { return m_weights; }

    // Both the input channels and the filters must be multiples of groups, because the per-group
    // counts come from integer division. With 4 input channels, 8 filters and 2 groups, perGroup
    // is 2 and outPerGroup is 4, so filter 5 belongs to group 1 and reads input channels 2 and 3.
    void conv(const std::string& in, const std::string& out, int filters, int kr, int kc, Pair stride, Pads pad,
              int groups = 1, bool bias = true) {
        add({{"type", "conv"}, {"input", in}, {"output", out}, {"filters", filters}, {"kernel", {kr, kc}},
             {"stride", stride.toJson()}, {"pad", pad.toJson()}, {"groups", groups}, {"bias", bias}});
        // at() throws if no earlier call has produced this input name.
        const int inC = m_channels.at(in), perGroup = inC / groups;
        const std::vector<float> w = random(size_t(filters) * perGroup * kr * kc, 0.5f);
        // Without a bias nothing is drawn or written to the weight list; the zeros only let the
        // closure use one formula for both cases.
        const std::vector<float> b = bias ? random(size_t(filters), 0.2f) : std::vector<float>(size_t(filters), 0.0f);
        // The kernel goes into the list before the bias, ordered by filter, then input channel
        // within the group, then kernel row, then kernel column. The index in the closure below
        // relies on the same order.
        push(w);
        if (bias) push(b);
        m_channels[out] = filters;
        // Captured by value, since the closure runs long after this call has returned. Using a
        // member in here would capture the this pointer, which would be left pointing at the old
        // object once the TestNet is copied.
        m_ops.push_back([=](Env& env) {
            const Tensor& x = env.at(in);
            // The division drops a last step that does not fit completely: 4 columns with padding
            // 1 on both sides, kernel 3 and stride 2 give (4 + 2 - 3) / 2 + 1 = 2.
            const int rows = (x.rows + pad.top + pad.bottom - kr) / stride.r + 1,
                      cols = (x.cols + pad.left + pad.right - kc) / stride.c + 1;
            Tensor y = Tensor::make(filters, rows, cols);
            const int outPerGroup = filters / groups;
            for (int f = 0; f < filters; ++f)
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) {
                        double sum = b[size_t(f)];
                        const int g = f / outPerGroup;
                        for (int k = 0; k < perGroup; ++k)
                            for (int i = 0; i < kr; ++i)
                                for (int j = 0; j < kc; ++j) {
                                    // Output position and kernel offset mapped back to the input;
                                    // with a top padding of 1, r = 0 and i = 0 give row -1. The
                                    // kernel is applied without flipping.
                                    const int yr = r * stride.r - pad.top + i, xc = c * stride.c - pad.left + j;
                                    // Skipping a cell outside the input has the same effect as
                                    // padding with zeros.
                                    if (yr < 0 || yr >= x.rows || xc < 0 || xc >= x.cols) continue;
                                    sum += double(w[((size_t(f) * perGroup + k) * kr + i) * kc + j]) *
                                           x.at(g * perGroup + k, yr, xc);
                                }
                        y.at(f, r, c) = sum;
                    }
            env[out] = y;
        });
    }

    void batchnorm(const std::string& in, const std::string& out, double eps = 1e-5) {
        add({{"type", "batchnorm"}, {"input", in}, {"output", out}, {"eps", eps}});
        const size_t c = size_t(m_channels.at(in));
        const std::vector<float> mean = random(c, 0.5f), scale = random(c, 1.0f), shift = random(c, 0.5f);
        std::vector<float> var = random(c, 0.5f);
        // random() gives values from -0.5 up to 0.5, so the variances end up between about 0.1 and
        // 1.1 and the square root below is well defined.
        for (float& v : var) v = v + 0.6f;  // positive
        // The order in the weight list is mean, variance, scale, shift, with one value per channel
        // for each.
        push(mean);
        push(var);
        push(scale);
        push(shift);
        m_channels[out] = int(c);
        m_ops.push_back([=](Env& env) {
            Tensor y = env.at(in);
            const size_t plane = size_t(y.rows) * y.cols;
            for (size_t k = 0; k < y.v.size(); ++k) {
                // Channel planes lie one after another in v, so dividing by the plane size gives
                // the channel: with 9 x 7 planes of 63 values, element 130 is in channel 2.
                const size_t ch = k / plane;
                // eps is added to the variance inside the square root, not to the standard
                // deviation.
                y.v[k] = (y.v[k] - mean[ch]) / std::sqrt(double(var[ch]) + eps) * scale[ch] + shift[ch];
            }
            env[out] = y;
        });
    }

    // The type string is both written to the JSON and used to choose the branch when the closure
    // runs. A type that matches no branch passes its input through unchanged in the reference.
    void unary(const std::string& type, const std::string& in, const std::string& out) {
        add({{"type", type}, {"input", in}, {"output", out}});
        m_channels[out] = m_channels.at(in);
        m_ops.push_back([=](Env& env) {
            Tensor y = env.at(in);
            if (type == "relu") {
                for (double& v : y.v) v = std::max(v, 0.0);
            } else if (type == "sigmoid") {
                for (double& v : y.v) v = 1.0 / (1.0 + std::exp(-v));
            } else if (type == "softmax") {  // across channels at each position
                for (int r = 0; r < y.rows; ++r)
                    for (int c = 0; c < y.cols; ++c) {
                        // Subtracting the largest value first keeps every exponent at or below
                        // zero, so exp() cannot overflow. Channel values 1000 and 1001 become
                        // exp(-1) and exp(0), which gives about 0.269 and 0.731.
                        double top = -1e300, sum = 0.0;
                        for (int k = 0; k < y.channels; ++k) top = std::max(top, y.at(k, r, c));
                        for (int k = 0; k < y.channels; ++k) sum += std::exp(y.at(k, r, c) - top);
                        for (int k = 0; k < y.channels; ++k) y.at(k, r, c) = std::exp(y.at(k, r, c) - top) / sum;
                    }
            } else if (type == "l2norm") {  // over the whole tensor
                double sum = 0.0;
                for (double v : y.v) sum += v * v;
                // The small term keeps an all-zero tensor at zero instead of dividing by zero. The
                // sum is complete before the values are overwritten.
                for (double& v : y.v) v /= std::sqrt(sum + 1e-10);
            } else if (type == "flatten") {
                Tensor f = Tensor::make(int(y.v.size()), 1, 1, true);
                // Reads in storage order, so the result is a reordering of v whenever there is
                // more than one row and more than one column.
                for (size_t k = 0; k < y.v.size(); ++k) f.v[k] = y.storage(k);
                y = f;
            } else if (type == "globalavgpool") {
                // The result stays unflattened, so a comparison expects its values along the
                // runtime's channels, not its rows.
                Tensor p = Tensor::make(y.channels, 1, 1);
                for (int k = 0; k < y.channels; ++k) {
                    double sum = 0.0;
                    for (int r = 0; r < y.rows; ++r)
                        for (int c = 0; c < y.cols; ++c) sum += y.at(k, r, c);
                    p.at(k, 0, 0) = sum / (y.rows * y.cols);
                }
                y = p;
            }
            env[out] = y;
        });
    }

    void prelu(const std::string& in, const std::string& out) {
        add({{"type", "prelu"}, {"input", in}, {"output", out}});
        // Slopes can be negative too, in which case a negative input comes out positive: -2 with
        // slope -0.4 gives 0.8.
        const std::vector<float> slope = random(size_t(m_channels.at(in)), 0.5f);
        push(slope);
        m_channels[out] = m_channels.at(in);
        m_ops.push_back([=](Env& env) {
            Tensor y = env.at(in);
            const size_t plane = size_t(y.rows) * y.cols;
            for (size_t k = 0; k < y.v.size(); ++k)
                if (y.v[k] < 0) y.v[k] *= slope[k / plane];
            env[out] = y;
        });
    }

    void pool(const std::string& type, const std::string& in, const std::string& out, int kernel, int stride, Pads pad,
              bool countPad = true) {
        json layer = {{"type", type}, {"input", in}, {"output", out}, {"kernel", kernel}, {"stride", stride},
                      {"pad", pad.toJson()}};
        // The key is written for average pooling only; maxpool ignores countPad in the closure as
        // well.
        if (type == "avgpool") layer["count_pad"] = countPad;
        add(layer);
        m_channels[out] = m_channels.at(in);
        m_ops.push_back([=](Env& env) {
            const Tensor& x = env.at(in);
            const int rows = (x.rows + pad.top + pad.bottom - kernel) / stride + 1,
                      cols = (x.cols + pad.left + pad.right - kernel) / stride + 1;
            Tensor y = Tensor::make(x.channels, rows, cols);
            for (int k = 0; k < x.channels; ++k)
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) {
                        // Cells in the padding take no part in the maximum, so with all-negative
                        // input a border window still gives a negative result, not zero. Pads
                        // smaller than the kernel ensure that each window covers at least one real
                        // cell.
                        double best = -1e300, sum = 0.0;
                        int valid = 0;
                        for (int i = 0; i < kernel; ++i)
                            for (int j = 0; j < kernel; ++j) {
                                const int yr = r * stride - pad.top + i, xc = c * stride - pad.left + j;
                                if (yr < 0 || yr >= x.rows || xc < 0 || xc >= x.cols) continue;
                                best = std::max(best, x.at(k, yr, xc));
                                sum += x.at(k, yr, xc);
                                ++valid;
                            }
                        if (type == "maxpool")
                            y.at(k, r, c) = best;
                        else
                            y.at(k, r, c) = sum / (countPad ? kernel * kernel : valid);
                    }
            env[out] = y;
        });
    }

    // y = x * scale + shift per channel (per value of a vector).
    void scale(const std::string& in, const std::string& out) {
        add({{"type", "scale"}, {"input", in}, {"output", out}});
        const size_t c = size_t(m_channels.at(in));
        const std::vector<float> factor = random(c, 2.0f), shift = random(c, 0.5f);
        // All factors come first in the weight list, then all shifts.
        push(factor);
        push(shift);
        m_channels[out] = int(c);
        m_ops.push_back([=](Env& env) {
            Tensor y = env.at(in);
            const size_t plane = size_t(y.rows) * y.cols;
            for (size_t k = 0; k < y.v.size(); ++k) y.v[k] = y.v[k] * factor[k / plane] + shift[k / plane];
            env[out] = y;
        });
    }

    // Zeros before and after each of rows, cols and channels.
    void zeropad(const std::string& in, const std::string& out, Pair rows, Pair cols, Pair channels) {
        // The amounts are written as two-element arrays even when equal, so Pair::toJson(), which
        // would shorten them to one number, is not used.
        add({{"type", "zeropad"}, {"input", in}, {"output", out}, {"rows", {rows.r, rows.c}},
             {"cols", {cols.r, cols.c}}, {"channels", {channels.r, channels.c}}});
        m_channels[out] = m_channels.at(in) + channels.r + channels.c;
        m_ops.push_back([=](Env& env) {
            const Tensor& x = env.at(in);
            // make() fills with zeros, so copying the input to its offset is enough. Only the
            // amounts before shift the data; those after just enlarge the result. Pair(1, 2) on 9
            // rows gives 12, with input row 0 at row 1.
            Tensor y = Tensor::make(x.channels + channels.r + channels.c, x.rows + rows.r + rows.c,
                                    x.cols + cols.r + cols.c);
            for (int k = 0; k < x.channels; ++k)
                for (int r = 0; r < x.rows; ++r)
                    for (int c = 0; c < x.cols; ++c) y.at(k + channels.r, r + rows.r, c + cols.r) = x.at(k, r, c);
            env[out] = y;
        });
    }

    // Removes rows and columns before and after.
    void crop(const std::string& in, const std::string& out, Pair rows, Pair cols) {
        add({{"type", "crop"}, {"input", in}, {"output", out}, {"rows", {rows.r, rows.c}}, {"cols", {cols.r, cols.c}}});
        m_channels[out] = m_channels.at(in);
        m_ops.push_back([=](Env& env) {
            const Tensor& x = env.at(in);
            // The amounts removed must add up to less than the input's size on each axis. Pair(1,
            // 2) on 9 rows leaves 6, and output row 0 reads input row 1.
            Tensor y = Tensor::make(x.channels, x.rows - rows.r - rows.c, x.cols - cols.r - cols.c);
            for (int k = 0; k < y.channels; ++k)
                for (int r = 0; r < y.rows; ++r)
                    for (int c = 0; c < y.cols; ++c) y.at(k, r, c) = x.at(k, r + rows.r, c + cols.r);
            env[out] = y;
        });
    }

    // Bilinear resizing that samples the input at (r x in / out, c x in / out),
    // the last row and column repeated past the edge.
    void resize(const std::string& in, const std::string& out, int rows, int cols) {
        add({{"type", "resize"}, {"input", in}, {"output", out}, {"rows", rows}, {"cols", cols}});
        m_channels[out] = m_channels.at(in);
        m_ops.push_back([=](Env& env) {
            const Tensor& x = env.at(in);
            Tensor y = Tensor::make(x.channels, rows, cols);
            for (int r = 0; r < rows; ++r) {
                // There is no half-pixel offset. Going from 3 rows to 6, output row 3 samples at
                // 1.5, halfway between rows 1 and 2. Row 5 samples at 2.5, where r1 is clamped to
                // 2 as well, so the last row is used unblended.
                const double sr = double(r) * x.rows / rows;
                const int r0 = int(sr), r1 = std::min(r0 + 1, x.rows - 1);
                for (int c = 0; c < cols; ++c) {
                    const double sc = double(c) * x.cols / cols;
                    const int c0 = int(sc), c1 = std::min(c0 + 1, x.cols - 1);
                    for (int k = 0; k < x.channels; ++k) {
                        // Blends along the columns in the upper and lower row first, then between
                        // the two rows by the fraction of sr.
                        const double top = x.at(k, r0, c0) + (x.at(k, r0, c1) - x.at(k, r0, c0)) * (sc - c0);
                        const double bottom = x.at(k, r1, c0) + (x.at(k, r1, c1) - x.at(k, r1, c0)) * (sc - c0);
                        y.at(k, r, c) = top + (bottom - top) * (sr - r0);
                    }
                }
            }
            env[out] = y;
        });
    }

    // Dense over the input in storage order (rows fastest, then cols, then channels).
    void dense(const std::string& in, const std::string& out, int units, int inputs, bool bias = true) {
        // The inputs argument does not appear in the JSON. It must equal channels x rows x cols of
        // the incoming tensor, because it sets both how many weights are drawn and the distance
        // between the weight rows of two units.
        add({{"type", "dense"}, {"input", in}, {"output", out}, {"units", units}, {"bias", bias}});
        const std::vector<float> w = random(size_t(units) * inputs, 0.3f);
        const std::vector<float> b = bias ? random(size_t(units), 0.2f) : std::vector<float>(size_t(units), 0.0f);
        push(w);
        if (bias) push(b);
        m_channels[out] = units;
        m_ops.push_back([=](Env& env) {
            const Tensor& x = env.at(in);
            Tensor y = Tensor::make(units, 1, 1, true);
            for (int u = 0; u < units; ++u) {
                double sum = b[size_t(u)];
                // Each unit owns a run of consecutive weights, matched to the input through
                // storage() and not through the order of v.
                for (size_t k = 0; k < x.v.size(); ++k) sum += double(w[size_t(u) * inputs + k]) * x.storage(k);
                y.v[size_t(u)] = sum;
            }
            env[out] = y;
        });
    }

    // For "add" the inputs must have equal shapes; any other type joins them along channels and
    // needs equal rows and cols. The list must not be empty, since the first input supplies the
    // starting tensor.
    void join(const std::string& type, const std::vector<std::string>& ins, const std::string& out) {
        add({{"type", type}, {"inputs", ins}, {"output", out}});
        int channels = 0;
        for (const auto& in : ins) channels += m_channels.at(in);
        m_channels[out] = type == "add" ? m_channels.at(ins[0]) : channels;
        m_ops.push_back([=](Env& env) {
            Tensor y = env.at(ins[0]);
            for (size_t i = 1; i < ins.size(); ++i) {
                const Tensor& x = env.at(ins[i]);
                if (type == "add")
                    for (size_t k = 0; k < y.v.size(); ++k) y.v[k] += x.v[k];
                else {  // channel planes are contiguous, so concatenation appends
                    // Joining 8 and 12 channels of 5 x 4 appends 240 values to 160. The channel
                    // count has to grow with them, so that at() finds the first appended channel
                    // at index 160.
                    y.v.insert(y.v.end(), x.v.begin(), x.v.end());
                    y.channels += x.channels;
                }
            }
            env[out] = y;
        });
    }

    // Must be called before evaluate(), which throws without it. A later call replaces the name,
    // so a finished network can be extended and given a new output.
    void output(const std::string& name) { m_model["output"] = name; }

    // Writes dir/model.json and dir/model.weights; returns the JSON path.
    std::string write(const std::filesystem::path& dir) const {
        // Works on a copy so that the method can stay const; a "weights" entry set earlier through
        // model() is replaced in the file. The directory must already exist, as opening the
        // streams does not create it.
        json model = m_model;
        model["weights"] = "model.weights";
        writeText(dir / "model.json", model.dump(2));
        writeFloats(dir / "model.weights", m_weights);
        return (dir / "model.json").string();
    }

    Tensor evaluate(const Tensor& input) const {
        // Starts from an empty set of tensors on each call, so one evaluation leaves nothing
        // behind for the next. The input goes in under "data", the name the constructor registers.
        Env env;
        env["data"] = input;
        for (const auto& op : m_ops) op(env);
        return env.at(m_model.at("output").get<std::string>());
    }

    // Advances the same generator that draws the weights, so successive calls give different
    // inputs, and layers added afterwards get other weights than they would have had without the
    // call.
    Tensor randomInput(int rows, int cols) {
        Tensor t = Tensor::make(m_model["input"]["channels"].get<int>(), rows, cols);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (double& v : t.v) v = d(m_rng);
        return t;
    }

private:
    void add(const json& layer) { m_model["layers"].push_back(layer); }
    std::vector<float> random(size_t n, float range) {
        std::uniform_real_distribution<float> d(-range, range);
        std::vector<float> out(n);
        for (float& v : out) v = d(m_rng);
        return out;
    }
    // The list holds no markers between layers, so the order of the push() calls alone decides
    // which value belongs to which layer.
    void push(const std::vector<float>& values) { m_weights.insert(m_weights.end(), values.begin(), values.end()); }

    std::mt19937 m_rng;
    json m_model;
    std::vector<float> m_weights;
    // Tracks channel counts but no rows or columns, so dense() has to be told the length of its
    // input.
    std::map<std::string, int> m_channels;
    // Kept in the order of the layer calls, which puts each producer ahead of its consumers.
    std::vector<std::function<void(Env&)>> m_ops;
};

// Puts a reference tensor into a runtime tensor, element by element.
inline void fill(const Tensor& t, cnn::PackedData& p) {
    cnn::PackedDataDimensions d;
    d.rows = t.rows;
    d.cols = t.cols;
    d.channels = t.channels;
    d.images = 1;
    p.initWithGeom(false, d, false, 0.0f);
    // The runtime's at() takes row, column, channel, image, while Tensor::at() takes the channel
    // first. Values from randomInput() were drawn as floats, so converting them back loses nothing
    // and both sides see the same input.
    for (int c = 0; c < t.channels; ++c)
        for (int r = 0; r < t.rows; ++r)
            for (int w = 0; w < t.cols; ++w) p.at(r, w, c, 0) = float(t.at(c, r, w));
}

}  // namespace cnn_test

namespace cnn_test {

// Largest absolute difference between a runtime output and the reference,
// reading the output through `at`; infinity when the shapes differ.
inline double maxDifference(const cnn::PackedData& out, const Tensor& ref) {
    const cnn::PackedDataDimensions& d = out.dims;
    const bool shapeOk = ref.flat ? (d.rows == ref.channels && d.cols == 1 && d.channels == 1)
                                  : (d.rows == ref.rows && d.cols == ref.cols && d.channels == ref.channels);
    // Infinity fails any finite tolerance, so a wrong shape cannot pass as a small difference, and
    // the loops below never index a tensor of another size.
    if (!shapeOk || d.images != 1) return HUGE_VAL;
    double worst = 0.0;
    for (int c = 0; c < ref.channels; ++c)
        for (int r = 0; r < ref.rows; ++r)
            for (int w = 0; w < ref.cols; ++w) {
                // For a flat reference the channel index is the position in the vector, which the
                // runtime holds along its rows.
                const double got = ref.flat ? out.at(c, 0, 0, 0) : out.at(r, w, c, 0);
                const double diff = std::fabs(got - ref.at(c, r, w));
                // std::max(worst, NaN) would return worst and hide the NaN, so it is turned into
                // infinity, which then stays the maximum to the end.
                worst = std::isnan(diff) ? HUGE_VAL : std::max(worst, diff);
            }
    return worst;
}

// The residual network of the runtime tests: 3 x 9 x 7 input (rows and
// columns differ so that a swap shows), two residual blocks, the second
// with a strided projection, a dense layer straight over the 12 x 3 x 2
// tensor and L2 normalisation.
inline TestNet residualNet(unsigned seed = 7) {
    TestNet n(3, 9, 7, seed);
    n.conv("data", "c1", 8, 3, 3, 1, 1);
    n.batchnorm("c1", "b1");
    n.unary("relu", "b1", "r1");
    // Reduces 9 x 7 to (9 + 2 - 3) / 2 + 1 = 5 rows and (7 + 2 - 3) / 2 + 1 = 4 columns.
    n.pool("maxpool", "r1", "p1", 3, 2, 1);
    n.conv("p1", "c2a", 8, 3, 3, 1, 1);
    n.batchnorm("c2a", "b2a");
    n.unary("relu", "b2a", "r2a");
    // The trailing arguments are stride, padding, groups and bias; no bias is needed here because
    // the batchnorm that follows adds its own shift.
    n.conv("r2a", "c2b", 8, 3, 3, 1, 1, 1, false);
    n.batchnorm("c2b", "b2b");
    n.join("add", {"p1", "b2b"}, "s2");
    n.unary("relu", "s2", "r2");
    n.conv("r2", "c3a", 12, 3, 3, 2, 1);
    n.batchnorm("c3a", "b3a");
    n.unary("relu", "b3a", "r3a");
    n.conv("r3a", "c3b", 12, 3, 3, 1, 1, 1, false);
    // The projection has to match the main path for the addition: kernel 1, stride 2 and no
    // padding turn 5 x 4 into 3 x 2, the same as the padded 3 x 3 convolution of stride 2 above,
    // and both end with 12 channels.
    n.conv("r2", "proj", 12, 1, 1, 2, 0, 1, false);
    n.join("add", {"c3b", "proj"}, "s3");
    n.unary("relu", "s3", "r3");
    // No flatten comes before this layer, so its 72 weights per unit meet the 12 x 3 x 2 tensor
    // directly in storage order; a runtime that swapped rows and columns would give different
    // sums.
    n.dense("r3", "fc", 10, 12 * 3 * 2);
    n.unary("l2norm", "fc", "embedding");
    n.output("embedding");
    return n;
}

}  // namespace cnn_test
