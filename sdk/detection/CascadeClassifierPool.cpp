#include "detection/CascadeClassifierPool.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace lumk {

bool CascadeClassifierPool::load(const std::string& path) {
    clear();
    m_loaded = false;
    auto first = std::make_unique<cv::CascadeClassifier>();
    if (!first->load(path) || first->empty()) return false;
    std::ifstream in(path, std::ios::binary);
    m_contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    m_path = path;
    m_idle[0].store(first.release(), std::memory_order_release);
    m_loaded = true;
    return true;
}

void CascadeClassifierPool::clear() noexcept {
    for (std::atomic<cv::CascadeClassifier*>& slot : m_idle) delete slot.exchange(nullptr, std::memory_order_acq_rel);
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
    // The exchange hands the classifier, and what earlier searches wrote
    // into it, over to this thread.
    for (std::atomic<cv::CascadeClassifier*>& slot : m_idle)
        if (cv::CascadeClassifier* idle = slot.exchange(nullptr, std::memory_order_acq_rel))
            return Lease(*this, std::unique_ptr<cv::CascadeClassifier>(idle));
    return Lease(*this, makeClassifier());
}

void CascadeClassifierPool::giveBack(std::unique_ptr<cv::CascadeClassifier> classifier) noexcept {
    for (std::atomic<cv::CascadeClassifier*>& slot : m_idle) {
        cv::CascadeClassifier* empty = nullptr;
        if (slot.compare_exchange_strong(empty, classifier.get(), std::memory_order_acq_rel)) {
            classifier.release();
            return;
        }
    }
    // Every slot is full: this one was made for a burst of callers and goes.
}

}  // namespace lumk
