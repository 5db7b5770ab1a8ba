#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <opencv2/objdetect.hpp>

namespace lumk {

// OpenCV's cascade classifier keeps per-size scratch data inside itself, so
// two searches must never run on one classifier at the same time. The pool
// lends each search a classifier of its own: an idle one when there is one
// (a lone caller always gets the classifier loaded first), otherwise a new
// one read from the file's contents as they were at load time. Up to
// kSlots classifiers are kept for later searches; beyond that many
// concurrent searches, the extra ones are dropped after use. The slots are
// taken and filled by atomic exchange, without a lock.
class CascadeClassifierPool {
public:
    static constexpr size_t kSlots = 16;

    class Lease {
    public:
        Lease(CascadeClassifierPool& pool, std::unique_ptr<cv::CascadeClassifier> classifier)
            : m_pool(&pool), m_classifier(std::move(classifier)) {}
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (m_classifier) m_pool->giveBack(std::move(m_classifier));
        }
        cv::CascadeClassifier& operator*() const { return *m_classifier; }
        cv::CascadeClassifier* operator->() const { return m_classifier.get(); }

    private:
        CascadeClassifierPool* m_pool;
        std::unique_ptr<cv::CascadeClassifier> m_classifier;
    };

    CascadeClassifierPool() = default;
    CascadeClassifierPool(const CascadeClassifierPool&) = delete;
    CascadeClassifierPool& operator=(const CascadeClassifierPool&) = delete;
    ~CascadeClassifierPool() { clear(); }

    // Loads the classifier file with OpenCV's loader; false leaves the pool
    // empty. Called before the pool is shared.
    bool load(const std::string& path);
    bool empty() const { return !m_loaded; }

    // A classifier for one search, given back when the lease ends. Throws
    // what OpenCV or the allocator throw when a new one has to be made.
    Lease acquire();

private:
    std::unique_ptr<cv::CascadeClassifier> makeClassifier() const;
    void giveBack(std::unique_ptr<cv::CascadeClassifier> classifier) noexcept;
    void clear() noexcept;

    std::string m_path;
    std::string m_contents;  // the file as it was loaded
    bool m_loaded = false;
    std::array<std::atomic<cv::CascadeClassifier*>, kSlots> m_idle{};  // owned; null: empty slot
};

}  // namespace lumk
