// CNN extractors on threads of their own, sharing one warper (it holds no
// state) and running their part networks on the TBB pool at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <tbb/global_control.h>
#include <opencv2/core.hpp>

#include "DescriptorTestSupport.h"
#include "ExtractorFixtures.h"
#include "descriptors/CNNDescriptorExtractor.h"
#include "descriptors/CNNWarper.h"

using namespace extract_test;
using lumk::Ref;

// TBB's library is built without the thread sanitizer: it cannot see the
// hand-over of a loop's work to its workers nor the wait for them. Under the
// sanitizer the loops and OpenCV's work stay on the calling threads (the
// thread-count tests cover the workers).

namespace {

// Part i: network i over the whole aligned face.
std::string network(int i) {
    return desc_test::section(("network_" + std::to_string(i)).c_str(),
                              desc_test::intParam("index", i) +
                                  "<param name=\"ROI\" type=\"Value::Int4\" x=\"0\" y=\"0\" z=\"250\" w=\"250\"/>\n");
}

TEST(DescriptorsExtractorStressTest, ExtractorsOnThreadsShareAWarper) {
#if defined(__SANITIZE_THREAD__)
    cv::setNumThreads(1);
    const tbb::global_control callersOnly(tbb::global_control::max_allowed_parallelism, 1);
#endif
    desc_test::ScratchDirectory data;
    for (int i = 0; i < 3; ++i) {
        PartNetwork net = partNetwork(0, 0);
        net.layer({{"type", "globalavgpool"}}).layer({{"type", "flatten"}});
        net.dense({1, float(i), -1, 0.5f, 2, float(-i)}, {0.1f, 0.2f});
        net.write(partFolder(data.path(), i));
    }
    data.write("cnndescriptor_40.conf",
               desc_test::settingsXml(
                   desc_test::section("descriptor", desc_test::intParam("numNetworks", 3) +
                                                        desc_test::intParam("partLength", 2) +
                                                        "<param name=\"centerROI\" type=\"Value::Int4\" x=\"20\" "
                                                        "y=\"30\" z=\"200\" w=\"180\"/>\n"
                                                        "<param name=\"sigma\" type=\"Value::Float3\" x=\"1\" y=\"1\" "
                                                        "z=\"1\"/>\n") +
                   network(0) + network(1) + network(2)));
    auto factory = desc_test::makeFactory();
    auto warper = Ref<lumk::CNNWarper>::adopt(lumk::CNNWarper::create());
    cv::Mat photo(360, 480, CV_8UC3);
    cv::randu(photo, 0, 255);
    const kyt::Image image = imageOf(photo);
    const PlacedFace face = placeFace(lumk::alignment::kCNNFLTemplate, true, {0.6, 4.0, 230, 150}, 20);

    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    std::vector<Ref<lumk::CNNDescriptorExtractor>> extractors;
    for (int t = 0; t < kThreads; ++t) {
        extractors.push_back(
            Ref<lumk::CNNDescriptorExtractor>::adopt(lumk::CNNDescriptorExtractor::create(data.path(), 40)));
        ASSERT_TRUE(extractors.back());
        extractors.back()->setWarper(warper.get());
    }
    auto reference = desc_test::adopt(factory->createDescriptor(lumk::DT_CNN));
    ASSERT_EQ(extractors[0]->extract(image, face.detection, &face.features, reference.get()), lumk::Result::Ok);
    const std::vector<uint8_t> expected(desc_test::cnn(reference.get())->values(),
                                        desc_test::cnn(reference.get())->values() + 1024);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                lumk::IDescriptor* d = factory->createDescriptor(lumk::DT_CNN);
                const bool ok =
                    extractors[size_t(t)]->extract(image, face.detection, &face.features, d) == lumk::Result::Ok &&
                    std::memcmp(desc_test::cnn(d)->values(), expected.data(), 1024) == 0;
                if (!ok) ++mismatches;
                d->release();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(warper->getRefCount(), 1 + kThreads);
}

}  // namespace
