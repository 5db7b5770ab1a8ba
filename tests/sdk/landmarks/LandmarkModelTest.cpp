/*
 * Checks the landmark model loader on files built from a small fixture spec. A test adjusts or
 * damages the spec, serialises it with writeModel, and loadBytes puts the bytes in a temporary
 * file and hands them to the loader. The outcome comes back as a LoadResult, the model with the
 * log lines of that load, and both are compared exactly. A refusal in the text part of a file is
 * silent, while one in the binary part logs a single read error naming the file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "landmarks/LandmarkEngine.h"
#include "sdk/landmarks/LandmarkFixtures.h"
#include "support/LogCapture.h"

namespace {

using namespace ovrin_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct LoadResult {
    // Null when the loader refused the file; otherwise freed through landmarkFreeModel.
    ModelPtr model;
    std::vector<std::string> log;  // what the load logged
};

// Loads path; nothing may reach the standard output.
LoadResult load(const std::string& path) {
    // Must exist before the load starts, so that its messages end up in log.texts().
    LogCapture log;
    CaptureStdout();
    ModelPtr model(lumk::landmarkLoadModel(path.c_str()));
    EXPECT_EQ(GetCapturedStdout(), "");
    return {std::move(model), log.texts()};
}

// The temporary directory lives until this returns, so the file is there for the whole load. The
// path is handed out because the read error contains it.
LoadResult loadBytes(const std::vector<uint8_t>& bytes, std::string* path = nullptr) {
    TempDir dir;
    const std::string file = (dir.fsPath() / "flandmark_model.dat").string();
    writeFile(file, bytes);
    if (path) *path = file;
    return load(file);
}

// The complete expected log: comparing whole vectors also catches a second message.
std::vector<std::string> readError(const std::string& path) {
    return {"[landmarkLoadModel] Error reading file " + path};
}

// Search rectangles are x0, y0, x1, y1 with both ends included: {7, 7, 8, 8} covers 2 x 2 = 4
// cells and {2, 4, 2, 6} covers 1 x 3 = 3. Differing counts per node let a test notice when one
// node's count is used for another.
ModelSpec twoCandidateSpec() {
    FixtureOptions o = singleCandidateOptions(singlePositions());
    o.searchRects[0] = {7, 7, 8, 8};    // 4 root candidates
    o.searchRects[1] = {5, 5, 6, 5};    // 2
    o.searchRects[5] = {2, 4, 2, 6};    // 3
    o.searchRects[7] = {8, 9, 8, 10};   // 2
    o.windowSide = 5;
    o.depth = 2;
    return makeFixture(o);
}

TEST(LandmarksModel, ReadsEveryFieldOfTheFile) {
    ModelSpec spec = twoCandidateSpec();
    spec.marginX = 15;
    spec.marginY = -3;
    spec.weightUnused = 77;
    spec.nodes[3].windows[0][3] = 1;  // mirrored
    // 0x10000 | 5 keeps the low half equal to the fixture's window side of 5, so the file still
    // loads.
    spec.nodes[2].windowRows = 0x10000 | 5;  // only the low 16 bits count
    // Two rows by node 5's three candidates, hence six values; they come back below as
    // tables[1][1].
    edgeEntry(spec, 5, 1).values = {1, 2, 3, 4, 5, 6};
    spec.weights.back() = 0.125;
    const LoadResult r = loadBytes(writeModel(spec));
    ASSERT_TRUE(r.model);
    EXPECT_TRUE(r.log.empty());
    const lumk::LandmarkModel& m = *r.model;
    EXPECT_EQ(m.nodeCount, 8);
    EXPECT_EQ(m.baseWidth, 16);
    EXPECT_EQ(m.marginX, 15);
    EXPECT_EQ(m.marginY, -3);
    EXPECT_EQ(m.weightUnused, 77);
    EXPECT_EQ(m.weightCount, int32_t(spec.weights.size()));
    EXPECT_EQ(m.weights.back(), 0.125);
    EXPECT_EQ(m.nodes[0].candidates, 4);
    EXPECT_EQ(m.nodes[5].candidates, 3);
    EXPECT_EQ(m.nodes[2].windowRows, 5);
    EXPECT_EQ(m.nodes[0].depth, 2);
    EXPECT_EQ(m.nodes[3].windows[3], 1);
    // Weight positions count from 1: node 0 takes 1 to 2304, so node 1 starts at 2305.
    EXPECT_EQ(m.unaryStart(1), 256 * 9 + 1);  // node 0 has 9 LBP positions
    // Range ends are inclusive, so the last node's range ends on the last weight itself.
    EXPECT_EQ(m.deformationEnd(7), m.weightCount);
    EXPECT_EQ(m.searchRects[7 * 4 + 3], 10);
    // 4 root candidates x 5 columns.
    EXPECT_EQ(m.tables[0].size(), 20u);
    EXPECT_EQ(m.tables[1][1].values, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m.tables[1][1].cols, 3);
    EXPECT_EQ(m.frame.size(), 256u);
}

TEST(LandmarksModel, MissingFileIsLogged) {
    const LoadResult r = load("/nonexistent/flandmark_model.dat");
    EXPECT_FALSE(r.model);
    EXPECT_EQ(r.log, std::vector<std::string>{"[landmarkLoadModel] Error opening file /nonexistent/flandmark_model.dat"});
}

TEST(LandmarksModel, TruncatedFilesAreRefusedAtEverySection) {
    ModelLayout layout;
    const std::vector<uint8_t> full = writeModel(twoCandidateSpec(), &layout);
    // A cut at binaryStart leaves the text part whole, so it already counts as a read error. The
    // cut at end - 1 loses just the final byte.
    std::vector<size_t> cuts = {layout.binaryStart, layout.weightMap, layout.searchRects, layout.end - 1};
    for (size_t n : layout.nodes) cuts.push_back(n);
    for (size_t t : layout.tables) cuts.push_back(t);
    std::vector<size_t> all;
    // Cuts fall on each section start and 1, 5 and 9 bytes later, so reads also stop in the middle
    // of a value. Offsets reaching the full size are dropped, since nothing would be missing.
    for (size_t c : cuts)
        for (size_t d : {size_t(0), size_t(1), size_t(5), size_t(9)})
            if (c + d < full.size()) all.push_back(c + d);
    for (size_t cut : all) {
        SCOPED_TRACE(cut);
        std::string path;
        const LoadResult r = loadBytes(std::vector<uint8_t>(full.begin(), full.begin() + long(cut)), &path);
        EXPECT_FALSE(r.model);
        EXPECT_EQ(r.log, readError(path));
    }
    // Inside the text part: no message.
    for (size_t cut : {size_t(0), size_t(1), size_t(4), layout.binaryStart / 2}) {
        SCOPED_TRACE(cut);
        const LoadResult r = loadBytes(std::vector<uint8_t>(full.begin(), full.begin() + long(cut)));
        EXPECT_FALSE(r.model);
        EXPECT_TRUE(r.log.empty());
    }
}

// Each case damages a fresh valid spec. Where one change would upset a second check, the case
// adjusts the related fields too, so that the named rule is the one broken.
TEST(LandmarksModel, FilesThatBreakAnInvariantAreRefused) {
    const int32_t big = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        std::function<void(ModelSpec&)> damage;
        bool binary;  // refused in the binary part, with the read error
    };
    const std::vector<Case> cases = {
        // Text part.
        {"seven nodes", [](ModelSpec& s) { s.nodeCountChar = 7; }, false},
        {"zero base width", [](ModelSpec& s) { s.baseWidth = 0; }, false},
        {"negative base height", [](ModelSpec& s) { s.baseHeight = -16; }, false},
        {"frame rows differ from the base height", [](ModelSpec& s) { s.frameRows = 15; }, false},
        {"frame columns differ from the base width", [](ModelSpec& s) { s.frameCols = 17; }, false},
        {"negative weight count", [](ModelSpec& s) { s.weightCount = -2; }, false},
        {"entry width 3", [](ModelSpec& s) { s.nodes[4].entryWidth = 3; }, false},
        {"no candidates", [](ModelSpec& s) { s.nodes[6].candidates = 0; }, false},
        {"negative candidates", [](ModelSpec& s) { s.nodes[6].candidates = -2; }, false},
        {"table 0 rows differ from the root candidates", [](ModelSpec& s) { s.tableRows[0] = 3; }, false},
        {"table 0 with four columns", [](ModelSpec& s) { s.tableCols[0] = 4; }, false},
        {"table 1 shape", [](ModelSpec& s) { s.tableRows[1] = 1; }, false},
        {"table 2 negative", [](ModelSpec& s) { s.tableRows[2] = -1; s.tableCols[2] = -1; }, false},
        // Binary part.
        {"weight count beyond the file", [big](ModelSpec& s) { s.weightCount = big; }, true},
        {"base width beyond 512", [](ModelSpec& s) { s.baseWidth = 513; }, false},
        {"more candidates than frame pixels", [](ModelSpec& s) {
             // 257 candidates for 256 pixels. The table rows follow, or their mismatch with the
             // root candidates would refuse the file first.
             s.nodes[0].candidates = 16 * 16 + 1;
             s.tableRows[0] = 16 * 16 + 1;
         }, false},
        {"candidates beyond the file", [](ModelSpec& s) {
             // 512 is the largest base size accepted and the count equals the pixel count, so the
             // text part passes and the refusal comes from the binary part.
             s.baseWidth = s.baseHeight = 512;
             s.nodes[0].candidates = 512 * 512;
             s.tableRows[0] = 512 * 512;
         }, true},
        {"candidates differ from the search area", [](ModelSpec& s) {
             // The extra window keeps the window list in step with the count; the search rectangle
             // still covers two cells.
             s.nodes[7].candidates = 3;
             s.nodes[7].windows.push_back(s.nodes[7].windows[0]);
         }, true},
        {"inverted search rectangle", [](ModelSpec& s) { s.nodes[3].searchRect = {6, 12, 5, 12}; }, true},
        {"window left of the frame", [](ModelSpec& s) { s.nodes[2].windows[0][1] = 0; }, true},
        {"window right of the frame", [](ModelSpec& s) { s.nodes[2].windows[0][1] = 13; }, true},
        {"window above the frame", [](ModelSpec& s) { s.nodes[1].windows[1][2] = 0; }, true},
        {"window below the frame", [](ModelSpec& s) { s.nodes[1].windows[1][2] = 14; }, true},
        {"window wider than the frame", [](ModelSpec& s) { s.nodes[4].windowCols = 17; }, true},
        {"window left column overflowing", [big](ModelSpec& s) { s.nodes[4].windows[0][1] = big; }, true},
        {"window of no rows", [](ModelSpec& s) { s.nodes[4].windowRows = 0x10000; }, true},
        {"plane 2", [](ModelSpec& s) { s.nodes[0].windows[2][0] = 2; }, true},
        {"pyramid depth 0", [](ModelSpec& s) { s.nodes[5].depth = 0; }, true},
        {"unary range too short", [](ModelSpec& s) { s.nodes[3].weightRanges[1] -= 1; }, true},
        {"unary range past the weights", [](ModelSpec& s) {
             s.nodes[7].weightRanges[0] = s.nodes[7].weightRanges[2];
             // Positions count from 1, so weights.size() is the last valid end and this is one
             // past it.
             s.nodes[7].weightRanges[1] = int32_t(s.weights.size()) + 1;
         }, true},
        {"unary start 0", [](ModelSpec& s) { s.nodes[0].weightRanges[0] = 0; }, true},
        {"deformation range past the weights", [](ModelSpec& s) {
             // Both ends move together: the length stays right and only the upper bound is
             // crossed.
             s.nodes[7].weightRanges[2] += 1;
             s.nodes[7].weightRanges[3] += 1;
         }, true},
        {"deformation lengths differ", [](ModelSpec& s) { s.nodes[4].weightRanges[3] -= 1; }, true},
        {"deformation range inverted", [](ModelSpec& s) {
             // With inclusive ends, start - 1 would be an empty range; start - 2 gives length -1.
             s.nodes[1].weightRanges[3] = s.nodes[1].weightRanges[2] - 2;
         }, true},
        {"entry rows differ from the deformation length", [](ModelSpec& s) {
             // Node 3 has one candidate, so one row holds one value. Resizing the values keeps the
             // rest of the file aligned.
             SpecEntry& e = edgeEntry(s, 3, 1);
             e.rows = 1;
             e.values.resize(1);
         }, true},
        {"entry columns differ from the child candidates", [](ModelSpec& s) {
             // Two rows x two columns = 4 values, while node 5 has three candidates.
             SpecEntry& e = edgeEntry(s, 5, 0);
             e.cols = 2;
             e.values.resize(4);
         }, true},
        {"leaf table entry for the wrong child", [](ModelSpec& s) {
             SpecEntry& e = s.tables[2][0];
             e.cols = 3;  // node 5's count, not node 6's
             e.values.resize(6);
         }, true},
        {"negative entry size", [](ModelSpec& s) { edgeEntry(s, 1, 0).rows = -2; }, true},
        {"entry values beyond the file", [big](ModelSpec& s) {
             // The product is about 2^62, too large for 32 bits, while the file holds only the
             // fixture's few values.
             SpecEntry& e = edgeEntry(s, 7, 3);
             e.rows = big;
             e.cols = big;
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelSpec spec = twoCandidateSpec();
        c.damage(spec);
        std::string path;
        const LoadResult r = loadBytes(writeModel(spec), &path);
        EXPECT_FALSE(r.model);
        // A text-part case must leave the log empty, so a refusal at the wrong stage fails too.
        EXPECT_EQ(r.log, c.binary ? readError(path) : std::vector<std::string>{});
    }
}

}  // namespace
