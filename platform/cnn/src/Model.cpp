/*
 * Turns a JSON model description into a checked list of layers with tensor ids, shapes and weight
 * positions. Control enters at parseModel: the text is read and parsed, member values are checked
 * through Fields, and layers are linked by tensor names mapped to ids. Shapes are then inferred in
 * layer order, and weight counts are taken from those shapes, so these stages cannot be swapped.
 * Helpers report a problem by throwing ModelError, which the two entry points parseModel and
 * inferShapes turn into a false return and a message. Shape inference can be repeated on a parsed
 * model once sizes left open are known.
 */
#include "Model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CheckedMath.h"

namespace cnn {
namespace detail {
namespace {

using nlohmann::json;

// Upper bound for integers read from the model. Keeping them below 2^31 lets sums of three such
// values be formed in int64_t before they are checked.
constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();
// 64 * 2^20 = 67108864 bytes, checked before the buffer for the text is allocated.
constexpr std::uintmax_t kMaxModelFileBytes = 64u << 20;
// Also keeps tensor ids within int: there is one tensor per layer plus the input, so at most
// 65537.
constexpr size_t kMaxLayers = 65536;
constexpr size_t kMaxNameLength = 1024;
constexpr int kFormatVersion = 1;

// Carries a message up to parseModel or inferShapes. It does not derive from std::exception, so a
// handler for that type will not catch it.
struct ModelError {
    std::string text;
};

// The noreturn mark lets callers such as kindOf end in a call to fail without a return value. It
// must only run below a handler for ModelError.
[[noreturn]] void fail(const std::string& text) { throw ModelError{text}; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string number(int64_t value) { return std::to_string(value); }

struct KindInfo {
    const char* name;
    LayerKind kind;
};

// Spellings accepted for "type" in the model. Matching is exact and case-sensitive, and a new
// LayerKind is unreachable from a model until it has a row here.
const KindInfo kKinds[] = {
    {"conv", LayerKind::Convolution},  {"batchnorm", LayerKind::BatchNorm}, {"relu", LayerKind::ReLU},
    {"prelu", LayerKind::PReLU},       {"maxpool", LayerKind::MaxPool},     {"avgpool", LayerKind::AvgPool},
    {"globalavgpool", LayerKind::GlobalAvgPool},                           {"dense", LayerKind::Dense},
    {"flatten", LayerKind::Flatten},   {"add", LayerKind::Add},             {"concat", LayerKind::Concat},
    {"l2norm", LayerKind::L2Norm},     {"sigmoid", LayerKind::Sigmoid},     {"softmax", LayerKind::Softmax},
    {"scale", LayerKind::Scale},       {"zeropad", LayerKind::ZeroPad},     {"crop", LayerKind::Crop},
    {"resize", LayerKind::Resize},
};

// Reads the members of one JSON object and refuses any it does not know,
// so that a misspelt parameter never falls back to a default unnoticed.
class Fields {
public:
    // Keeps a reference to the object, so the JSON document must outlive this reader. The context
    // is copied: changing the caller's string afterwards does not alter the messages.
    Fields(const json& object, std::string context) : m_object(object), m_context(std::move(context)) {
        if (!m_object.is_object()) fail(m_context + " must be a JSON object");
    }

    // Compares the names of members only, so an unknown member is refused even when its value is
    // null.
    void allow(std::initializer_list<const char*> keys) {
        for (auto it = m_object.begin(); it != m_object.end(); ++it) {
            bool known = false;
            for (const char* key : keys) known = known || it.key() == key;
            if (!known) fail(m_context + " has an unknown member " + quoted(it.key()));
        }
    }

    // A null member counts as absent: an optional one then takes its default, and a required one
    // is reported as missing.
    bool has(const char* key) const { return m_object.contains(key) && !m_object.at(key).is_null(); }

    int64_t integer(const char* key, int64_t min, int64_t max) const {
        if (!has(key)) fail(m_context + ": " + quoted(key) + " is missing");
        return toInteger(m_object.at(key), key, min, max);
    }
    // The fallback is returned without a range check, which lets callers pass a marker outside the
    // range, such as kFree (-1) for an input size whose minimum is 1.
    int64_t integer(const char* key, int64_t min, int64_t max, int64_t fallback) const {
        return has(key) ? integer(key, min, max) : fallback;
    }

    // A single integer for both directions or a [rows, cols] pair.
    void pair(const char* key, int64_t min, int64_t max, int64_t& rows, int64_t& cols) const {
        const json& value = raw(key);
        if (value.is_array()) {
            if (value.size() != 2) fail(m_context + ": " + quoted(key) + " must be an integer or a [rows, cols] pair");
            rows = toInteger(value[0], key, min, max);
            cols = toInteger(value[1], key, min, max);
        } else {
            rows = cols = toInteger(value, key, min, max);
        }
    }

    // Padding: one integer for all four sides, a [rows, cols] pair for
    // both sides of each direction, or [top, bottom, left, right].
    void padding(const char* key, LayerSpec& layer) const {
        // With an integer 5 all four sides become 5. [1, 2] gives 1 above and below and 2 left and
        // right, while [0, 1, 0, 1] pads only the bottom and the right.
        const json& value = raw(key);
        if (value.is_array() && value.size() == 4) {
            layer.padRows = toInteger(value[0], key, 0, kMaxInt);
            layer.padRowsEnd = toInteger(value[1], key, 0, kMaxInt);
            layer.padCols = toInteger(value[2], key, 0, kMaxInt);
            layer.padColsEnd = toInteger(value[3], key, 0, kMaxInt);
            return;
        }
        // pair would refuse a wrong length as well, but its message does not mention the
        // four-value form that is allowed here.
        if (value.is_array() && value.size() != 2)
            fail(m_context + ": " + quoted(key) + " must be an integer, a [rows, cols] pair or [top, bottom, left, right]");
        pair(key, 0, kMaxInt, layer.padRows, layer.padCols);
        layer.padRowsEnd = layer.padRows;
        layer.padColsEnd = layer.padCols;
    }

    // A [before, after] pair of counts, [0, 0] when left out.
    void span(const char* key, int64_t& before, int64_t& after) const {
        // Set before the member is looked at, so a span left out means nothing is added or removed
        // on that axis.
        before = after = 0;
        if (!has(key)) return;
        const json& value = m_object.at(key);
        if (!value.is_array() || value.size() != 2)
            fail(m_context + ": " + quoted(key) + " must be a [before, after] pair");
        before = toInteger(value[0], key, 0, kMaxInt);
        after = toInteger(value[1], key, 0, kMaxInt);
    }

    bool boolean(const char* key, bool fallback) const {
        if (!has(key)) return fallback;
        const json& value = m_object.at(key);
        if (!value.is_boolean()) fail(m_context + ": " + quoted(key) + " must be true or false");
        return value.get<bool>();
    }

    // Reads an epsilon in (0, 1]. Integers pass is_number too, so a plain 1 is accepted; 0 is
    // refused.
    double positive(const char* key, double fallback) const {
        if (!has(key)) return fallback;
        const json& value = m_object.at(key);
        // The -1.0 only avoids calling get on a value that is not a number, which would throw a
        // JSON exception instead of a ModelError.
        const double v = value.is_number() ? value.get<double>() : -1.0;
        if (!value.is_number() || !std::isfinite(v) || v <= 0.0 || v > 1.0)
            fail(m_context + ": " + quoted(key) + " must be a number in (0, 1]");
        return v;
    }

    std::string name(const char* key) const {
        if (!has(key)) fail(m_context + ": " + quoted(key) + " is missing");
        return toName(m_object.at(key), key);
    }

    // Keeps the order of the array, which fixes the order of a layer's inputs. Repeated names are
    // kept, so a tensor may be added to itself.
    std::vector<std::string> names(const char* key) const {
        if (!has(key)) fail(m_context + ": " + quoted(key) + " is missing");
        const json& value = m_object.at(key);
        if (!value.is_array() || value.size() < 2)
            fail(m_context + ": " + quoted(key) + " must be an array of at least two tensor names");
        std::vector<std::string> out;
        for (const json& item : value) out.push_back(toName(item, key));
        return out;
    }

    // Returns a member that is present and not null, or fails. The type is still unchecked, so
    // callers test it before calling get. The reference points into the JSON document and lives as
    // long as that does.
    const json& raw(const char* key) const {
        if (!has(key)) fail(m_context + ": " + quoted(key) + " is missing");
        return m_object.at(key);
    }

    const std::string& context() const { return m_context; }

private:
    // Accepts JSON integers only; 3.0 is stored as a floating-point number and is refused. Bounds
    // are inclusive, and max must not be negative because it is converted to unsigned below.
    int64_t toInteger(const json& value, const char* key, int64_t min, int64_t max) const {
        bool ok = value.is_number_integer();
        int64_t v = 0;
        // The parser stores non-negative integers as unsigned. Comparing them before the
        // conversion keeps a value such as 2^63 from turning negative in int64_t; negative numbers
        // take the other branch.
        if (ok && value.is_number_unsigned()) {
            const uint64_t u = value.get<uint64_t>();
            ok = u <= uint64_t(max);
            v = ok ? int64_t(u) : 0;
        } else if (ok) {
            v = value.get<int64_t>();
        }
        if (!ok || v < min || v > max)
            fail(m_context + ": " + quoted(key) + " must be an integer from " + number(min) + " to " + number(max));
        return v;
    }

    // The type test comes first because get_ref throws a JSON exception on a value that is not a
    // string. The length limit counts bytes, not characters.
    std::string toName(const json& value, const char* key) const {
        if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
            value.get_ref<const std::string&>().size() > kMaxNameLength)
            fail(m_context + ": " + quoted(key) + " must be a non-empty tensor name");
        return value.get<std::string>();
    }

    // Not owned; see the constructor for how long it must live.
    const json& m_object;
    std::string m_context;
};

// Loads the whole file in one read after checking its size. An empty file yields an empty string,
// which the JSON parser then rejects.
std::string readModelText(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) fail("cannot read the file");
    if (size > kMaxModelFileBytes) fail("the file is larger than " + number(int64_t(kMaxModelFileBytes)) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read the file");
    std::string text(size_t(size), '\0');
    in.read(&text[0], std::streamsize(size));
    // A short read, for instance when the file shrank after its size was taken, is an error, so
    // the parser is not handed text padded with NUL characters.
    if (in.gcount() != std::streamsize(size)) fail("cannot read the file");
    return text;
}

// A bare "model.json" has an empty parent path and gives ".", while "a/b/model.json" gives "a/b".
std::filesystem::path folderOf(const std::string& modelPath) {
    const std::filesystem::path folder = std::filesystem::path(modelPath).parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The weights file lies in the model's own folder or below it, by name;
// where links lead is checked when it is read.
std::string resolveWeights(const std::string& modelPath, const std::string& name) {
    namespace fs = std::filesystem;
    // A JSON string may hold an escaped NUL, at which a file API taking a C string would stop, so
    // the name opened would differ from the name checked.
    if (name.find('\0') != std::string::npos) fail("the weights file name contains a NUL character");
    const fs::path relative(name);
    // On Windows a path such as "C:w.bin" or "\w.bin" is not absolute, yet it still does not start
    // from the model's folder, hence the two root tests.
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        fail("the weights file name " + quoted(name) + " must be relative to the model's folder");
    // Normalising moves any ".." that cannot be cancelled to the front, so testing the first
    // component is enough: "sub/../w.bin" becomes "w.bin" and passes, "sub/../../w.bin" becomes
    // "../w.bin" and fails. This works on the text alone and does not touch the disk.
    const fs::path normal = relative.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..")
        fail("the weights file name " + quoted(name) + " leaves the model's folder");
    // Refuses an empty name, one that collapses to the folder itself such as "sub/..", and one
    // with a trailing slash.
    if (normal.empty() || normal == "." || !normal.has_filename())
        fail("the weights file name " + quoted(name) + " does not name a file");
    return (folderOf(modelPath) / normal).string();
}

LayerKind kindOf(const std::string& type, const std::string& context) {
    for (const KindInfo& k : kKinds)
        if (type == k.name) return k.kind;
    fail(context + ": unknown layer type " + quoted(type));
}

// Fills in the parameters of one layer; layer.kind must already be set. Parameters left out keep
// the defaults of LayerSpec unless a case sets its own. A member read here must also be listed in
// allowedKeys, which runs first and would otherwise refuse it.
void readLayer(const Fields& f, LayerSpec& layer) {
    switch (layer.kind) {
        case LayerKind::Convolution:
            layer.filters = f.integer("filters", 1, kMaxInt);
            f.pair("kernel", 1, kMaxInt, layer.kernelRows, layer.kernelCols);
            if (f.has("stride")) f.pair("stride", 1, kMaxInt, layer.strideRows, layer.strideCols);
            if (f.has("pad")) f.padding("pad", layer);
            layer.groups = f.integer("groups", 1, kMaxInt, 1);
            layer.bias = f.boolean("bias", true);
            break;
        case LayerKind::MaxPool:
        case LayerKind::AvgPool:
            f.pair("kernel", 1, kMaxInt, layer.kernelRows, layer.kernelCols);
            // Pooling steps by its own kernel size unless told otherwise, unlike convolution,
            // whose stride defaults to 1. A kernel of 2 without a stride turns 8 rows into (8 - 2)
            // / 2 + 1 = 4.
            layer.strideRows = layer.kernelRows;
            layer.strideCols = layer.kernelCols;
            if (f.has("stride")) f.pair("stride", 1, kMaxInt, layer.strideRows, layer.strideCols);
            if (f.has("pad")) f.padding("pad", layer);
            // With padding as large as the kernel, a window could lie entirely on padding and
            // cover no input value. Kernel 3 allows padding up to 2 on a side.
            if (std::max(layer.padRows, layer.padRowsEnd) >= layer.kernelRows ||
                std::max(layer.padCols, layer.padColsEnd) >= layer.kernelCols)
                fail(f.context() + ": \"pad\" must be smaller than \"kernel\"");
            if (layer.kind == LayerKind::AvgPool) layer.countPad = f.boolean("count_pad", true);
            break;
        case LayerKind::Dense:
            layer.units = f.integer("units", 1, kMaxInt);
            layer.bias = f.boolean("bias", true);
            break;
        case LayerKind::BatchNorm: layer.eps = f.positive("eps", 1e-5); break;
        case LayerKind::L2Norm: layer.eps = f.positive("eps", 1e-10); break;
        // Stores the spans in the padding fields, which shape inference adds to the extents; the
        // crop case below uses the same fields for what is taken away.
        case LayerKind::ZeroPad:
            f.span("rows", layer.padRows, layer.padRowsEnd);
            f.span("cols", layer.padCols, layer.padColsEnd);
            f.span("channels", layer.padChannels, layer.padChannelsEnd);
            break;
        case LayerKind::Crop:
            f.span("rows", layer.padRows, layer.padRowsEnd);
            f.span("cols", layer.padCols, layer.padColsEnd);
            break;
        case LayerKind::Resize:
            layer.sizeRows = f.integer("rows", 1, kMaxInt);
            layer.sizeCols = f.integer("cols", 1, kMaxInt);
            break;
        default: break;
    }
}

// Lists the members a layer of this kind may have, so a parameter that belongs to another kind is
// refused rather than ignored. The default covers kinds without parameters.
void allowedKeys(Fields& f, LayerKind kind) {
    switch (kind) {
        case LayerKind::Convolution:
            f.allow({"type", "input", "output", "filters", "kernel", "stride", "pad", "groups", "bias"});
            break;
        case LayerKind::MaxPool: f.allow({"type", "input", "output", "kernel", "stride", "pad"}); break;
        case LayerKind::AvgPool: f.allow({"type", "input", "output", "kernel", "stride", "pad", "count_pad"}); break;
        case LayerKind::Dense: f.allow({"type", "input", "output", "units", "bias"}); break;
        case LayerKind::BatchNorm:
        case LayerKind::L2Norm: f.allow({"type", "input", "output", "eps"}); break;
        case LayerKind::Add:
        case LayerKind::Concat: f.allow({"type", "inputs", "output"}); break;
        case LayerKind::ZeroPad: f.allow({"type", "input", "output", "rows", "cols", "channels"}); break;
        case LayerKind::Crop:
        case LayerKind::Resize: f.allow({"type", "input", "output", "rows", "cols"}); break;
        default: f.allow({"type", "input", "output"}); break;
    }
}

// Output extent of a sliding window, or kFree when the input is open.
int64_t windowExtent(int64_t in, int64_t kernel, int64_t stride, int64_t pad, int64_t padEnd, const char* axis) {
    if (in == kFree) return kFree;
    const int64_t padded = in + pad + padEnd;  // cannot overflow: all three stay below 2^31
    if (padded > kMaxInt) fail(std::string("the padded input ") + axis + " exceed " + number(kMaxInt));
    if (padded < kernel)
        fail("the kernel (" + number(kernel) + ") is larger than the padded input " + axis + " (" + number(padded) +
             ")");
    // The division rounds down, so a last partial step is dropped. Input 224, kernel 7, stride 2
    // and padding 3 + 3 give (230 - 7) / 2 + 1 = 112, leaving one padded row unused.
    return (padded - kernel) / stride + 1;
}

// True when no extent is open. Element counts are only taken of such shapes, since the -1 of kFree
// would make elementCount fail.
bool known(const TensorShape& s) { return s.channels != kFree && s.rows != kFree && s.cols != kFree; }

std::string describe(const TensorShape& s) {
    auto dim = [](int64_t v) { return v == kFree ? std::string("?") : number(v); };
    if (s.flat) return "a vector of " + dim(s.channels);
    return dim(s.channels) + " x " + dim(s.rows) + " x " + dim(s.cols) + " (channels x rows x cols)";
}

// An open extent matches anything here; the comparison takes effect when shapes are inferred again
// with real sizes.
bool sameExtent(int64_t a, int64_t b) { return a == kFree || b == kFree || a == b; }

// Computes the output shape of one layer and fails if it cannot take its input. The shapes of its
// inputs must already be filled in, which holds when layers are visited in model order. The result
// starts as a copy of the first input's shape, so kinds that keep it, such as ReLU or softmax,
// need no case of their own.
TensorShape layerOutput(const Model& model, const LayerSpec& layer, const std::vector<TensorShape>& shapes) {
    const TensorShape& in = shapes[size_t(layer.inputs[0])];
    TensorShape out = in;
    auto needSpatial = [&] {
        if (in.flat) fail("takes channels x rows x cols, not " + describe(in));
    };
    switch (layer.kind) {
        case LayerKind::Convolution:
            needSpatial();
            // Each group sees an equal share of channels and makes an equal share of filters. 32
            // channels and 64 filters fit 32 groups; 48 filters do not, as 48 % 32 is 16. Channels
            // are known here, because only flat tensors can have them open.
            if (in.channels % layer.groups != 0 || layer.filters % layer.groups != 0)
                fail("groups (" + number(layer.groups) + ") must divide the input channels (" + number(in.channels) +
                     ") and the filters (" + number(layer.filters) + ")");
            out.channels = layer.filters;
            out.rows = windowExtent(in.rows, layer.kernelRows, layer.strideRows, layer.padRows, layer.padRowsEnd, "rows");
            out.cols = windowExtent(in.cols, layer.kernelCols, layer.strideCols, layer.padCols, layer.padColsEnd, "cols");
            break;
        case LayerKind::MaxPool:
        case LayerKind::AvgPool:
            needSpatial();
            out.rows = windowExtent(in.rows, layer.kernelRows, layer.strideRows, layer.padRows, layer.padRowsEnd, "rows");
            out.cols = windowExtent(in.cols, layer.kernelCols, layer.strideCols, layer.padCols, layer.padColsEnd, "cols");
            break;
        case LayerKind::GlobalAvgPool:
            needSpatial();
            // Fixed even when the input extent is open, so a dense layer can follow in a model
            // that accepts images of varying size.
            out.rows = out.cols = 1;
            break;
        case LayerKind::ZeroPad: {
            needSpatial();
            auto grow = [](int64_t extent, int64_t before, int64_t after, const char* axis) {
                if (extent == kFree) return kFree;
                const int64_t padded = extent + before + after;  // each below 2^31
                if (padded > kMaxInt) fail(std::string("the padded ") + axis + " exceed " + number(kMaxInt));
                return padded;
            };
            out.rows = grow(in.rows, layer.padRows, layer.padRowsEnd, "rows");
            out.cols = grow(in.cols, layer.padCols, layer.padColsEnd, "cols");
            out.channels = grow(in.channels, layer.padChannels, layer.padChannelsEnd, "channels");
            break;
        }
        case LayerKind::Crop: {
            needSpatial();
            auto shrink = [](int64_t extent, int64_t before, int64_t after, const char* axis) {
                if (extent == kFree) return kFree;
                // At least one row or column must remain: of 10, removing 2 + 3 leaves 5, while
                // removing 4 + 6 is refused.
                if (before + after >= extent)  // each below 2^31
                    fail("removes " + number(before) + " + " + number(after) + " of the " + number(extent) + " " +
                         axis + ", leaving none");
                return extent - before - after;
            };
            out.rows = shrink(in.rows, layer.padRows, layer.padRowsEnd, "rows");
            out.cols = shrink(in.cols, layer.padCols, layer.padColsEnd, "cols");
            break;
        }
        case LayerKind::Resize:
            needSpatial();
            out.rows = layer.sizeRows;
            out.cols = layer.sizeCols;
            break;
        case LayerKind::BatchNorm:
        case LayerKind::PReLU:
        case LayerKind::Scale:
            // Their weight count is a multiple of the channels. These can be open only after
            // flattening an input of open size.
            if (in.channels == kFree) fail("needs a fixed number of channels, not " + describe(in));
            break;
        case LayerKind::Dense: {
            int64_t inputs = 0;
            // The size of the weight matrix depends on the number of input values, so an open
            // extent cannot be put off until the forward pass.
            if (!known(in)) fail("needs an input of fixed size, not " + describe(in));
            if (!elementCount({in.channels, in.rows, in.cols}, kMaxBlobElements, inputs))
                fail("input of " + describe(in) + " is too large");
            // A fresh shape has rows and cols of 1, which lets flat tensors go through the same
            // three-factor element counts as spatial ones.
            out = TensorShape();
            out.flat = true;
            out.channels = layer.units;
            break;
        }
        case LayerKind::Flatten: {
            out = TensorShape();
            out.flat = true;
            int64_t count = kFree;
            if (known(in) && !elementCount({in.channels, in.rows, in.cols}, kMaxBlobElements, count))
                fail("input of " + describe(in) + " is too large");
            // 512 x 7 x 7 becomes a vector of 25088. With an open extent the length stays open
            // too.
            out.channels = known(in) ? count : kFree;
            break;
        }
        case LayerKind::Add:
        case LayerKind::Concat:
            for (size_t i = 1; i < layer.inputs.size(); ++i) {
                const TensorShape& other = shapes[size_t(layer.inputs[i])];
                // Channels may differ for concatenation because that is the axis being joined; a
                // flat tensor never matches a spatial one, even at 1 x 1.
                const bool match = other.flat == in.flat && sameExtent(other.rows, in.rows) &&
                                   sameExtent(other.cols, in.cols) &&
                                   (layer.kind == LayerKind::Concat || sameExtent(other.channels, in.channels));
                if (!match)
                    fail("input " + quoted(model.tensorNames[size_t(layer.inputs[i])]) + " is " + describe(other) +
                         ", but " + quoted(model.tensorNames[size_t(layer.inputs[0])]) + " is " + describe(in));
                // An extent open in the first input is taken from a later input that knows it.
                if (out.rows == kFree) out.rows = other.rows;
                if (out.cols == kFree) out.cols = other.cols;
                if (layer.kind == LayerKind::Add) {
                    if (out.channels == kFree) out.channels = other.channels;
                } else if (out.channels != kFree) {
                    out.channels = other.channels == kFree ? kFree : out.channels + other.channels;
                    if (out.channels > kMaxBlobElements) fail("too many channels");
                }
            }
            break;
        default: break;
    }
    return out;
}

// Floats a layer takes from the weights file, given its input shape.
int64_t weightsOf(const LayerSpec& layer, const TensorShape& in) {
    int64_t count = 0;
    switch (layer.kind) {
        case LayerKind::Convolution:
            // 64 filters of 7 x 7 over 3 channels in one group take 64 * 3 * 7 * 7 = 9408 floats,
            // plus 64 for the bias, 9472 in all.
            if (!elementCount({layer.filters, in.channels / layer.groups, layer.kernelRows, layer.kernelCols},
                              kMaxBlobElements, count))
                fail("needs too many weights");
            return count + (layer.bias ? layer.filters : 0);
        case LayerKind::BatchNorm: return 4 * in.channels;  // mean, variance, scale, shift
        case LayerKind::PReLU: return in.channels;
        case LayerKind::Scale: return 2 * in.channels;  // scales, shifts
        case LayerKind::Dense:
            if (!elementCount({layer.units, in.channels, in.rows, in.cols}, kMaxBlobElements, count))
                fail("needs too many weights");
            return count + (layer.bias ? layer.units : 0);
        default: return 0;
    }
}

// Fills in everything that follows from the text alone; shapes and weight positions are left to
// parseModel. A failure partway leaves the model partly filled.
void readModel(const std::string& path, Model& model) {
    const std::string text = readModelText(path);
    model.folder = folderOf(path).string();
    json root;
    try {
        // The only place where JSON exceptions are caught. Code after it must check a value's type
        // before get, or the exception would pass the ModelError handler in parseModel.
        root = json::parse(text);
    } catch (const json::exception& e) {
        fail(std::string("not valid JSON (") + e.what() + ")");
    }
    Fields top(root, "the model");
    top.allow({"format", "version", "input", "weights", "layers", "output"});
    if (!top.has("format") || !top.raw("format").is_string() || top.raw("format").get<std::string>() != "cnn-model")
        fail("the model: \"format\" must be \"cnn-model\"");
    if (top.integer("version", 0, kMaxInt) != kFormatVersion)
        fail("the model: \"version\" " + number(top.integer("version", 0, kMaxInt)) + " is not supported (only " +
             number(kFormatVersion) + ")");

    Fields input(top.raw("input"), "the input");
    input.allow({"name", "channels", "rows", "cols"});
    // The input must be the first name pushed, because id 0 stands for it from here on.
    model.tensorNames.push_back(input.name("name"));
    model.inputChannels = input.integer("channels", 1, kMaxInt);
    model.inputRows = input.integer("rows", 1, kMaxInt, kFree);
    model.inputCols = input.integer("cols", 1, kMaxInt, kFree);

    const json& layers = top.raw("layers");
    if (!layers.is_array() || layers.empty()) fail("the model: \"layers\" must be a non-empty array");
    if (layers.size() > kMaxLayers) fail("the model has more than " + number(int64_t(kMaxLayers)) + " layers");

    // Maps the names defined so far to their ids. It grows as layers are read, so lookup finds
    // only earlier tensors. That rules out cycles and makes the order of the layers a valid order
    // to run them in.
    std::map<std::string, int> ids{{model.tensorNames[0], 0}};
    auto lookup = [&](const std::string& name, const std::string& context) {
        auto it = ids.find(name);
        if (it == ids.end()) fail(context + ": input tensor " + quoted(name) + " is not defined before it");
        return it->second;
    };
    for (size_t i = 0; i < layers.size(); ++i) {
        std::string context = "layer " + number(int64_t(i));
        // This first reader exists to get at the type; the second one below names the type in its
        // messages as well.
        Fields f(layers[i], context);
        if (!f.has("type") || !f.raw("type").is_string()) fail(context + ": \"type\" must be a layer type name");
        LayerSpec layer;
        layer.type = f.raw("type").get<std::string>();
        context += " (" + layer.type + ")";
        Fields fields(layers[i], context);
        layer.kind = kindOf(layer.type, context);
        allowedKeys(fields, layer.kind);
        if (layer.kind == LayerKind::Add || layer.kind == LayerKind::Concat) {
            for (const std::string& name : fields.names("inputs")) layer.inputs.push_back(lookup(name, context));
        } else {
            layer.inputs.push_back(lookup(fields.name("input"), context));
        }
        const std::string output = fields.name("output");
        // Checked after the inputs are looked up, so a layer cannot use its own output. The
        // input's name is taken too, so each name stands for one tensor.
        if (ids.count(output)) fail(context + ": output tensor " + quoted(output) + " is already defined");
        // The id is the index the name is about to get, so layer 0 writes tensor 1, layer 1 tensor
        // 2, and so on.
        layer.output = int(model.tensorNames.size());
        ids.emplace(output, layer.output);
        model.tensorNames.push_back(output);
        readLayer(fields, layer);
        model.layers.push_back(std::move(layer));
    }

    const std::string output = top.name("output");
    auto it = ids.find(output);
    if (it == ids.end()) fail("the model: output tensor " + quoted(output) + " is not defined");
    if (it->second == 0) fail("the model: the output must come from a layer, not the input");
    model.output = it->second;

    if (top.has("weights")) {
        if (!top.raw("weights").is_string()) fail("the model: \"weights\" must be a file name");
        model.weightsPath = resolveWeights(path, top.raw("weights").get<std::string>());
    }
}

}  // namespace

// Pooling layers with uneven sides are not reported here; the test covers convolution only.
bool padsUnevenly(const LayerSpec& layer) {
    return layer.kind == LayerKind::Convolution &&
           (layer.padRows != layer.padRowsEnd || layer.padCols != layer.padColsEnd);
}

// With one row or one column there is a single spatial axis left. An open extent is not 1, so it
// counts as reordering until the real size is known.
bool flattenReorders(const TensorShape& in) { return !in.flat && in.rows != 1 && in.cols != 1; }

bool hiddenStep(const LayerSpec& layer, const TensorShape& in, TensorShape& step) {
    // Set in every case, but only meaningful when the result is true. For flattening the step
    // keeps the input's shape; for convolution the extents below are enlarged.
    step = in;
    if (layer.kind == LayerKind::Flatten) return flattenReorders(in);
    if (!padsUnevenly(layer)) return false;
    // Each extent and padding stays below 2^31, so the sums cannot overflow.
    if (in.rows != kFree) step.rows = in.rows + layer.padRows + layer.padRowsEnd;
    if (in.cols != kFree) step.cols = in.cols + layer.padCols + layer.padColsEnd;
    return true;
}

std::string layerLabel(const Model& model, size_t index) {
    return "layer " + number(int64_t(index)) + " (" + model.layers[index].type + ")";
}

// Needs a model that readModel has filled, since it relies on tensor 0 and on inputs being defined
// before use. May be called again with other sizes. On failure the shapes filled so far remain in
// the output vector.
bool inferShapes(const Model& model, int64_t images, int64_t rows, int64_t cols, std::vector<TensorShape>& shapes,
                 std::string& error) {
    // parseModel passes the model's own shapes vector here, so this function must not read
    // model.shapes: it is overwritten while the layers are walked.
    shapes.assign(model.tensorNames.size(), TensorShape());
    shapes[0].channels = model.inputChannels;
    shapes[0].rows = rows;
    shapes[0].cols = cols;
    int64_t inputElements = 0;
    // The count includes the number of images: one image of 3 x 30000 x 30000 has 2700000000
    // elements and exceeds 2147483647. With an open size the check waits for a call that gives
    // real sizes.
    if (known(shapes[0]) &&
        !elementCount({images, model.inputChannels, rows, cols}, kMaxBlobElements, inputElements)) {
        error = "the input of " + describe(shapes[0]) + " for " + number(images) + " image(s) has more than " +
                number(kMaxBlobElements) + " elements";
        return false;
    }
    // Declared outside the try block so that the handler can name the layer that failed.
    size_t index = 0;
    try {
        for (index = 0; index < model.layers.size(); ++index) {
            const LayerSpec& layer = model.layers[index];
            TensorShape out = layerOutput(model, layer, shapes);
            int64_t elements = 0;
            if (known(out) && !elementCount({images, out.channels, out.rows, out.cols}, kMaxBlobElements, elements))
                fail("output of " + describe(out) + " for " + number(images) + " image(s) has more than " +
                     number(kMaxBlobElements) + " elements");
            TensorShape step;
            // The padded tensor can be larger than both the input and the output of the layer, for
            // example with a large stride, so it needs a check of its own.
            if (hiddenStep(layer, shapes[size_t(layer.inputs[0])], step) && known(step) &&
                !elementCount({images, step.channels, step.rows, step.cols}, kMaxBlobElements, elements))
                fail("its padded input of " + describe(step) + " for " + number(images) + " image(s) has more than " +
                     number(kMaxBlobElements) + " elements");
            shapes[size_t(layer.output)] = out;
        }
    } catch (const ModelError& e) {
        error = layerLabel(model, index) + ": " + e.text;
        return false;
    }
    return true;
}

// Starts from an empty model, so nothing of an earlier parse survives. When it returns false the
// model may be partly filled and should not be used.
bool parseModel(const std::string& path, Model& model, std::string& error) {
    model = Model();
    try {
        readModel(path, model);
    } catch (const ModelError& e) {
        error = e.text;
        return false;
    }
    // Run for a single image with the declared size. It must come before the weight counts, which
    // use the input shape of each layer.
    if (!inferShapes(model, 1, model.inputRows, model.inputCols, model.shapes, error)) return false;
    for (size_t i = 0; i < model.layers.size(); ++i) {
        LayerSpec& layer = model.layers[i];
        try {
            layer.weightCount = weightsOf(layer, model.shapes[size_t(layer.inputs[0])]);
        } catch (const ModelError& e) {
            error = layerLabel(model, i) + ": " + e.text;
            return false;
        }
        // Offsets count floats, not bytes, and follow layer order without gaps: if layer 0 takes
        // 9472 weights, the next layer starts at 9472. Reordering layers therefore changes where
        // their weights are expected. A layer without weights gets the current total and a count
        // of 0.
        layer.weightOffset = model.weightTotal;
        model.weightTotal += layer.weightCount;
    }
    if (model.weightTotal > 0 && model.weightsPath.empty()) {
        error = "the layers need " + number(model.weightTotal) + " weights, but the model names no \"weights\" file";
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace cnn
