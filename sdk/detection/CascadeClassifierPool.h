#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/objdetect.hpp>

namespace lumk {

// OpenCV's cascade classifier keeps per-size scratch data inside itself, so
// two searches must never run on one classifier at the same time. It also
// keeps the buffers of the largest search it has made for as long as it
// lives: about 10 bytes per pixel of all the scaled images of a search,
// 67 MB after a 1920x1080 image, 250 MB after a 3840x2160 one.
//
// The pool lends each search a classifier of its own: an idle one when there
// is one (a lone caller always gets the same one back), otherwise a new one
// read from the file's contents as they were at load time. Handed back, a
// classifier stays idle for later searches while the scratch of all idle
// ones, estimated from the largest search each has made, stays within
// kIdleScratchBudget and they are at most kMaxIdle; the one with the most
// scratch goes first, and the last idle one always stays. A burst of callers
// thus leaves at most about the budget behind beyond what a lone caller
// keeps, while many callers on small images keep a classifier each.
class CascadeClassifierPool {
public:
    static constexpr size_t kMaxIdle = 16;
    static constexpr size_t kIdleScratchBudget = size_t(256) << 20;
    // Measured after a search and malloc_trim: 10.3 bytes per scaled pixel
    // for Haar cascades, 5.1 for LBP ones.
    static constexpr double kScratchBytesPerScaledPixel = 11.0;

    // The scratch a search of a view of that size leaves in a classifier
    // whose window is `window`, with OpenCV's scales: factor 1, scaleFactor,
    // scaleFactor squared ... while the scaled window fits the view and the
    // maximum size (0x0: no maximum), skipping those below the minimum size.
    // scaleFactor must be greater than 1.
    static size_t scratchEstimate(cv::Size view, double scaleFactor, cv::Size window, cv::Size minSize,
                                  cv::Size maxSize);

    class Lease {
    public:
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (m_classifier) m_pool->giveBack(std::move(m_classifier), m_scratch);
        }

        // OpenCV's detectMultiScale with flags 0, noting the scratch it
        // leaves in the classifier.
        void detectMultiScale(const cv::Mat& view, std::vector<cv::Rect>& found, double scaleFactor,
                              int minNeighbours, cv::Size minSize, cv::Size maxSize);
        const cv::CascadeClassifier& classifier() const { return *m_classifier; }

    private:
        friend class CascadeClassifierPool;
        Lease(CascadeClassifierPool& pool, std::unique_ptr<cv::CascadeClassifier> classifier, size_t scratch)
            : m_pool(&pool), m_classifier(std::move(classifier)), m_scratch(scratch) {}

        CascadeClassifierPool* m_pool;
        std::unique_ptr<cv::CascadeClassifier> m_classifier;
        size_t m_scratch;
    };

    CascadeClassifierPool() = default;
    CascadeClassifierPool(const CascadeClassifierPool&) = delete;
    CascadeClassifierPool& operator=(const CascadeClassifierPool&) = delete;
    ~CascadeClassifierPool() = default;

    // Loads the classifier file with OpenCV's loader; false leaves the pool
    // empty. Called before the pool is shared.
    bool load(const std::string& path);
    bool empty() const { return !m_loaded; }

    // A classifier for one search, given back when the lease ends. Throws
    // what OpenCV or the allocator throw when a new one has to be made.
    Lease acquire();

    // The idle classifiers and their estimated scratch.
    size_t idleCount() const;
    size_t idleScratch() const;

private:
    struct Idle {
        std::unique_ptr<cv::CascadeClassifier> classifier;
        size_t scratch = 0;
    };

    std::unique_ptr<cv::CascadeClassifier> makeClassifier() const;
    void giveBack(std::unique_ptr<cv::CascadeClassifier> classifier, size_t scratch) noexcept;

    std::string m_path;
    std::string m_contents;  // the file as it was loaded
    bool m_loaded = false;
    mutable std::mutex m_mutex;  // guards m_idle and m_idleScratch
    std::vector<Idle> m_idle;    // capacity kMaxIdle + 1, reserved at load
    size_t m_idleScratch = 0;
};

}  // namespace lumk
