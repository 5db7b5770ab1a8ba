#pragma once

#include <string>

#include "descriptors/FaceRecExtractor.h"
#include "descriptors/FaceRecMetric.h"
#include "engine/RefCountedImpl.h"
#include "lumk/IDescriptorExtractor.h"
#include "lumk/Ref.h"

namespace lumk {

// 128 float32 values per face through the recognition pipeline, projected
// by the metric its factory shares among its HOG extractors.
class HOGDescriptorExtractor final : public PublicObjectImpl<IHOGDescriptorExtractor> {
public:
    // The data directory is not used; the metric is retained. Null (logged)
    // when the tables are missing or unusable, or memory runs out.
    static HOGDescriptorExtractor* create(const std::string& dataDirectory, frec::Metric* metric,
                                          const frec::ModelTables* tables = frec::builtinModelTables());

    Result extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                   IDescriptor* descriptor) override;

    frec::DescriptorExtractor* pipeline() { return m_pipeline.get(); }
    frec::Metric* metric() { return m_metric.get(); }

private:
    Ref<frec::Metric> m_metric;
    Ref<frec::DescriptorExtractor> m_pipeline;
};

}  // namespace lumk
