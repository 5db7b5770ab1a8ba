#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "Sample.h"

namespace sample {

namespace {

using lumk::Ref;

// What the three observers share: the tracks' numbers, the descriptors of
// the keys already reported, and a matcher to compare a new key with the
// track's others. notify runs on the manager's threads, so all of it is
// guarded by the mutex.
struct StreamLog {
    std::mutex mutex;
    std::map<lumk::IStreamManagerTrack*, int> numbers;
    std::vector<Ref<lumk::IStreamManagerTrack>> tracks;  // confirmed ones, by number; kept for the summary
    std::map<lumk::IStreamManagerTrack*, std::array<Ref<lumk::IDescriptor>, lumk::IStreamManagerTrack::kKeyCount>>
        reported;
    Ref<lumk::IDescriptorMatcher> matcher;
    int confirmed = 0;
    int accepted = 0;
};

// Prints one of the three events.
class PrintingObserver final : public lumk::IStreamManagerObserver {
public:
    PrintingObserver(lumk::StreamManagerEvent event, StreamLog* log) : m_event(event), m_log(log) {}

    // Lives on the stage's stack and outlives the manager.
    int32_t retain() override { return 1; }
    int32_t release() override { return 1; }
    int32_t getRefCount() override { return 1; }

    void notify(lumk::IStreamManagerTrack* track) override {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        if (m_event == lumk::SME_TRACK_CONFIRMED) {
            // The track's lock is held: only its number is taken here (and
            // a reference, which is allowed).
            const int number = int(m_log->numbers.size()) + 1;
            m_log->numbers[track] = number;
            m_log->tracks.push_back(Ref<lumk::IStreamManagerTrack>::acquire(track));
            std::printf("  track %d confirmed\n", number);
            ++m_log->confirmed;
            return;
        }
        const auto it = m_log->numbers.find(track);
        const int number = it == m_log->numbers.end() ? 0 : it->second;
        if (m_event == lumk::SME_TRACK_ENDED) {
            const lumk::Rect r = track->getRect();
            std::printf("  track %d ended at (%d, %d) %d x %d\n", number, r.x, r.y, r.width, r.height);
            return;
        }
        keyAccepted(track, number);
    }

private:
    // The slot whose descriptor is new holds the key just accepted; it is
    // compared with the track's other keys as the manager did.
    void keyAccepted(lumk::IStreamManagerTrack* track, int number) {
        auto& reported = m_log->reported[track];
        std::array<lumk::TrackKey, lumk::IStreamManagerTrack::kKeyCount> keys;
        std::array<bool, lumk::IStreamManagerTrack::kKeyCount> filled{};
        int stored = 0, fresh = -1;
        for (int i = 0; i < lumk::IStreamManagerTrack::kKeyCount; ++i) {
            filled[size_t(i)] = track->getKey(i, keys[size_t(i)]);
            if (!filled[size_t(i)]) continue;
            ++stored;
            if (fresh < 0 && keys[size_t(i)].descriptor.get() != reported[size_t(i)].get()) fresh = i;
        }
        ++m_log->accepted;
        if (fresh < 0) {
            std::printf("  track %d: key accepted (%d of 8 kept)\n", number, stored);
            return;
        }
        const lumk::TrackKey& key = keys[size_t(fresh)];
        reported[size_t(fresh)] = key.descriptor;
        int compared = 0;
        double lowest = 1.0;
        for (int i = 0; i < lumk::IStreamManagerTrack::kKeyCount; ++i) {
            if (i == fresh || !filled[size_t(i)] || !m_log->matcher) continue;
            const lumk::MatchOutcome m = m_log->matcher->match(keys[size_t(i)].descriptor.get(), key.descriptor.get());
            if (!m.result.isOk()) continue;
            ++compared;
            lowest = std::min(lowest, double(m.value.similarity));
        }
        std::printf("  track %d: key from frame %d accepted (landmark confidence %.2f, ", number, key.frameIndex,
                    key.features ? double(key.features->getConfidence()) : 0.0);
        if (compared == 0) std::printf("its first key");
        else std::printf("lowest similarity to its %d other key(s) %.3f", compared, lowest);
        std::printf(", %d of 8 kept)\n", stored);
    }

    lumk::StreamManagerEvent m_event;
    StreamLog* m_log;
};

// The descriptor of the track's key with the most confident landmarks, or
// null when it has no key.
Ref<lumk::IDescriptor> bestDescriptor(lumk::IStreamManagerTrack* track) {
    Ref<lumk::IDescriptor> best;
    double confidence = -1.0;
    lumk::TrackKey key;
    for (int i = 0; i < lumk::IStreamManagerTrack::kKeyCount; ++i) {
        if (!track->getKey(i, key) || !key.features) continue;
        if (double(key.features->getConfidence()) > confidence) {
            confidence = double(key.features->getConfidence());
            best = key.descriptor;
        }
    }
    return best;
}

// Every pair of confirmed tracks, compared by their best keys: a person
// who left the picture and came back has two tracks that match.
void compareTracks(StreamLog& log) {
    std::vector<std::pair<int, Ref<lumk::IDescriptor>>> described;
    for (size_t i = 0; i < log.tracks.size(); ++i) {
        Ref<lumk::IDescriptor> d = bestDescriptor(log.tracks[i].get());
        if (d) described.emplace_back(int(i) + 1, d);
    }
    if (described.size() < 2 || !log.matcher) return;
    std::printf("  tracks compared by their best keys (distance / similarity):\n");
    for (size_t a = 0; a < described.size(); ++a)
        for (size_t b = a + 1; b < described.size(); ++b) {
            const lumk::MatchOutcome m = log.matcher->match(described[a].second.get(), described[b].second.get());
            if (m.result.isOk())
                std::printf("    track %d - track %d: %.4f / %.4f\n", described[a].first, described[b].first,
                            double(m.value.distance), double(m.value.similarity));
        }
}

}  // namespace

// Runs the stream manager over the first frames of a video and prints the
// tracks it confirms and ends and the keys it keeps, with the similarity of
// each new key to the track's others, then compares the tracks.
bool runStreamStage(Context& context) {
    constexpr int kFrames = 60;
    const char* fromEnvironment = std::getenv("OVRIN_SAMPLE_VIDEO");
    const std::string path =
        fromEnvironment && *fromEnvironment ? fromEnvironment : "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
    std::printf("\nStream:");
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        std::printf(" no video (%s is missing), skipped.\n", path.c_str());
        return true;
    }
    cv::VideoCapture video(path);
    if (!video.isOpened()) {
        std::printf(" %s cannot be read, skipped.\n", path.c_str());
        return true;
    }
    std::printf(" first %d frames of %s\n", kFrames, path.c_str());
    std::fflush(stdout);  // before whatever the log writes while the manager is made
    auto factory = Ref<lumk::IManagerFactory>::adopt(context.engine->createManagerFactory(0));
    // The manager extracts descriptors of the factory's default type: the
    // CNN descriptor where its configuration is in the data directory.
    lumk::IDescriptorFactory* descriptors = factory ? factory->getDescriptorFactory() : nullptr;
    if (descriptors &&
        std::filesystem::is_regular_file(std::string(descriptors->getDataDirectory()) + "/cnndescriptor_40.conf",
                                         ignored) &&
        descriptors->setDefaultExtractorType(lumk::DT_CNN))
        std::printf("  (CNN descriptors)\n");
    Ref<lumk::IManager> made =
        factory ? Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM)) : Ref<lumk::IManager>();
    if (!made) {
        std::fprintf(stderr, "The stream manager could not be created\n");
        return false;
    }
    auto manager = made.as<lumk::IStreamManager>();

    StreamLog log;
    if (descriptors) log.matcher = Ref<lumk::IDescriptorMatcher>::adopt(descriptors->createMatcher(lumk::DT_DEFAULT));
    PrintingObserver confirmed(lumk::SME_TRACK_CONFIRMED, &log);
    PrintingObserver ended(lumk::SME_TRACK_ENDED, &log);
    PrintingObserver accepted(lumk::SME_KEY_ACCEPTED, &log);
    manager->setObserver(lumk::SME_TRACK_CONFIRMED, &confirmed);
    manager->setObserver(lumk::SME_TRACK_ENDED, &ended);
    manager->setObserver(lumk::SME_KEY_ACCEPTED, &accepted);

    if (!manager->start()) {
        std::fprintf(stderr, "The stream manager's threads could not be started\n");
        return false;
    }
    // Frames are handed over at the video's own rate, as a camera would
    // deliver them: stop ends the extraction thread as soon as its queue is
    // empty, so faces of frames that still wait for detection then would
    // never be described.
    const double fps = video.get(cv::CAP_PROP_FPS);
    const auto interval = std::chrono::microseconds(int64_t(1e6 / (fps > 1 && fps < 240 ? fps : 25.0)));
    auto due = std::chrono::steady_clock::now();
    cv::Mat frame;
    int fed = 0;
    lumk::Result refused = lumk::Result::Ok;
    for (int i = 0; i < kFrames && video.read(frame); ++i) {
        std::this_thread::sleep_until(due);
        due += interval;
        const kyt::Image image(frame.cols, frame.rows, kyt::Format::B8G8R8, frame.data, false);
        const lumk::Result r = manager->process(image, i);
        if (r == lumk::Result::Ok) {
            ++fed;
        } else if (r != lumk::Result::BufferIsFull) {
            refused = r;
            break;
        }
    }
    // The last frames' faces get the time of a few more frames.
    if (refused == lumk::Result::Ok) std::this_thread::sleep_for(interval * 12);
    // Works off the frames still waiting and ends every track.
    manager->stop();
    manager->setObserver(lumk::SME_TRACK_CONFIRMED, nullptr);
    manager->setObserver(lumk::SME_TRACK_ENDED, nullptr);
    manager->setObserver(lumk::SME_KEY_ACCEPTED, nullptr);

    if (refused != lumk::Result::Ok) {
        // Without a landmark model or a descriptor extractor the manager
        // takes no frames; the log says which collaborator is missing.
        std::printf("  frames are not taken: %s (a model file is missing from %s?)\n", refused.what(),
                    context.engine->getDataDirectory());
        return true;
    }
    std::printf("  %d frames: %d track(s) confirmed, %d key(s) accepted\n", fed, log.confirmed, log.accepted);
    compareTracks(log);
    return true;
}

}  // namespace sample
