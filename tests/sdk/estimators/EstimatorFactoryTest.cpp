/*
 * Checks that the estimator factory turns a type number into the right estimator, or into null
 * with the expected log lines. Each test points a factory at a temporary directory, creates
 * estimators from it and adopts the returned reference. The table-driven test covers known,
 * unknown and unloadable types in a directory without models. The other two write small generated
 * models and show that the data directory is read when an estimator is created, so it must be set
 * before that call and a later change leaves existing estimators alone.
 */
#include <gtest/gtest.h>

#include "engine/ObjectBlock.h"
#include "estimators/EstimatorFactory.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/estimators/ModelFiles.h"
#include "sdk/estimators/NetworkFiles.h"
#include "support/LogCapture.h"

using lumk::EstimatorType;
using lumk::IEstimator;
using lumk::Ref;

namespace {

// Takes over the reference the new object is born with, so the factory is released when the
// returned Ref goes.
Ref<lumk::EstimatorFactory> makeFactory(const std::string& dataDirectory) {
    auto factory = Ref<lumk::EstimatorFactory>::adopt(lumk::createObject<lumk::EstimatorFactory>());
    factory->setDataDirectory(dataDirectory.c_str());
    return factory;
}

std::string debugLine(const char* name) {
    return std::string("[EstimatorFactory] Creating estimator of type [") + name + "].";
}

// One creation request with its expected outcome. When createdType is 0, error decides whether one
// or two messages of the system's own are expected.
struct TypeCase {
    int32_t type;
    const char* name;
    uint32_t createdType;  // 0: null expected
    // Compared as a prefix only, because the quality estimator's message continues with the path
    // of a temporary directory.
    const char* error;     // error logged after the debug line, if any
};

// The values 6 and -1 stand for numbers outside the supported types, above and below; both must be
// logged as UNKNOWN. ET_FACTORY has a name of its own but still cannot be created through the
// factory.
const TypeCase kTypes[] = {
    {lumk::ET_ROTATION, "ET_ROTATION", 0x00005345, nullptr},
    {lumk::ET_BLUR, "ET_BLUR", 0x00015345, nullptr},
    {lumk::ET_BLACKWHITE, "ET_BLACKWHITE", 0x00045345, nullptr},
    {lumk::ET_FACTORY, "ET_FACTORY", 0, "[EstimatorFactory] Unknown estimator type [ET_FACTORY]."},
    {6, "UNKNOWN", 0, "[EstimatorFactory] Unknown estimator type [UNKNOWN]."},
    {-1, "UNKNOWN", 0, "[EstimatorFactory] Unknown estimator type [UNKNOWN]."},
    // No network models in the directory: the complex estimator adds no
    // message to the runtime's own.
    {lumk::ET_COMPLEX, "ET_COMPLEX", 0, nullptr},
    {lumk::ET_QUALITY, "ET_QUALITY", 0, "[QualityEstimator] Failed to load neural network model from "},
};

// Messages of the system itself, without those of the network runtime.
std::vector<ovrin_test::LogMessage> ownMessages(const ovrin_test::LogCapture& log) {
    // Keeps the original order, which lets the caller expect the debug line at index 0 and an
    // error at index 1.
    std::vector<ovrin_test::LogMessage> out;
    for (const auto& m : log.messages())
        if (m.text.rfind("[NeuralNetwork]", 0) != 0) out.push_back(m);
    return out;
}

}  // namespace

TEST(EstimatorsFactory, CreatesByTypeAndLogsTheTypeName) {
    ovrin_test::TempDir dir("estimator_factory");
    auto factory = makeFactory(dir.path());
    EXPECT_EQ(factory->getType(), 0x00025345u);
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the indices and counts below refer to this one creation.
        ovrin_test::LogCapture log;
        auto estimator = Ref<IEstimator>::adopt(factory->createEstimator(EstimatorType(c.type)));
        const auto messages = ownMessages(log);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].text, debugLine(c.name));
        EXPECT_EQ(messages[0].level, kyt::log::Debug);
        if (c.createdType) {
            // A rotation estimator is expected even though the directory holds no models: failing
            // to load them leaves it not ready instead of preventing its creation.
            ASSERT_TRUE(estimator);
            EXPECT_EQ(estimator->getType(), c.createdType);
            // The one reference is the caller's, taken over by adopt without an increment; a count
            // of 2 would mean the object is never freed.
            EXPECT_EQ(estimator->getRefCount(), 1);
        } else {
            EXPECT_FALSE(estimator);
            // The exact count is checked only when null is expected. A created estimator may log
            // more, as the rotation estimator does when its model files cannot be loaded.
            ASSERT_EQ(messages.size(), c.error ? 2u : 1u);
            if (c.error) {
                EXPECT_EQ(messages[1].text.rfind(c.error, 0), 0u) << messages[1].text;
                EXPECT_EQ(messages[1].level, kyt::log::Error);
            }
        }
    }
}

TEST(EstimatorsFactory, RotationEstimatorsAreDistinctAndReadTheDataDirectoryOfTheirCreation) {
    ovrin_test::TempDir models("estimator_models");
    // The same regressor serves for all three angles, since this test asks only whether the files
    // load and never looks at a predicted angle.
    const ovrin_test::Regressor r{ovrin_test::oneHot(0, 1.f), 0.f};
    ovrin_test::writeRotationModels(models, r, r, r);
    ovrin_test::TempDir empty("estimator_empty");

    auto factory = makeFactory(models.path());
    auto first = Ref<IEstimator>::adopt(factory->createEstimator(lumk::ET_ROTATION));
    auto second = Ref<IEstimator>::adopt(factory->createEstimator(lumk::ET_ROTATION));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    // The cast down from IEstimator is valid because ET_ROTATION was the type requested.
    EXPECT_TRUE(static_cast<lumk::RotationEstimator*>(first.get())->isReady());

    // A later directory affects only estimators created afterwards.
    factory->setDataDirectory(empty.path().c_str());
    ovrin_test::LogCapture log;
    auto third = Ref<IEstimator>::adopt(factory->createEstimator(lumk::ET_ROTATION));
    ASSERT_TRUE(third);
    EXPECT_FALSE(static_cast<lumk::RotationEstimator*>(third.get())->isReady());
    // The first estimator keeps the models it loaded, although the factory now points to an empty
    // directory.
    EXPECT_TRUE(static_cast<lumk::RotationEstimator*>(first.get())->isReady());
    EXPECT_TRUE(log.contains("[SVMLinear] Failed to load model from \"" + empty.file(ovrin_test::kYawFile) + "\""));
}

TEST(EstimatorsFactory, NetworkEstimatorsComeFromTheDataDirectoryOfTheirCreation) {
    ovrin_test::TempDir models("estimator_networks");
    const ovrin_test::PooledComplexNet complexNet(3);
    const ovrin_test::DenseQualityNet qualityNet(4);
    // Each model goes into its own folder below the data directory, where the matching estimator
    // looks for its model.json.
    complexNet.file.write(models.file(ovrin_test::kComplexFolder));
    qualityNet.file.write(models.file(ovrin_test::kQualityFolder));

    auto factory = makeFactory(models.path());
    auto complex = Ref<IEstimator>::adopt(factory->createEstimator(lumk::ET_COMPLEX));
    auto quality = Ref<IEstimator>::adopt(factory->createEstimator(lumk::ET_QUALITY));
    ASSERT_TRUE(complex && quality);
    EXPECT_EQ(complex->getType(), 0x00035345u);
    EXPECT_EQ(quality->getType(), 0x00055345u);
    EXPECT_EQ(complex->getRefCount(), 1);
    EXPECT_EQ(quality->getRefCount(), 1);

    // Cast to the interfaces asked for, they run their networks.
    const kyt::Image face = ovrin_test::randomImage(9);
    lumk::ComplexAttributes attributes;
    float value = 0.f;
    EXPECT_EQ(static_cast<lumk::IComplexEstimator*>(complex.get())->estimate(face, attributes), lumk::Result::Ok);
    EXPECT_EQ(static_cast<lumk::IQualityEstimator*>(quality.get())->estimate(face, &value), lumk::Result::Ok);
    // Value 0 is read from output row 0, so it can be compared without the reordering that the
    // other three attributes need.
    EXPECT_NEAR(attributes.values[0], complexNet.expected(face)[0], 1e-4);
    EXPECT_NEAR(value, qualityNet.expected(face), 1e-4);

    ovrin_test::TempDir empty("estimator_no_networks");
    factory->setDataDirectory(empty.path().c_str());
    ovrin_test::LogCapture log;
    // The same factory succeeded a moment ago, so the null result comes from the new directory
    // alone. The temporary Ref takes any returned object and would release it.
    EXPECT_FALSE(Ref<IEstimator>::adopt(factory->createEstimator(lumk::ET_QUALITY)));
    EXPECT_TRUE(log.contains("[QualityEstimator] Failed to load neural network model from " + empty.path() +
                             "/model_image_quality/model.json."));
}
