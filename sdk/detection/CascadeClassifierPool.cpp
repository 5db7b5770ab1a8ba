#include "detection/CascadeClassifierPool.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace lumk {

size_t CascadeClassifierPool::scratchEstimate(cv::Size view, double scaleFactor, cv::Size window, cv::Size minSize,
                                              cv::Size maxSize) {
    if (!(scaleFactor > 1.0) || view.width <= 0 || view.height <= 0) return 0;
    if (maxSize.width <= 0 || maxSize.height <= 0) maxSize = view;
    // Every scale's image is kept at once, one row of pixels and one column
    // more than the scaled view.
    double pixels = 0;
    for (double factor = 1;; factor *= scaleFactor) {
        const int width = cvRound(window.width * factor);
        const int height = cvRound(window.height * factor);
        if (width > maxSize.width || height > maxSize.height || width > view.width || height > view.height) break;
        if (width < minSize.width || height < minSize.height) continue;
        pixels += (double(view.width) / factor + 1.0) * (double(view.height) / factor + 1.0);
    }
    return size_t(pixels * kScratchBytesPerScaledPixel);
}

void CascadeClassifierPool::Lease::detectMultiScale(const cv::Mat& view, std::vector<cv::Rect>& found,
                                                    double scaleFactor, int minNeighbours, cv::Size minSize,
                                                    cv::Size maxSize) {
    // Noted first: a search that throws may have grown the buffers already.
    m_scratch = std::max(m_scratch, scratchEstimate(view.size(), scaleFactor, m_classifier->getOriginalWindowSize(),
                                                    minSize, maxSize));
    m_classifier->detectMultiScale(view, found, scaleFactor, minNeighbours, 0, minSize, maxSize);
}

bool CascadeClassifierPool::load(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.clear();
    m_idleScratch = 0;
    m_loaded = false;
    auto first = std::make_unique<cv::CascadeClassifier>();
    if (!first->load(path) || first->empty()) return false;
    std::ifstream in(path, std::ios::binary);
    m_contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    m_path = path;
    // Handing back never allocates.
    m_idle.reserve(kMaxIdle + 1);
    m_idle.push_back({std::move(first), 0});
    m_loaded = true;
    return true;
}

std::unique_ptr<cv::CascadeClassifier> CascadeClassifierPool::makeClassifier() const {
    // From the contents read at load time, so that every classifier of the
    // pool holds the same cascade even if the file changes afterwards; a
    // file that only OpenCV's loader understands is loaded again.
    auto classifier = std::make_unique<cv::CascadeClassifier>();
    if (!m_contents.empty()) {
        cv::FileStorage storage(m_contents, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (storage.isOpened() && classifier->read(storage.getFirstTopLevelNode()) && !classifier->empty())
            return classifier;
    }
    if (classifier->load(m_path) && !classifier->empty()) return classifier;
    CV_Error(cv::Error::StsError, "cannot make another classifier from \"" + m_path + "\"");
}

CascadeClassifierPool::Lease CascadeClassifierPool::acquire() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            Idle idle = std::move(m_idle.back());
            m_idle.pop_back();
            m_idleScratch -= idle.scratch;
            return Lease(*this, std::move(idle.classifier), idle.scratch);
        }
    }
    return Lease(*this, makeClassifier(), 0);
}

void CascadeClassifierPool::giveBack(std::unique_ptr<cv::CascadeClassifier> classifier, size_t scratch) noexcept {
    std::unique_ptr<cv::CascadeClassifier> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Within the reserved capacity: no allocation.
        m_idle.push_back({std::move(classifier), scratch});
        m_idleScratch += scratch;
        // The pool was within its limits before, so dropping the one with
        // the most scratch brings it back within them.
        if (m_idle.size() > 1 && (m_idle.size() > kMaxIdle || m_idleScratch > kIdleScratchBudget)) {
            const auto largest = std::max_element(m_idle.begin(), m_idle.end(),
                                                  [](const Idle& a, const Idle& b) { return a.scratch < b.scratch; });
            m_idleScratch -= largest->scratch;
            dropped = std::move(largest->classifier);
            m_idle.erase(largest);
        }
    }
    // Freed outside the lock: it may hold hundreds of megabytes.
}

size_t CascadeClassifierPool::idleCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
}

size_t CascadeClassifierPool::idleScratch() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idleScratch;
}

}  // namespace lumk
