/*
 * Lets tests drive a real stream manager with fixed answers and look at what it did. Rig builds
 * the fakes and puts them into factories, from which a manager factory takes them; Session starts
 * such a manager and feeds it numbered frames, waiting after each until the manager is idle. The
 * scripted fakes share one scheme: a call is recorded under a lock and answered by its position,
 * so scripts belong in place before the frames they are meant for. Results come back through the
 * recorded calls, through observers that log notifications, and through an inspector that reads
 * the manager's private state. Fakes cast the objects they receive to their own types, so they
 * work as a set and not mixed with real ones.
 */
#pragma once

// Scripted collaborators of the stream manager: a detector that returns
// given detections per call (and can be held on a gate), a landmark detector
// with given points and confidences, an extractor and a matcher over a
// single number per descriptor, a blur estimator with a given value, the
// four factories handing them out, a recording settings provider and an
// observer that records each notification with the locks held.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>

#include "support/RecordingProvider.h"
#include "engine/FactoryImpl.h"
#include "engine/ObjectBlock.h"
#include "engine/RefCountedImpl.h"
#include "kyt/Image.h"
#include "lumk/IDescriptorFactory.h"
#include "lumk/IDetectorFactory.h"
#include "lumk/IEstimatorFactory.h"
#include "lumk/IFeatureFactory.h"
#include "lumk/IStreamManager.h"
#include "stream/ManagerFactory.h"
#include "stream/StreamManager.h"

namespace lumk {

// Reaches the manager's internals for assertions.
struct StreamManagerInspector {
    using Track = StreamManager::CachedDetection;
    // The cast is unchecked, so the track has to be one that a StreamManager made.
    static Track* track(IStreamManagerTrack* t) { return static_cast<Track*>(t); }
    // A nonzero word says that some thread holds the lock, not which one, and the answer may be
    // out of date as soon as it is returned.
    static bool trackListLocked(StreamManager& m) { return m.m_tracksLock.word.load() != 0; }
    static bool trackLocked(IStreamManagerTrack* t) { return track(t)->lock.word.load() != 0; }
    static uint32_t detectionThreadId(StreamManager& m) { return m.m_detectionThread.getId(); }
    static uint32_t extractionThreadId(StreamManager& m) { return m.m_extractionThread.getId(); }
    static bool running(StreamManager& m) { return m.m_running.load() != 0; }
    static bool threadsHeld(StreamManager& m) {
        return m.m_detectionThread.isRunning() || m.m_extractionThread.isRunning();
    }
    static size_t poolSize(StreamManager& m) {
        // The guard keeps the manager's threads from relinking the list during the walk.
        SpinLockGuard<> guard(m.m_poolLock);
        size_t n = 0;
        for (Track* t = m.m_pool; t; t = t->next) ++n;
        return n;
    }
    static size_t listSize(StreamManager& m) {
        SpinLockGuard<> guard(m.m_tracksLock);
        size_t n = 0;
        for (Track* t = m.m_tracks; t; t = t->next) ++n;
        return n;
    }
    // Areas of the waiting extraction requests, oldest first.
    static std::vector<int64_t> queuedAreas(StreamManager& m) {
        MutexLock lock(m.m_queueMutex);
        std::vector<int64_t> areas;
        // The width is widened before the multiplication, so a large rectangle can't overflow 32
        // bits. A 120 x 120 detection gives 14400.
        for (const auto& r : m.m_queue) areas.push_back(int64_t(r.detection.rect.width) * r.detection.rect.height);
        return areas;
    }
    // Returns a copy made under the track's lock, so its fields belong together even while the
    // manager's threads run. The lock is released again on return, which RecordingObserver::notify
    // relies on.
    static Track::State state(IStreamManagerTrack* t) {
        SpinLockGuard<> guard(track(t)->lock);
        return track(t)->state;
    }
    // Read on the thread that holds the track's lock.
    static Track::State stateUnlocked(IStreamManagerTrack* t) { return track(t)->state; }
};

}  // namespace lumk

namespace stream_test {

using lumk::Ref;
using ovrin_test::RecordingProvider;

#if defined(__SANITIZE_THREAD__)
namespace {
// TBB is built without the thread sanitizer, which then sees OpenCV's
// parallel colour conversions and resizes as races: they run on the calling
// thread here, so everything the manager's threads touch stays visible.
struct SerialOpenCV {
    // Being in an unnamed namespace, one such object exists in each translation unit that includes
    // the header; repeating the call just sets the same value again.
    SerialOpenCV() { cv::setNumThreads(1); }
} const kSerialOpenCV;
}  // namespace
#endif

// Waits up to ten seconds for a condition polled every millisecond.
inline bool waitFor(const std::function<bool()>& condition) {
    // The steady clock is unaffected by changes to the system time, so these can neither cut the
    // wait short nor stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds returns at once. It
    // runs on the calling thread and isn't interrupted, so a condition that blocks can exceed the
    // ten seconds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns false on a timeout, so a manager that is stuck fails the caller's assertion instead of
// hanging the test run.
inline bool waitIdle(lumk::StreamManager* manager) {
    return waitFor([&] { return manager->isIdle(); });
}

// A frame whose every byte is value, so a detector can tell frames apart.
inline kyt::Image frameOf(int width, int height, uint8_t value = 0, kyt::Format format = kyt::Format::B8G8R8) {
    kyt::Image image(width, height, format);
    // The size comes from the image, not from width and height, so the fill is right for formats
    // other than the three-byte default.
    std::memset(image.getData(), value, size_t(image.getDataSize()));
    return image;
}

inline lumk::Detection detectionAt(int x, int y, int w, int h, float score = 1.f) {
    lumk::Detection d;
    d.rect = lumk::Rect(x, y, w, h);
    d.score = score;
    return d;
}

// Closed until opened; waiters block.
class Gate {
public:
    // Holds back later arrivals; a thread that has already passed goes on. A waiter that was
    // notified but has not yet rechecked m_open waits again if the gate closes first.
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        // Notified after the mutex is released, so that woken threads don't run straight into a
        // lock still held here.
        m_changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers spurious wakeups and a gate that was opened before the wait began.
        // An open gate lets all callers through until close is called.
        m_changed.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Starts open, so a test that doesn't touch the gate isn't held up by it.
    bool m_open = true;
};

// Calls recorded in order, each answered from a script by its position (the
// default answer past its end).
template <class Answer, class Call>
class CallScript {
public:
    // The index is the number of calls recorded before this one. Reading it and recording the call
    // happen under one lock, so concurrent callers get different answers. With two scripted
    // answers, the third call gets a default Answer.
    Answer take(const Call& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t index = m_calls.size();
        m_calls.push_back(call);
        return index < m_answers.size() ? m_answers[index] : Answer();
    }
    // Replaces the script but not the position: after two calls, the next one reads index 2 of the
    // new script and its first two answers go unused.
    void set(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers = std::move(answers);
    }
    // Changes answer i for each given value, growing the script as needed.
    template <class T, class F>
    void setEach(const std::vector<T>& values, F&& apply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The script grows but doesn't shrink, and apply touches just the field it is about.
        // Detections and results can therefore be scripted in separate passes over the same
        // answers, in either order. apply runs with the mutex held and must not call back into
        // this object.
        if (m_answers.size() < values.size()) m_answers.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i) apply(m_answers[i], values[i]);
    }
    // Returns a copy, so a test can go through it while the manager's threads record more calls.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

private:
    std::mutex m_mutex;
    std::vector<Answer> m_answers;
    std::vector<Call> m_calls;
};

// ---------------------------------------------------------------------------
// Detector

class ScriptedDetector final : public lumk::RefCountedImpl<lumk::IDetector> {
public:
    struct Call {
        int width;
        int height;
        int format;
        // Matches the value given to frameOf and so tells which frame arrived; 0 also stands for
        // an image without data.
        uint8_t firstPixel;
        lumk::Rect roi;
    };
    struct Answer {
        std::vector<lumk::Detection> found;
        lumk::Result result = lumk::Result::Ok;
    };

    uint32_t getType() override { return lumk::TypeId::CascadeDetector; }
    bool setSizeHint(const lumk::SizeHint& hint) override {
        m_hint = hint;
        return true;
    }
    const lumk::SizeHint& getSizeHint() override { return m_hint; }

    // Records the call, announces it, waits at the gate and then gives its answer. count is the
    // capacity of detections on entry and the number written on return.
    lumk::Result detect(const kyt::Image& image, const lumk::Rect& roi, lumk::Detection* detections,
                        int32_t* count) override {
        const auto* pixels = static_cast<const uint8_t*>(image.getData());
        // The answer is copied before the gate, so changing the script while a call is held
        // doesn't affect that call.
        const Answer answer = m_script.take(
            {image.getWidth(), image.getHeight(), int(image.getFormat().code()), pixels ? pixels[0] : uint8_t(0), roi});
        // Raised after the call is recorded and before the gate. A test that closes the gate and
        // waits for this counter knows that the detector is inside detect and that the call can be
        // inspected.
        entered.fetch_add(1);
        gate.pass();
        // A failure leaves both the buffer and count as the caller passed them.
        if (answer.result != lumk::Result::Ok) return answer.result;
        // Detections beyond the caller's capacity are dropped: five scripted with a count of 3
        // write three and return 3.
        const int32_t n = std::min<int32_t>(int32_t(answer.found.size()), *count);
        for (int32_t i = 0; i < n; ++i) detections[i] = answer.found[size_t(i)];
        *count = n;
        return lumk::Result::Ok;
    }

    lumk::Result loadSettings(lumk::ISettingsProvider*) override {
        loads.fetch_add(1);
        return loadResult;
    }
    lumk::Result saveSettings(lumk::ISettingsProvider* provider) override {
        saves.fetch_add(1);
        // Leaves a marker in the provider that shows the save reached the detector with it. A null
        // provider is accepted and still counted.
        if (provider) provider->setValue("ScriptedDetector::Settings", "saved", lumk::Value::makeInt(1));
        return lumk::Result::Ok;
    }

    // Frame by frame: the detections of call i (set before frames flow).
    void setScript(const std::vector<std::vector<lumk::Detection>>& frames) {
        m_script.setEach(frames, [](Answer& a, const std::vector<lumk::Detection>& found) { a.found = found; });
    }
    // Changes the result and keeps the detections scripted for the same call, though these are not
    // delivered when the result is a failure.
    void setResults(const std::vector<lumk::Result>& perCall) {
        m_script.setEach(perCall, [](Answer& a, lumk::Result result) { a.result = result; });
    }
    std::vector<Call> calls() { return m_script.calls(); }
    size_t callCount() { return m_script.count(); }

    Gate gate;
    std::atomic<int> entered{0};
    std::atomic<int> loads{0};
    std::atomic<int> saves{0};
    // A plain field, unlike the counters above, so it should be set before the manager that will
    // load settings is made.
    lumk::Result loadResult = lumk::Result::Ok;

private:
    CallScript<Answer, Call> m_script;
    lumk::SizeHint m_hint;
};

// ---------------------------------------------------------------------------
// Landmarks

class FakeFeatureSet final : public lumk::RefCountedImpl<lumk::IFeatureSet> {
public:
    uint32_t getType() override { return lumk::TypeId::FeatureSet; }
    void getSize(lumk::Sizer&, uint32_t) override {}
    bool load(lumk::IArchive*, uint32_t) override { return false; }
    bool save(lumk::IArchive*, uint32_t) override { return false; }
    void clear() override {
        // Resets the points and the confidence, so a set that is used again carries nothing over.
        for (auto& p : points) p = lumk::FeaturePoint();
        confidence = 0.f;
    }
    lumk::IFeatureFactory* getFactory() override { return nullptr; }
    lumk::FeaturePoint getFeature(int32_t index) const override {
        // An index outside 0 to 8 gives a default point instead of reading past the array.
        return index >= 0 && index < 9 ? points[index] : lumk::FeaturePoint();
    }
    int32_t getFeatureCount() const override { return 9; }
    float getConfidence() const override { return confidence; }

    // The size has to agree with getFeatureCount and the bound in getFeature. ScriptedLandmarks
    // fills the first four points and leaves the others alone.
    lumk::FeaturePoint points[9];
    float confidence = 0.f;
};

// One landmark answer: eye corners 0-3 relative to the detection.
struct LandmarkAnswer {
    float confidence = 0.9f;
    lumk::Result result = lumk::Result::Ok;
    // Corners 0 and 1 average to (15, 20) and corners 2 and 3 to (35, 20), so the eyes are 20
    // pixels apart. With a detection at (100, 50) they lie at (115, 70) and (135, 70) in the
    // frame.
    lumk::FeaturePoint eyes[4] = {{10, 20}, {20, 20}, {30, 20}, {40, 20}};
};

class ScriptedLandmarks final : public lumk::RefCountedImpl<lumk::IFeatureDetector> {
public:
    struct Call {
        int format;
        lumk::Detection detection;
    };

    uint32_t getType() override { return lumk::TypeId::FLFeatureDetector; }
    lumk::Result detect(const kyt::Image& image, const lumk::Detection& detection,
                        lumk::IFeatureSet* features) override {
        // Taken before the checks below, so a call that fails or comes without a feature set is
        // still recorded and uses up one answer.
        const LandmarkAnswer answer = m_script.take({int(image.getFormat().code()), detection});
        gate.pass();
        if (!features) return lumk::Result::InvalidInput;
        if (answer.result != lumk::Result::Ok) return answer.result;
        // Relies on the set having come from FakeFeatureFactory, as the cast isn't checked.
        auto* set = static_cast<FakeFeatureSet*>(features);
        for (int i = 0; i < 4; ++i) set->points[i] = answer.eyes[i];
        set->confidence = answer.confidence;
        return lumk::Result::Ok;
    }
    void setScript(std::vector<LandmarkAnswer> answers) { m_script.set(std::move(answers)); }
    std::vector<Call> calls() { return m_script.calls(); }
    size_t callCount() { return m_script.count(); }

    Gate gate;

private:
    CallScript<LandmarkAnswer, Call> m_script;
};

// ---------------------------------------------------------------------------
// Descriptors: each carries one number; similarity is 1 - |a - b|.

class FakeDescriptor final : public lumk::RefCountedImpl<lumk::IHOGDescriptor> {
public:
    uint32_t getType() override { return lumk::TypeId::HOGDescriptor; }
    void getSize(lumk::Sizer&, uint32_t) override {}
    bool load(lumk::IArchive*, uint32_t) override { return false; }
    bool save(lumk::IArchive*, uint32_t) override { return false; }
    void clear() override { value = 0.f; }
    lumk::IDescriptorFactory* getFactory() override { return nullptr; }
    uint32_t getModelVersion() override { return 0; }

    float value = 0.f;
};

// The order of the fields allows short scripts such as {0.2f} or {0.f, Result::InvalidImage}.
// Without a script all descriptors have the value 0 and so match each other with similarity 1.
struct ExtractorAnswer {
    float value = 0.f;
    lumk::Result result = lumk::Result::Ok;
};

class FakeExtractor final : public lumk::RefCountedImpl<lumk::IDescriptorExtractor> {
public:
    struct Call {
        int format;
        int width;
        lumk::Detection detection;
        // Holds -1 when no feature set was passed, which keeps that case apart from a confidence
        // of 0.
        float landmarkConfidence;
    };

    uint32_t getType() override { return lumk::TypeId::HOGDescriptorExtractor; }
    lumk::Result extract(const kyt::Image& image, const lumk::Detection& detection, const lumk::IFeatureSet* features,
                         lumk::IDescriptor* descriptor) override {
        const ExtractorAnswer answer = m_script.take(
            {int(image.getFormat().code()), image.getWidth(), detection, features ? features->getConfidence() : -1.f});
        if (!descriptor) return lumk::Result::InvalidInput;
        // On failure the descriptor keeps the value it had; the call has been recorded all the
        // same.
        if (answer.result != lumk::Result::Ok) return answer.result;
        static_cast<FakeDescriptor*>(descriptor)->value = answer.value;
        return lumk::Result::Ok;
    }
    void setScript(std::vector<ExtractorAnswer> answers) { m_script.set(std::move(answers)); }
    std::vector<Call> calls() { return m_script.calls(); }

private:
    CallScript<ExtractorAnswer, Call> m_script;
};

class FakeMatcher final : public lumk::RefCountedImpl<lumk::IDescriptorMatcher> {
public:
    uint32_t getType() override { return lumk::TypeId::HOGDescriptorMatcher; }
    // The batch overload just fails; the scripted comparison is the pairwise one below.
    lumk::Result match(lumk::IDescriptor*, lumk::IDescriptorBatch*, lumk::MatchResult*) override {
        return lumk::Result::InternalError;
    }
    lumk::MatchOutcome match(lumk::IDescriptor* first, lumk::IDescriptor* second) override {
        const float a = static_cast<FakeDescriptor*>(first)->value;
        const float b = static_cast<FakeDescriptor*>(second)->value;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded in argument order and before the result is known, so tests can check which
        // descriptor came first, and failed matches are listed too.
        pairs.push_back({a, b});
        lumk::MatchOutcome outcome;
        outcome.result = failWith;
        outcome.value.distance = std::fabs(a - b);
        // Values of 0.2 and -0.35 are 0.55 apart and give a similarity of 0.45. Values more than 1
        // apart give a negative similarity.
        outcome.value.similarity = 1.f - std::fabs(a - b);
        return outcome;
    }
    std::vector<std::pair<float, float>> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return pairs;
    }

    // Applies to all calls alike, not by position. The distance and similarity are filled in even
    // when this is a failure.
    lumk::Result failWith = lumk::Result::Ok;

private:
    std::mutex m_mutex;
    std::vector<std::pair<float, float>> pairs;
};

class FakeBlur final : public lumk::PublicObjectImpl<lumk::IBlurEstimator> {
public:
    lumk::Result estimate(const kyt::Image& image, const lumk::Rect& rect, float& blur) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({image.getWidth(), image.getHeight(), int(image.getFormat().code()), rect});
        }
        // Written whatever the result is, so a caller that ignores a failure still sees the value.
        blur = value.load();
        return result;
    }
    struct Call {
        int width;
        int height;
        int format;
        lumk::Rect rect;
    };
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    // Atomic so that a test can change the blur while frames are being processed. The result below
    // has no such protection and belongs before the frames.
    std::atomic<float> value{0.1f};
    lumk::Result result = lumk::Result::Ok;

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// ---------------------------------------------------------------------------
// Factories. Each records its end in a shared log when given one.

using EndLog = std::vector<std::string>;

template <class I>
class LoggedFactory : public lumk::FactoryImpl<I> {
public:
    ~LoggedFactory() override {
        // Runs after the members of the derived factory are destroyed, so the collaborators it
        // held may already have ended when the name is logged.
        if (endLog) endLog->push_back(name);
    }
    // Null turns logging off. A log that is given must outlive the factory, which keeps a raw
    // pointer to it.
    EndLog* endLog = nullptr;
    std::string name;
};

class FakeDetectorFactory final : public LoggedFactory<lumk::IDetectorFactory> {
public:
    void setEstimatorFactory(lumk::IEstimatorFactory* factory) override {
        estimators = Ref<lumk::IEstimatorFactory>::acquire(factory);
    }
    lumk::IEstimatorFactory* getEstimatorFactory() override { return estimators.get(); }
    lumk::ObjectDetectorType getDefaultDetectorType() override { return lumk::ODT_CASCADE; }
    bool setDefaultDetectorType(lumk::ObjectDetectorType) override { return true; }
    lumk::IDetector* createDetector(lumk::ObjectDetectorType type) override {
        requested.push_back(type);
        // Copying the Ref adds a reference and detach hands that one to the caller, so the factory
        // keeps its own. Repeated calls return the same detector, and an empty Ref gives null.
        return Ref<lumk::IDetector>(detector).detach();
    }
    Ref<lumk::IEstimatorFactory> estimators;
    Ref<ScriptedDetector> detector;
    std::vector<int> requested;
};

class FakeEstimatorFactory final : public LoggedFactory<lumk::IEstimatorFactory> {
public:
    lumk::IEstimator* createEstimator(lumk::EstimatorType type) override {
        requested.push_back(type);
        // The request is recorded before this check, so a wrong type shows in requested as well as
        // in the null result.
        if (type != lumk::ET_BLUR) return nullptr;
        return Ref<lumk::IEstimator>(blur).detach();
    }
    Ref<FakeBlur> blur;
    std::vector<int> requested;
};

class FakeFeatureFactory final : public LoggedFactory<lumk::IFeatureFactory> {
public:
    lumk::FeatureDetectorType getDefaultDetectorType() override { return lumk::FT_FL; }
    bool setDefaultDetectorType(lumk::FeatureDetectorType) override { return true; }
    // A new set per call, unlike the shared detector below, so the points of one key don't
    // overwrite those of another.
    lumk::IFeatureSet* createFeatureSet() override { return lumk::createObject<FakeFeatureSet>(); }
    lumk::IFeatureDetector* createDetector(lumk::FeatureDetectorType type) override {
        requested.push_back(type);
        return Ref<lumk::IFeatureDetector>(landmarks).detach();
    }
    Ref<ScriptedLandmarks> landmarks;
    std::vector<int> requested;
};

class FakeDescriptorFactory final : public LoggedFactory<lumk::IDescriptorFactory> {
public:
    lumk::DescriptorType getDefaultExtractorType() override { return lumk::DT_HOG; }
    bool setDefaultExtractorType(lumk::DescriptorType) override { return true; }
    lumk::IDescriptor* createDescriptor(lumk::DescriptorType type) override {
        descriptorTypes.push_back(type);
        return lumk::createObject<FakeDescriptor>();
    }
    lumk::IDescriptorBatch* createDescriptorBatch(lumk::DescriptorType, int32_t) override { return nullptr; }
    lumk::IDescriptorExtractor* createExtractor(lumk::DescriptorType type, bool attachWarper) override {
        extractorRequests.push_back({type, attachWarper});
        // The same shared extractor for any type, with a reference added for the caller.
        return Ref<lumk::IDescriptorExtractor>(extractor).detach();
    }
    lumk::IDescriptorMatcher* createMatcher(lumk::DescriptorType type) override {
        matcherTypes.push_back(type);
        return Ref<lumk::IDescriptorMatcher>(matcher).detach();
    }
    lumk::IWarper* createWarper(lumk::DescriptorType) override { return nullptr; }

    Ref<FakeExtractor> extractor;
    Ref<FakeMatcher> matcher;
    // Has no lock, so read it when no manager thread can be creating a descriptor, for instance
    // after waitIdle.
    std::vector<int> descriptorTypes;
    std::vector<std::pair<int, bool>> extractorRequests;
    std::vector<int> matcherTypes;
};

template <class T>
Ref<T> make() {
    // A created object starts with one reference, which adopt takes over; the count is therefore 1
    // and not 2.
    return Ref<T>::adopt(lumk::createObject<T>());
}

// Everything a stream manager needs, all scripted.
struct Rig {
    // The rig keeps references to the fakes, so tests can script and inspect them after the
    // manager has taken them.
    Ref<ScriptedDetector> detector = make<ScriptedDetector>();
    Ref<ScriptedLandmarks> landmarks = make<ScriptedLandmarks>();
    Ref<FakeExtractor> extractor = make<FakeExtractor>();
    Ref<FakeMatcher> matcher = make<FakeMatcher>();
    Ref<FakeBlur> blur = make<FakeBlur>();
    Ref<FakeDetectorFactory> detectors = make<FakeDetectorFactory>();
    Ref<FakeEstimatorFactory> estimators = make<FakeEstimatorFactory>();
    Ref<FakeFeatureFactory> features = make<FakeFeatureFactory>();
    Ref<FakeDescriptorFactory> descriptors = make<FakeDescriptorFactory>();

    Rig() {
        // The factory gets its own reference to the same object. Resetting it there takes the
        // collaborator away from new managers without affecting the rig's member.
        detectors->detector = detector;
        estimators->blur = blur;
        features->landmarks = landmarks;
        descriptors->extractor = extractor;
        descriptors->matcher = matcher;
    }

    // Makes a new manager factory on each call, and each one adds a reference to the four fake
    // factories for as long as it lives.
    Ref<lumk::ManagerFactory> factory() {
        Ref<lumk::ManagerFactory> f = make<lumk::ManagerFactory>();
        f->setDescriptorFactory(descriptors.get());
        f->setDetectorFactory(detectors.get());
        f->setEstimatorFactory(estimators.get());
        f->setFeatureFactory(features.get());
        return f;
    }

    Ref<lumk::StreamManager> manager() {
        // The manager factory is a temporary that ends with this statement, so the manager has to
        // live on the references it took during creation.
        Ref<lumk::IManager> made = Ref<lumk::IManager>::adopt(factory()->createManager(lumk::MT_STREAM));
        return made.as<lumk::StreamManager>();
    }
};

// Filtering settings that leave only what a test looks at: no smoothing,
// no size cutoff, a fixed grid of 1 pixel.
inline lumk::IStreamManager::FilteringSettings plainFiltering(int32_t confirmation = 5) {
    lumk::IStreamManager::FilteringSettings s;
    s.detectionSmoothing = 0.f;
    s.detectionCutoffSizeThreshold = 0.f;
    s.confirmationThreshold = confirmation;
    s.gridSpacing = 1;
    s.adaptiveGridEnabled = false;
    return s;
}

// ---------------------------------------------------------------------------
// Observer

struct Notification {
    lumk::StreamManagerEvent event;
    lumk::IStreamManagerTrack* track;
    // The thread that delivered the notification, for comparison with the thread ids the inspector
    // returns.
    uint32_t thread;
    bool trackLocked;
    bool listLocked;
    int32_t hits;
};

// Not reference-counted for real: it lives on the test's stack and outlives
// the manager.
class RecordingObserver final : public lumk::IStreamManagerObserver {
public:
    RecordingObserver(lumk::StreamManager* manager, lumk::StreamManagerEvent event, std::vector<Notification>* log,
                      std::mutex* mutex)
        : m_manager(manager), m_event(event), m_log(log), m_mutex(mutex) {}

    int32_t retain() override { return ++m_refs; }
    // Counts down without deleting anything at zero, as the object isn't on the heap.
    int32_t release() override { return --m_refs; }
    int32_t getRefCount() override { return m_refs.load(); }

    void notify(lumk::IStreamManagerTrack* track) override {
        // Only the confirmation comes with the track's lock held (by this
        // thread); otherwise the state is read under the lock.
        const int32_t hits = m_event == lumk::SME_TRACK_CONFIRMED
                                 ? lumk::StreamManagerInspector::stateUnlocked(track).hits
                                 : lumk::StreamManagerInspector::state(track).hits;
        // The lock flags are read after state() has released its guard, so they show a lock held
        // by the manager and not the one taken above to read the hits.
        Notification n{m_event,
                       track,
                       lumk::Thread::getCurrentThreadId(),
                       lumk::StreamManagerInspector::trackLocked(track),
                       lumk::StreamManagerInspector::trackListLocked(*m_manager),
                       hits};
        // Runs after the snapshot and before the log's mutex is taken, so the callback can query
        // the EventLog without deadlock. The current event isn't in the log yet at that point.
        if (onNotify) onNotify(track);
        std::lock_guard<std::mutex> lock(*m_mutex);
        m_log->push_back(n);
    }

    std::function<void(lumk::IStreamManagerTrack*)> onNotify;

private:
    lumk::StreamManager* m_manager;
    lumk::StreamManagerEvent m_event;
    std::vector<Notification>* m_log;
    std::mutex* m_mutex;
    // Starts at 0, not 1, so the count shows just the references that others hold.
    std::atomic<int32_t> m_refs{0};
};

// The three observers of one manager writing into one log.
class EventLog {
public:
    explicit EventLog(lumk::StreamManager* manager)
        : confirmed(manager, lumk::SME_TRACK_CONFIRMED, &m_log, &m_mutex),
          ended(manager, lumk::SME_TRACK_ENDED, &m_log, &m_mutex),
          accepted(manager, lumk::SME_KEY_ACCEPTED, &m_log, &m_mutex),
          m_manager(manager) {
        // Registered in the body, when the mutex and the log are constructed too. The observers
        // were given their addresses earlier but don't use them before the first notification,
        // which may come from another thread.
        manager->setObserver(lumk::SME_TRACK_CONFIRMED, &confirmed);
        manager->setObserver(lumk::SME_TRACK_ENDED, &ended);
        manager->setObserver(lumk::SME_KEY_ACCEPTED, &accepted);
    }
    // Takes the observers out of the manager before they are destroyed. This goes through a raw
    // pointer, so a test that drops its manager first has to call detach while the manager still
    // exists.
    ~EventLog() { detach(); }
    void detach() {
        // Makes a second call, such as the one from the destructor after an explicit detach, do
        // nothing.
        if (!m_manager) return;
        m_manager->setObserver(lumk::SME_TRACK_CONFIRMED, nullptr);
        m_manager->setObserver(lumk::SME_TRACK_ENDED, nullptr);
        m_manager->setObserver(lumk::SME_KEY_ACCEPTED, nullptr);
        m_manager = nullptr;
    }
    std::vector<Notification> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    size_t count(lumk::StreamManagerEvent event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& e : m_log) n += e.event == event;
        return n;
    }

    RecordingObserver confirmed;
    RecordingObserver ended;
    RecordingObserver accepted;

private:
    std::mutex m_mutex;
    std::vector<Notification> m_log;
    lumk::StreamManager* m_manager;
};

// A started manager over a rig, fed one frame at a time. Extraction keeps
// every key (no similarity test) unless a test sets otherwise.
struct Session {
    using Filtering = lumk::IStreamManager::FilteringSettings;
    using Processing = lumk::IStreamManager::ProcessingSettings;

    // Declared before the manager and so destroyed after it, which keeps the fakes available while
    // the manager winds down.
    Rig rig;
    Ref<lumk::StreamManager> manager;
    // Number of the next frame, passed to process as its index; the first frame is 0.
    int next = 0;
    int width;
    int height;

    // prepare changes the collaborators before the manager takes them.
    explicit Session(const Filtering& filtering, int w = 320, int h = 240, const Processing& processing = Processing(),
                     const std::function<void(Rig&)>& prepare = {})
        : width(w), height(h) {
        // Has to come before the manager is made, because that is when the collaborators are taken
        // from the factories.
        if (prepare) prepare(rig);
        manager = rig.manager();
        lumk::IStreamManager::ExtractionSettings extraction;
        extraction.similarityThreshold = 0.f;
        // EXPECT, because the fatal ASSERT macros return from the function and can't be used in a
        // constructor. A refused setting is reported, but the session still starts.
        EXPECT_TRUE(manager->setFilteringSettings(filtering));
        EXPECT_TRUE(manager->setProcessingSettings(processing));
        EXPECT_TRUE(manager->setExtractionSettings(extraction));
        EXPECT_TRUE(manager->start());
    }
    ~Session() {
        // Ends the work on the manager's threads before the members go. The check allows for a
        // test that has already let go of the manager.
        if (manager) manager->stop();
    }
    // Feeds frames one by one, each worked off by both threads before the
    // next.
    void feed(int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            // A failed ASSERT leaves feed but not the test that called it, so the test body goes
            // on after the failure is reported.
            ASSERT_EQ(manager->process(frameOf(width, height), next++), lumk::Result::Ok);
            // Waiting here keeps frames from piling up in the queue, so scripted answers are used
            // in frame order and the results can be checked as soon as feed returns.
            ASSERT_TRUE(waitIdle(manager.get()));
        }
    }
    size_t listed() { return lumk::StreamManagerInspector::listSize(*manager); }
};

// The first frames of a video, decoded on the calling thread with the reader
// closed again before returning: the decoder's own threads have ended before
// a manager's begin. Fewer when the video is shorter or cannot be read.
inline std::vector<cv::Mat> decodeFirstFrames(const std::string& path, size_t count) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture video(path);
    // One buffer is reused for all reads, so each frame is cloned before it is stored; otherwise
    // the stored entries could share the pixels of a later frame.
    cv::Mat frame;
    while (frames.size() < count && video.isOpened() && video.read(frame)) frames.push_back(frame.clone());
    // A path that can't be opened gives an empty vector and no error, so callers have to check the
    // size.
    return frames;
}

}  // namespace stream_test
