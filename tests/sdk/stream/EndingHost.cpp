// A host that lets its stream manager end on a processing thread and then
// goes at once: the confirmed-track observer releases the manager's last
// reference while frames still wait, and main returns (built with
// ENDING_HOST_UNLOADS: after closing the SDK library it had loaded itself).
// Every real collaborator with the shipped models works on frames of
// opencv-doc's Megamind.avi, so the manager's end still works in the SDK
// and in OpenCV while the process exits.
//
// Usage: ending_host DATA_DIR VIDEO [SDK_LIBRARY]
// Exit codes: 0 the scenario ran and the process exited cleanly; 2 bad
// arguments or missing files; 3 the SDK could not be set up; 4 no track was
// confirmed in time.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>

#include "lumk/Ovrin.h"

#if defined(ENDING_HOST_UNLOADS)
#include <dlfcn.h>
#endif

namespace {

using lumk::Ref;

std::atomic<lumk::IStreamManager*> g_handedOver{nullptr};
std::atomic<bool> g_released{false};

// Counted for real: the manager lets go of it when it ends, which is after
// main has returned.
class ReleasingObserver final : public lumk::IStreamManagerObserver {
public:
    int32_t retain() override { return ++m_refs; }
    int32_t release() override {
        const int32_t left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    int32_t getRefCount() override { return m_refs.load(); }

    // The host hands its reference over once every frame is in; the first
    // confirmation waits for it, then drops it on the detection thread.
    void notify(lumk::IStreamManagerTrack*) override {
        if (g_released.load()) return;
        lumk::IStreamManager* manager = nullptr;
        while (!(manager = g_handedOver.exchange(nullptr))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manager->release();
        g_released = true;
    }

private:
    std::atomic<int32_t> m_refs{1};
};

constexpr size_t kFrames = 80;

using CreateOvrin = lumk::IOvrin* (*)(uint32_t);

int runScenario(CreateOvrin create, const char* dataDir, const std::vector<cv::Mat>& frames) {
    auto ovrin = Ref<lumk::IOvrin>::adopt(create(lumk::OCF_NO_CONFIGURATION));
    if (!ovrin) return 3;
    ovrin->setDataDirectory(dataDir);
    auto factory = Ref<lumk::IManagerFactory>::adopt(ovrin->createManagerFactory(0));
    if (!factory || !factory->getDescriptorFactory()) return 3;
    if (!factory->getDescriptorFactory()->setDefaultExtractorType(lumk::DT_CNN)) return 3;
    lumk::IManager* made = factory->createManager(lumk::MT_STREAM);
    if (!made) return 3;
    auto* manager = static_cast<lumk::IStreamManager*>(made);
    lumk::IStreamManager::ProcessingSettings processing;
    processing.scaleFactor = 0.5f;
    processing.frameQueueSize = 250;  // every confirmed hit waits for its key
    lumk::IStreamManager::FilteringSettings filtering;
    filtering.confirmationThreshold = 3;
    lumk::IStreamManager::ExtractionSettings extraction;
    extraction.similarityThreshold = 0.f;  // every key is described and kept
    ReleasingObserver* observer = new ReleasingObserver;
    if (!manager->setProcessingSettings(processing) || !manager->setFilteringSettings(filtering) ||
        !manager->setExtractionSettings(extraction))
        return 3;
    manager->setObserver(lumk::SME_TRACK_CONFIRMED, observer);
    observer->release();
    if (!manager->start()) return 3;
    for (size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat& frame = frames[i];
        const kyt::Image image(frame.cols, frame.rows, kyt::Format::B8G8R8, frame.data, false);
        if (manager->process(image, int32_t(i)) != lumk::Result::Ok) return 3;
    }
    // From here on the host holds no reference.
    g_handedOver = manager;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!g_released.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "no track was confirmed\n");
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(ENDING_HOST_UNLOADS)
    if (argc != 4) return 2;
#else
    if (argc != 3) return 2;
#endif
#if defined(__SANITIZE_THREAD__)
    // oneTBB is not built with the thread sanitizer: OpenCV's loops run on
    // the calling threads.
    cv::setNumThreads(1);
#endif
    // Decoded first, with the reader closed again before the manager starts.
    std::vector<cv::Mat> frames;
    {
        cv::VideoCapture video(argv[2]);
        cv::Mat frame;
        while (frames.size() < kFrames && video.isOpened() && video.read(frame)) frames.push_back(frame.clone());
    }
    if (frames.size() < kFrames) return 2;
#if defined(ENDING_HOST_UNLOADS)
    void* library = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    // lumk::createOvrin(uint32_t)
    auto create = reinterpret_cast<CreateOvrin>(dlsym(library, "_ZN4lumk11createOvrinEj"));
    const int result = create ? runScenario(create, argv[1], frames) : 3;
    dlclose(library);
    return result;
#else
    return runScenario(&lumk::createOvrin, argv[1], frames);
#endif
}
