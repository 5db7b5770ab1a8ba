// The stream manager's three settings records: validation, loading and
// saving through a settings provider, and the shipped settings file.

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "StreamFakes.h"
#include "kyt/Log.h"
#include "lumk/core/Config.h"
#include "support/LogCapture.h"

using lumk::IStreamManager;
using lumk::Ref;
using lumk::Value;
using namespace stream_test;

namespace {

using Filtering = IStreamManager::FilteringSettings;
using Processing = IStreamManager::ProcessingSettings;
using Extraction = IStreamManager::ExtractionSettings;

constexpr const char* kF = "StreamManager::FilteringSettings";
constexpr const char* kP = "StreamManager::ProcessingSettings";
constexpr const char* kE = "StreamManager::ExtractionSettings";
// NaN compares false with everything, so a range check written as a chain of refusing comparisons
// lets it through. The last filtering case pins that down.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Ties the eleven fields by reference and compares them exactly, without the tolerance of
// EXPECT_FLOAT_EQ. A field added to the record has to be added on both sides here, or its loss in
// a save and load goes unnoticed. A record that holds NaN does not even equal itself.
bool same(const Filtering& a, const Filtering& b) {
    return std::tie(a.detectionSmoothing, a.overlapThreshold, a.confidenceThreshold, a.detectionCutoffSizeThreshold,
                    a.blurrinessThreshold, a.yawThreshold, a.pitchThreshold, a.rollThreshold, a.confirmationThreshold,
                    a.gridSpacing, a.adaptiveGridEnabled) ==
           std::tie(b.detectionSmoothing, b.overlapThreshold, b.confidenceThreshold, b.detectionCutoffSizeThreshold,
                    b.blurrinessThreshold, b.yawThreshold, b.pitchThreshold, b.rollThreshold, b.confirmationThreshold,
                    b.gridSpacing, b.adaptiveGridEnabled);
}
// The same exact comparison for the five processing fields.
bool same(const Processing& a, const Processing& b) {
    return std::tie(a.frameQueueSize, a.scaleFactor, a.replaceSmallerDetections, a.autoLevels, a.verboseLog) ==
           std::tie(b.frameQueueSize, b.scaleFactor, b.replaceSmallerDetections, b.autoLevels, b.verboseLog);
}
bool same(const Extraction& a, const Extraction& b) {
    return std::tie(a.confidenceRejectThreshold, a.similarityThreshold, a.verboseLog) ==
           std::tie(b.confidenceRejectThreshold, b.similarityThreshold, b.verboseLog);
}

// Spells the defaults out as literals instead of comparing with default-constructed records, so a
// changed initialiser in the record types fails here. It serves both a new manager and one loaded
// from the shipped file, which ties the two sets of defaults together.
void expectDefaults(IStreamManager& m) {
    const Filtering& f = m.getFilteringSettings();
    EXPECT_FLOAT_EQ(f.detectionSmoothing, 0.5f);
    EXPECT_FLOAT_EQ(f.overlapThreshold, 0.4f);
    EXPECT_FLOAT_EQ(f.confidenceThreshold, 0.6f);
    EXPECT_FLOAT_EQ(f.detectionCutoffSizeThreshold, 0.15f);
    EXPECT_FLOAT_EQ(f.blurrinessThreshold, 0.7f);
    EXPECT_FLOAT_EQ(f.yawThreshold, 180.f);
    EXPECT_FLOAT_EQ(f.pitchThreshold, 180.f);
    EXPECT_FLOAT_EQ(f.rollThreshold, 180.f);
    EXPECT_EQ(f.confirmationThreshold, 5);
    EXPECT_EQ(f.gridSpacing, 10);
    EXPECT_TRUE(f.adaptiveGridEnabled);
    const Processing& p = m.getProcessingSettings();
    EXPECT_EQ(p.frameQueueSize, 10);
    EXPECT_FLOAT_EQ(p.scaleFactor, 1.f);
    EXPECT_TRUE(p.replaceSmallerDetections);
    EXPECT_TRUE(p.autoLevels);
    EXPECT_FALSE(p.verboseLog);
    const Extraction& e = m.getExtractionSettings();
    EXPECT_FLOAT_EQ(e.confidenceRejectThreshold, 0.25f);
    EXPECT_FLOAT_EQ(e.similarityThreshold, 0.5f);
    EXPECT_FALSE(e.verboseLog);
}

TEST(StreamSettings, NewManagerHoldsTheDefaults) {
    Rig rig;
    auto manager = rig.manager();
    expectDefaults(*manager);
}

// One row of a validation table. The change is applied to a default-constructed record, so a
// refusal can be blamed on the field the row touches, the defaults themselves being accepted.
template <class R>
struct SetterCase {
    const char* what;
    std::function<void(R&)> change;
    bool accepted;
};

// Drives one setter through a table by member pointers, so the three record types share the same
// checks. A single manager serves the whole table: an accepted record stays in place and is what
// the next refused one must leave untouched.
template <class R>
void runSetterCases(const std::vector<SetterCase<R>>& cases, bool (IStreamManager::*set)(const R&),
                    const R& (IStreamManager::*get)(), const char* message) {
    Rig rig;
    auto manager = rig.manager();
    for (const auto& c : cases) {
        // Starts from the defaults again, so a bad value from the row before does not carry over.
        R record;
        c.change(record);
        // This has to be a copy. The getter returns a reference, and comparing through it after
        // the call could compare the manager's record with itself.
        const R before = ((*manager).*get)();
        // A new capture for each row, so the texts below belong to this one setter call.
        ovrin_test::LogCapture log;
        EXPECT_EQ(((*manager).*set)(record), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_TRUE(log.empty()) << c.what;
        } else {
            // The whole list is compared, so a refusal must log its message exactly once and
            // nothing else.
            EXPECT_EQ(log.texts(), std::vector<std::string>{message}) << c.what;
            EXPECT_TRUE(same(before, ((*manager).*get)())) << c.what;
        }
    }
}

TEST(StreamSettings, FilteringValidation) {
    // The rows walk the edges of the accepted ranges: smoothing from 0 up to but not including 1,
    // overlap strictly between 0 and 1, confidence above 0 up to and including 1, cutoff from 0 to
    // 1 with both ends, angles from 0 to 180 degrees, confirmation and grid spacing from 1. The
    // blur threshold has no check, so even -5 is taken.
    const std::vector<SetterCase<Filtering>> cases = {
        {"defaults", [](Filtering&) {}, true},
        {"smoothing 0", [](Filtering& s) { s.detectionSmoothing = 0.f; }, true},
        {"smoothing 1", [](Filtering& s) { s.detectionSmoothing = 1.f; }, false},
        {"smoothing < 0", [](Filtering& s) { s.detectionSmoothing = -0.01f; }, false},
        {"overlap 0", [](Filtering& s) { s.overlapThreshold = 0.f; }, false},
        {"overlap 1", [](Filtering& s) { s.overlapThreshold = 1.f; }, false},
        {"overlap 0.99", [](Filtering& s) { s.overlapThreshold = 0.99f; }, true},
        {"confidence 0", [](Filtering& s) { s.confidenceThreshold = 0.f; }, false},
        {"confidence 1", [](Filtering& s) { s.confidenceThreshold = 1.f; }, true},
        {"confidence 1.01", [](Filtering& s) { s.confidenceThreshold = 1.01f; }, false},
        {"cutoff 0", [](Filtering& s) { s.detectionCutoffSizeThreshold = 0.f; }, true},
        {"cutoff 1", [](Filtering& s) { s.detectionCutoffSizeThreshold = 1.f; }, true},
        {"cutoff 1.5", [](Filtering& s) { s.detectionCutoffSizeThreshold = 1.5f; }, false},
        {"blur untested", [](Filtering& s) { s.blurrinessThreshold = -5.f; }, true},
        {"yaw 0", [](Filtering& s) { s.yawThreshold = 0.f; }, true},
        {"yaw 181", [](Filtering& s) { s.yawThreshold = 181.f; }, false},
        {"pitch -1", [](Filtering& s) { s.pitchThreshold = -1.f; }, false},
        {"roll 180.5", [](Filtering& s) { s.rollThreshold = 180.5f; }, false},
        {"confirmation 0", [](Filtering& s) { s.confirmationThreshold = 0; }, false},
        {"confirmation 1", [](Filtering& s) { s.confirmationThreshold = 1; }, true},
        {"grid 0", [](Filtering& s) { s.gridSpacing = 0; }, false},
        {"grid 1", [](Filtering& s) { s.gridSpacing = 1; }, true},
        {"no adaptive grid", [](Filtering& s) { s.adaptiveGridEnabled = false; }, true},
        {"NaN passes the comparisons", [](Filtering& s) { s.overlapThreshold = kNaN; }, true},
    };
    // The NaN row has to stay behind the refused ones. Once it is accepted the manager holds a
    // NaN, and a later refusal would fail the unchanged check in runSetterCases, because NaN is
    // not equal to NaN even when nothing was written.
    runSetterCases(cases, &IStreamManager::setFilteringSettings, &IStreamManager::getFilteringSettings,
                   "[StreamManager] Filtering settings are invalid.");
}

TEST(StreamSettings, ProcessingValidation) {
    // The queue takes 1 to 250 frames with both ends included. The scale factor must be above 0
    // and at most 1, so a frame can be shrunk but not enlarged; the upper end itself is covered by
    // the default of 1.
    const std::vector<SetterCase<Processing>> cases = {
        {"defaults", [](Processing&) {}, true},
        {"queue 0", [](Processing& s) { s.frameQueueSize = 0; }, false},
        {"queue 1", [](Processing& s) { s.frameQueueSize = 1; }, true},
        {"queue 250", [](Processing& s) { s.frameQueueSize = 250; }, true},
        {"queue 251", [](Processing& s) { s.frameQueueSize = 251; }, false},
        {"scale 0", [](Processing& s) { s.scaleFactor = 0.f; }, false},
        {"scale 0.25", [](Processing& s) { s.scaleFactor = 0.25f; }, true},
        {"scale 1.01", [](Processing& s) { s.scaleFactor = 1.01f; }, false},
        {"flags untested", [](Processing& s) { s.autoLevels = s.verboseLog = s.replaceSmallerDetections = false; },
         true},
    };
    runSetterCases(cases, &IStreamManager::setProcessingSettings, &IStreamManager::getProcessingSettings,
                   "[StreamManager] Processing settings are invalid.");
}

TEST(StreamSettings, ExtractionValidation) {
    // Both thresholds take the closed range 0 to 1, unlike the filtering confidence, which refuses
    // 0.
    const std::vector<SetterCase<Extraction>> cases = {
        {"defaults", [](Extraction&) {}, true},
        {"reject 0", [](Extraction& s) { s.confidenceRejectThreshold = 0.f; }, true},
        {"reject 1", [](Extraction& s) { s.confidenceRejectThreshold = 1.f; }, true},
        {"reject -0.1", [](Extraction& s) { s.confidenceRejectThreshold = -0.1f; }, false},
        {"similarity 1.1", [](Extraction& s) { s.similarityThreshold = 1.1f; }, false},
        {"similarity 0", [](Extraction& s) { s.similarityThreshold = 0.f; }, true},
    };
    runSetterCases(cases, &IStreamManager::setExtractionSettings, &IStreamManager::getExtractionSettings,
                   "[StreamManager] Extraction settings are invalid.");
}

// Joins section and parameter with a slash, so a mismatch prints as readable text. The section
// names contain colons but no slash, which lets the shipped file test split at the first one.
std::vector<std::string> keysOf(const std::vector<lumk::Key>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.section + "/" + k.parameter);
    return out;
}

// The order in which loading asks for the keys and saving writes them: 11 filtering, 5 processing
// and 3 extraction keys, 19 in all. It is not the order of the fields in same(), as
// blurrinessThreshold comes second here. Two tests compare against it position by position, so
// reordering the manager's reads or writes means changing this list.
const std::vector<std::string> kKeyOrder = {
    std::string(kF) + "/detectionSmoothing",
    std::string(kF) + "/blurrinessThreshold",
    std::string(kF) + "/overlapThreshold",
    std::string(kF) + "/confidenceThreshold",
    std::string(kF) + "/detectionCutoffSizeThreshold",
    std::string(kF) + "/confirmationThreshold",
    std::string(kF) + "/gridSpacing",
    std::string(kF) + "/adaptiveGridEnabled",
    std::string(kF) + "/yawThreshold",
    std::string(kF) + "/pitchThreshold",
    std::string(kF) + "/rollThreshold",
    std::string(kP) + "/frameQueueSize",
    std::string(kP) + "/replaceSmallerDetections",
    std::string(kP) + "/scaleFactor",
    std::string(kP) + "/autoLevels",
    std::string(kP) + "/verboseLog",
    std::string(kE) + "/confidenceRejectThreshold",
    std::string(kE) + "/similarityThreshold",
    std::string(kE) + "/verboseLog",
};

TEST(StreamSettings, NullProviderIsRefused) {
    Rig rig;
    auto manager = rig.manager();
    // Pass 0 loads and pass 1 saves; both must give the same result and the same message.
    for (int save = 0; save < 2; ++save) {
        ovrin_test::LogCapture log;
        const lumk::Result r = save ? manager->saveSettings(nullptr) : manager->loadSettings(nullptr);
        EXPECT_EQ(r, lumk::Result::InvalidInput);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[StreamManager] Settings provider is null."});
    }
    // The null check comes before the detector is asked to load its own settings.
    EXPECT_EQ(rig.detector->loads.load(), 0);
}

TEST(StreamSettings, LoadReadsEveryKeyInOrderAndTakesTypedValuesOnly) {
    Rig rig;
    auto manager = rig.manager();
    // Values of the right type are taken; a key of another type keeps the
    // default, not the current value.
    Filtering current = manager->getFilteringSettings();
    // 33 is neither the default 10 nor the 4 stored below. Reading 10 after the load therefore
    // shows that the mistyped key fell back to the default, rather than keeping the current value
    // or being converted.
    current.gridSpacing = 33;
    // The provider has no such key, so the load has to turn this back to true.
    current.adaptiveGridEnabled = false;
    ASSERT_TRUE(manager->setFilteringSettings(current));
    auto provider = make<RecordingProvider>();
    provider->put(kF, "overlapThreshold", Value::makeFloat(0.25f));
    provider->put(kF, "gridSpacing", Value::makeFloat(4.f));  // wrong type
    provider->put(kF, "confirmationThreshold", Value::makeInt(2));
    provider->put(kF, "yawThreshold", Value::makeFloat2(30.f, 1.f));  // wrong type
    provider->put(kP, "scaleFactor", Value::makeInt(1));              // wrong type
    // Booleans travel as integers. The default is true, so a false afterwards can only have come
    // from this 0.
    provider->put(kP, "autoLevels", Value::makeInt(0));
    provider->put(kP, "replaceSmallerDetections", Value::makeInt(7));  // any non-zero is true
    provider->put(kE, "verboseLog", Value::makeInt(1));
    provider->put(kE, "confidenceRejectThreshold", Value::makeString("0.9"));  // wrong type
    ovrin_test::LogCapture log;
    EXPECT_EQ(manager->loadSettings(provider.get()), lumk::Result::Ok);
    // Only the load's own line, which verboseLog does not govern.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[StreamManager] Loading settings from \"recording.conf\"."});
    // Guards the iterator arithmetic below, which would run past the end if fewer than 19 keys
    // were read. More are allowed, since the provider is also handed to the detector, and reads
    // after the first 19 are not compared.
    ASSERT_GE(provider->read.size(), kKeyOrder.size());
    EXPECT_EQ(keysOf(std::vector<lumk::Key>(provider->read.begin(), provider->read.begin() + kKeyOrder.size())),
              kKeyOrder);
    const Filtering& f = manager->getFilteringSettings();
    EXPECT_FLOAT_EQ(f.overlapThreshold, 0.25f);
    EXPECT_EQ(f.gridSpacing, 10);
    EXPECT_EQ(f.confirmationThreshold, 2);
    EXPECT_FLOAT_EQ(f.yawThreshold, 180.f);
    EXPECT_TRUE(f.adaptiveGridEnabled);  // absent reads as true
    const Processing& p = manager->getProcessingSettings();
    EXPECT_FLOAT_EQ(p.scaleFactor, 1.f);
    EXPECT_FALSE(p.autoLevels);
    EXPECT_TRUE(p.replaceSmallerDetections);
    EXPECT_FALSE(p.verboseLog);  // absent reads as false
    const Extraction& e = manager->getExtractionSettings();
    EXPECT_TRUE(e.verboseLog);
    EXPECT_FLOAT_EQ(e.confidenceRejectThreshold, 0.25f);
    // The detector loads its own settings once for each load of the manager.
    EXPECT_EQ(rig.detector->loads.load(), 1);
}

TEST(StreamSettings, RefusedRecordKeepsThePreviousOneAndTheOthersAreApplied) {
    Rig rig;
    auto manager = rig.manager();
    // Both values differ from the defaults and from what the provider holds, so the checks at the
    // end can tell which of the three sources won.
    Processing previous;
    previous.frameQueueSize = 42;
    previous.scaleFactor = 0.5f;
    ASSERT_TRUE(manager->setProcessingSettings(previous));
    auto provider = make<RecordingProvider>();
    provider->put(kP, "frameQueueSize", Value::makeInt(0));
    // Valid by itself, but it shares a record with the queue size of 0. Records are taken or
    // refused whole, so the scale stays at 0.5 and does not become 0.75.
    provider->put(kP, "scaleFactor", Value::makeFloat(0.75f));
    provider->put(kF, "gridSpacing", Value::makeInt(20));
    provider->put(kE, "similarityThreshold", Value::makeFloat(0.3f));
    ovrin_test::LogCapture log;
    // The result reports the failure even though the other two records were applied. A caller
    // can't read it as nothing having changed.
    EXPECT_EQ(manager->loadSettings(provider.get()), lumk::Result::InvalidInput);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[StreamManager] Loading settings from \"recording.conf\".",
                                                     "[StreamManager] Processing settings are invalid."}));
    EXPECT_EQ(manager->getProcessingSettings().frameQueueSize, 42);
    EXPECT_FLOAT_EQ(manager->getProcessingSettings().scaleFactor, 0.5f);
    EXPECT_EQ(manager->getFilteringSettings().gridSpacing, 20);
    EXPECT_FLOAT_EQ(manager->getExtractionSettings().similarityThreshold, 0.3f);
    // A refused record does not stop the load before the detector's turn.
    EXPECT_EQ(rig.detector->loads.load(), 1);
}

TEST(StreamSettings, DetectorRefusalOrAbsenceFailsTheLoad) {
    Rig rig;
    // The manager's own records are fine here, as an empty provider yields the defaults, so the
    // failure comes from the detector alone.
    rig.detector->loadResult = lumk::Result::InvalidInput;
    auto manager = rig.manager();
    auto provider = make<RecordingProvider>();
    EXPECT_EQ(manager->loadSettings(provider.get()), lumk::Result::InvalidInput);

    Rig bare;
    // Taken away before the manager is made, so this manager has no detector from the start.
    bare.detectors->detector.reset();
    auto without = bare.manager();
    provider->put(kF, "gridSpacing", Value::makeInt(12));
    EXPECT_EQ(without->loadSettings(provider.get()), lumk::Result::ModuleNotInitialized);
    EXPECT_EQ(without->getFilteringSettings().gridSpacing, 12);  // its own records still load
    // Saving tolerates the missing detector that makes loading fail.
    EXPECT_EQ(without->saveSettings(provider.get()), lumk::Result::Ok);
}

TEST(StreamSettings, SaveWritesEveryKeyTypedAndLoadRestoresIt) {
    Rig rig;
    auto manager = rig.manager();
    // Gives a confirmation threshold of 7 and a fixed grid, as the saved values below confirm.
    // Together with the fields set next, each record differs from its defaults, so the load at the
    // end has something to restore.
    Filtering f = plainFiltering(7);
    f.yawThreshold = 45.f;
    f.blurrinessThreshold = 0.33f;
    Processing p;
    p.frameQueueSize = 3;
    p.scaleFactor = 0.5f;
    p.autoLevels = false;
    p.verboseLog = true;
    Extraction e;
    e.similarityThreshold = 0.8f;
    e.verboseLog = true;
    ASSERT_TRUE(manager->setFilteringSettings(f));
    ASSERT_TRUE(manager->setProcessingSettings(p));
    ASSERT_TRUE(manager->setExtractionSettings(e));

    auto provider = make<RecordingProvider>();
    ovrin_test::LogCapture log;
    EXPECT_EQ(manager->saveSettings(provider.get()), lumk::Result::Ok);
    EXPECT_TRUE(log.contains("[StreamManager] Saving settings to \"recording.conf\"."));
    EXPECT_EQ(rig.detector->saves.load(), 1);
    // 19 keys of the manager and one of the detector make 20. It is an ASSERT because the iterator
    // arithmetic below relies on the size.
    ASSERT_EQ(provider->written.size(), kKeyOrder.size() + 1);  // and the detector's key
    EXPECT_EQ(keysOf(std::vector<lumk::Key>(provider->written.begin(), provider->written.begin() + kKeyOrder.size())),
              kKeyOrder);
    const auto value = [&](const char* s, const char* k) { return provider->entries[lumk::Key(s, k)].value; };
    // The type matters as much as the number: loading ignores a value of another type, so a
    // threshold written as an integer would come back as its default.
    EXPECT_EQ(value(kF, "yawThreshold").type, Value::Float1);
    EXPECT_FLOAT_EQ(value(kF, "yawThreshold").asFloat(), 45.f);
    EXPECT_EQ(value(kF, "confirmationThreshold").type, Value::Int1);
    EXPECT_EQ(value(kF, "confirmationThreshold").asInt(), 7);
    // A boolean is written as the integer 0 or 1, the form that loading accepts for it.
    EXPECT_EQ(value(kF, "adaptiveGridEnabled").type, Value::Int1);
    EXPECT_EQ(value(kF, "adaptiveGridEnabled").asInt(), 0);
    EXPECT_EQ(value(kP, "verboseLog").asInt(), 1);
    EXPECT_TRUE(provider->entries[lumk::Key(kP, "verboseLog")].description.empty());

    // Back to the defaults, then loaded from what was saved.
    ASSERT_TRUE(manager->setFilteringSettings(Filtering()));
    // Without this reset a load that did nothing would pass the comparisons below.
    ASSERT_TRUE(manager->setProcessingSettings(Processing()));
    ASSERT_TRUE(manager->setExtractionSettings(Extraction()));
    EXPECT_EQ(manager->loadSettings(provider.get()), lumk::Result::Ok);
    // An exact comparison, so 0.33 and 0.8 must come back as the very floats that were saved.
    EXPECT_TRUE(same(manager->getFilteringSettings(), f));
    EXPECT_TRUE(same(manager->getProcessingSettings(), p));
    EXPECT_TRUE(same(manager->getExtractionSettings(), e));
}

TEST(StreamSettings, LoadingAndSavingSayWhereWhateverVerboseLog) {
    for (const bool verbose : {false, true}) {
        Rig rig;
        auto manager = rig.manager();
        Processing p;
        // Processing and extraction carry separate verboseLog flags; both are switched, so neither
        // can be what lets the two lines through.
        p.verboseLog = verbose;
        ASSERT_TRUE(manager->setProcessingSettings(p));
        Extraction e;
        e.verboseLog = verbose;
        ASSERT_TRUE(manager->setExtractionSettings(e));
        auto provider = make<RecordingProvider>();
        // Started after the setters, which leaves the save and the load as the only calls whose
        // lines are counted.
        ovrin_test::LogCapture log;
        EXPECT_EQ(manager->saveSettings(provider.get()), lumk::Result::Ok);
        EXPECT_EQ(manager->loadSettings(provider.get()), lumk::Result::Ok);
        const std::vector<ovrin_test::LogMessage> messages = log.messages();
        // Stops before the indexing below if a line is missing, and fails if verbose logging adds
        // one.
        ASSERT_EQ(messages.size(), 2u) << "verbose " << verbose;
        EXPECT_EQ(messages[0].text, "[StreamManager] Saving settings to \"recording.conf\".");
        EXPECT_EQ(messages[1].text, "[StreamManager] Loading settings from \"recording.conf\".");
        for (const auto& m : messages) EXPECT_EQ(m.level, int(kyt::log::Debug)) << m.text;
    }
}

TEST(StreamSettings, ShippedSettingsFileHoldsTheDefaults) {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    // Must stop the test here: building a std::string from a null pointer is undefined.
    ASSERT_NE(source, nullptr);
    const std::string path = std::string(source) + "/data/ovrin.conf";
    // adopt takes over the reference that create returns. A file that can't be opened is caught by
    // the next check, before the provider is used.
    auto provider = Ref<lumk::ISettingsProvider>::adopt(lumk::Config::create(path.c_str()));
    ASSERT_TRUE(provider) << path;
    Rig rig;
    auto manager = rig.manager();
    // Start from other values so that a key missing from the file shows.
    ASSERT_TRUE(manager->setFilteringSettings(plainFiltering(2)));
    Processing p;
    p.frameQueueSize = 1;
    p.autoLevels = false;
    ASSERT_TRUE(manager->setProcessingSettings(p));
    EXPECT_EQ(manager->loadSettings(provider.get()), lumk::Result::Ok);
    expectDefaults(*manager);
    // Loading replaces an absent key by its default, so expectDefaults alone would accept a file
    // with keys left out. Asking the provider for each key shows that the file really contains it.
    for (const std::string& key : kKeyOrder) {
        // The first slash is the one keysOf and kKeyOrder put between section and parameter, so
        // the two halves are the names the provider knows.
        const size_t slash = key.find('/');
        const Value v = provider->getValue(key.substr(0, slash).c_str(), key.substr(slash + 1).c_str());
        EXPECT_NE(v.type, Value::Undefined) << key;
    }
}

}  // namespace
