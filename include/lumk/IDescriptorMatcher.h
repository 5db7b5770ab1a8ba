#pragma once

#include <cstdint>

#include "lumk/IDescriptor.h"
#include "lumk/IDescriptorBatch.h"
#include "lumk/Result.h"

namespace lumk {

struct MatchResult {
    float distance;
    // Platt-scaled, in [0, 1]; 1 for identical descriptors.
    float similarity;
};

// Result of a pair match. A failed match holds distance 0 and similarity 1,
// so test the result before reading the values.
struct MatchOutcome {
    Result result;
    MatchResult value;
};

// Byte kernel of a CNN matcher.
enum DistanceType : int32_t {
    DIST_L1 = 0,
    DIST_L2 = 1,
};

// Compares descriptors of its kind. One matcher serves one thread at a time.
class LUMK_INTERFACE IDescriptorMatcher : public IObject {
public:
    // One result per batch entry into results[0 .. getCount() - 1]; nothing is
    // written when the match fails.
    virtual Result match(IDescriptor* reference, IDescriptorBatch* candidates, MatchResult* results) = 0;
    virtual MatchOutcome match(IDescriptor* first, IDescriptor* second) = 0;

protected:
    ~IDescriptorMatcher() = default;
};

class LUMK_INTERFACE IHOGDescriptorMatcher : public IDescriptorMatcher {
public:
    static constexpr uint32_t kTypeId = TypeId::HOGDescriptorMatcher;

protected:
    ~IHOGDescriptorMatcher() = default;
};

class LUMK_INTERFACE ICNNDescriptorMatcher : public IDescriptorMatcher {
public:
    static constexpr uint32_t kTypeId = TypeId::CNNDescriptorMatcher;

protected:
    ~ICNNDescriptorMatcher() = default;
};

}  // namespace lumk
