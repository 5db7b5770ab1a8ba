#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <opencv2/videoio.hpp>

#include "Sample.h"

namespace sample {

namespace {

using lumk::Ref;

// Numbers the tracks as they are confirmed and prints the three events.
// notify runs on the manager's threads, so printing is serialised.
class PrintingObserver final : public lumk::IStreamManagerObserver {
public:
    explicit PrintingObserver(lumk::StreamManagerEvent event, std::map<lumk::IStreamManagerTrack*, int>* numbers,
                              std::mutex* mutex)
        : m_event(event), m_numbers(numbers), m_mutex(mutex) {}

    // Lives on the stage's stack and outlives the manager.
    int32_t retain() override { return 1; }
    int32_t release() override { return 1; }
    int32_t getRefCount() override { return 1; }

    void notify(lumk::IStreamManagerTrack* track) override {
        std::lock_guard<std::mutex> lock(*m_mutex);
        if (m_event == lumk::SME_TRACK_CONFIRMED) {
            // The track's lock is held: only its number is printed here.
            const int number = int(m_numbers->size()) + 1;
            (*m_numbers)[track] = number;
            std::printf("  track %d confirmed\n", number);
            ++confirmed;
            return;
        }
        const auto it = m_numbers->find(track);
        const int number = it == m_numbers->end() ? 0 : it->second;
        const lumk::Rect r = track->getRect();
        if (m_event == lumk::SME_TRACK_ENDED) {
            std::printf("  track %d ended at (%d, %d) %d x %d\n", number, r.x, r.y, r.width, r.height);
            return;
        }
        // The newest key of the gallery is the one just accepted.
        lumk::TrackKey key, newest;
        int stored = 0;
        for (int i = 0; i < lumk::IStreamManagerTrack::kKeyCount; ++i) {
            if (!track->getKey(i, key)) continue;
            ++stored;
            if (stored == 1 || key.frameIndex > newest.frameIndex) newest = key;
        }
        std::printf("  track %d: key from frame %d accepted (landmark confidence %.2f, %d of 8 kept)\n", number,
                    newest.frameIndex, newest.features ? newest.features->getConfidence() : 0.0, stored);
        ++accepted;
    }

    int confirmed = 0;
    int accepted = 0;

private:
    lumk::StreamManagerEvent m_event;
    std::map<lumk::IStreamManagerTrack*, int>* m_numbers;
    std::mutex* m_mutex;
};

}  // namespace

// Runs the stream manager over the first frames of a video and prints the
// tracks it confirms and ends and the keys it keeps.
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
    std::fflush(stdout);  // the landmark engine prints on its own while the manager is made
    auto factory = Ref<lumk::IManagerFactory>::adopt(context.engine->createManagerFactory(0));
    Ref<lumk::IManager> made =
        factory ? Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM)) : Ref<lumk::IManager>();
    if (!made) {
        std::fprintf(stderr, "The stream manager could not be created\n");
        return false;
    }
    auto manager = made.as<lumk::IStreamManager>();

    std::map<lumk::IStreamManagerTrack*, int> numbers;
    std::mutex mutex;
    PrintingObserver confirmed(lumk::SME_TRACK_CONFIRMED, &numbers, &mutex);
    PrintingObserver ended(lumk::SME_TRACK_ENDED, &numbers, &mutex);
    PrintingObserver accepted(lumk::SME_KEY_ACCEPTED, &numbers, &mutex);
    manager->setObserver(lumk::SME_TRACK_CONFIRMED, &confirmed);
    manager->setObserver(lumk::SME_TRACK_ENDED, &ended);
    manager->setObserver(lumk::SME_KEY_ACCEPTED, &accepted);

    if (!manager->start()) {
        std::fprintf(stderr, "The stream manager's threads could not be started\n");
        return false;
    }
    cv::Mat frame;
    int fed = 0;
    lumk::Result refused = lumk::Result::Ok;
    for (int i = 0; i < kFrames && video.read(frame); ++i) {
        const kyt::Image image(frame.cols, frame.rows, kyt::Format::B8G8R8, frame.data, false);
        const lumk::Result r = manager->process(image, i);
        if (r == lumk::Result::Ok) {
            ++fed;
        } else if (r != lumk::Result::BufferIsFull) {
            refused = r;
            break;
        }
    }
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
    std::printf("  %d frames: %d track(s) confirmed, %d key(s) accepted\n", fed, confirmed.confirmed,
                accepted.accepted);
    return true;
}

}  // namespace sample
