#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <opencv2/core.hpp>
#include <thread>

#include "TestNet.h"
#include "cnn/NeuralNetwork.h"

using namespace cnn_test;

namespace {

// Two different networks, each loaded and run on a thread of its own at the
// same time; every pass must still match the plain-loop reference.
TEST(CnnThreadsTest, TwoNetworksRunAtOnceOnTwoThreads) {
#if defined(__SANITIZE_THREAD__)
    // TBB is not instrumented, so ThreadSanitizer cannot see its task
    // hand-off and takes OpenCV's pool workers reading what the calling
    // thread wrote for races. Keep OpenCV on the calling threads here: the
    // check then covers everything the two networks touch.
    cv::setNumThreads(1);
#endif
    constexpr int kPasses = 100;
    TestNet nets[2] = {residualNet(1), residualNet(2)};
    // The second network differs in shape too: one more block on its output.
    nets[1].unary("sigmoid", "embedding", "squashed");
    nets[1].output("squashed");
    std::string paths[2];
    for (int i = 0; i < 2; ++i) paths[i] = nets[i].write(freshDir("thread" + std::to_string(i)));

    std::atomic<int> ready{0};
    double worst[2] = {0.0, 0.0};
    int passed[2] = {0, 0};
    auto work = [&](int i) {
        TestNet& net = nets[i];
        std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
        if (!nn || !nn->LoadModelJSON(paths[i])) return;
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int pass = 0; pass < kPasses; ++pass) {
            const Tensor input = net.randomInput(9, 7);
            cnn::PackedData in, out;
            fill(input, in);
            if (!nn->ForwardPass(in, out)) return;
            worst[i] = std::max(worst[i], maxDifference(out, net.evaluate(input)));
            ++passed[i];
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(passed[i], kPasses) << "network " << i;
        EXPECT_LT(worst[i], 1e-4) << "network " << i;
    }
}

}  // namespace
