#include "descriptors/DescriptorMatchers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "descriptors/CNNDescriptorConfig.h"
#include "descriptors/DescriptorBatches.h"
#include "descriptors/DescriptorCommon.h"
#include "descriptors/Descriptors.h"
#include "descriptors/Distances.h"
#include "engine/Boundary.h"
#include "engine/DataPath.h"
#include "kyt/Log.h"
#include "lumk/core/Config.h"

namespace lumk {

using namespace descriptors;

namespace {

constexpr const char* kHOGTag = "HOGDescriptorMatcher";
constexpr const char* kCNNTag = "CNNDescriptorMatcher";
// Holds the longest reference of either kind: kHOGMaxLength floats take 256 * 4 = 1024 bytes and a
// CNN descriptor takes 1024. Raising either length means raising this too, or the copies in the
// batch matches overrun the block.
constexpr size_t kScratchBytes = 1024;

MatchOutcome failedPair(Result result) { return MatchOutcome{result, MatchResult{0.f, 1.f}}; }

// The match methods cast to the concrete classes on the strength of this check, so it must come
// before the casts. Each pointer is tested for null before its type is asked for, and the first
// descriptor's error is reported ahead of the second's.
Result checkPair(const char* tag, uint32_t expected, IDescriptor* first, IDescriptor* second) {
    if (!first) {
        kyt::log::error("[%s] First descriptor is null.", tag);
        return Result::InvalidInput;
    }
    if (first->getType() != expected) {
        kyt::log::error("[%s] First descriptor type is invalid (%d provided, %d expected).", tag,
                        int32_t(first->getType()), int32_t(expected));
        return Result::InvalidInput;
    }
    if (!second) {
        kyt::log::error("[%s] Second descriptor is null.", tag);
        return Result::InvalidInput;
    }
    if (second->getType() != expected) {
        kyt::log::error("[%s] Second descriptor type is invalid (%d provided, %d expected).", tag,
                        int32_t(second->getType()), int32_t(expected));
        return Result::InvalidInput;
    }
    return Result::Ok;
}

// Does for a reference and a batch what checkPair does for two descriptors. Of results only null
// can be detected; the caller must provide room for as many entries as the batch holds.
Result checkBatch(const char* tag, uint32_t expectedDescriptor, uint32_t expectedBatch, IDescriptor* reference,
                  IDescriptorBatch* batch, MatchResult* results) {
    if (!results) {
        kyt::log::error("[%s] Result output buffer is null.", tag);
        return Result::InvalidInput;
    }
    if (!reference) {
        kyt::log::error("[%s] Reference descriptor is null.", tag);
        return Result::InvalidInput;
    }
    if (reference->getType() != expectedDescriptor) {
        kyt::log::error("[%s] Reference descriptor type is invalid (%d provided, %d expected).", tag,
                        int32_t(reference->getType()), int32_t(expectedDescriptor));
        return Result::InvalidInput;
    }
    if (!batch) {
        kyt::log::error("[%s] Candidate batch is null.", tag);
        return Result::InvalidInput;
    }
    if (batch->getType() != expectedBatch) {
        kyt::log::error("[%s] Candidate batch type is invalid (%d provided, %d expected).", tag,
                        int32_t(batch->getType()), int32_t(expectedBatch));
        return Result::InvalidInput;
    }
    return Result::Ok;
}

// Logs and returns the error in one go, so that callers can use it directly in a return statement.
// The two helpers below work the same way.
Result versionsDiffer(const char* tag, uint32_t first, uint32_t second) {
    kyt::log::error("[%s] Descriptors have different model versions (%d and %d) and therefore, are incompatible.", tag,
                    int32_t(first), int32_t(second));
    return Result::InvalidInput;
}

Result lengthsDiffer(uint16_t first, uint16_t second) {
    kyt::log::error(
        "[HOGDescriptorMatcher] Descriptors have different vector lengths (%d and %d) and therefore are incompatible.",
        int(first), int(second));
    return Result::InvalidInput;
}

Result notMatcherVersion(uint32_t descriptors, int32_t matcher) {
    kyt::log::error("[CNNDescriptorMatcher] Input descriptor model versions (%d) is incorect: %d is expected.",
                    int32_t(descriptors), matcher);
    return Result::InvalidInput;
}

// The root is taken of every kernel value, the L1 sums of the CNN matcher included: a raw value of
// 400 gives a distance of 20. The similarity is computed from the rooted value, so the Platt
// parameters must have been fitted to that.
MatchResult scored(float kernelValue, float a, float b) {
    const float distance = std::sqrt(kernelValue);
    return MatchResult{distance, plattSimilarity(distance, a, b)};
}

// scoreKernelValues gets a plain float pointer to the first distance and fills distance and
// similarity in turn. Another member or a different order in MatchResult would put the numbers in
// the wrong place.
static_assert(sizeof(MatchResult) == 2 * sizeof(float) && offsetof(MatchResult, similarity) == sizeof(float),
              "results are written as (distance, similarity) pairs");

}  // namespace

// These names also form the config key in CNNDescriptorMatcher::create, so changing one changes
// which Platt parameters are found.
const char* distanceTypeName(DistanceType distance) {
    switch (distance) {
        case DIST_L1: return "L1";
        case DIST_L2: return "L2";
        default: return "UNKNOWN";
    }
}

// ---------------------------------------------------------------------------

HOGDescriptorMatcher* HOGDescriptorMatcher::create(const std::string& dataDirectory) {
    // Only a failure to make the object gives null. Without the mapping or the scratch block the
    // matcher is still returned, and the match methods that need the absent piece answer
    // ModuleNotInitialized.
    Ref<HOGDescriptorMatcher> matcher = Ref<HOGDescriptorMatcher>::adopt(createObject<HOGDescriptorMatcher>());
    if (!matcher) return nullptr;
    std::string path;
    // A path that does not fit counts as a file that is not there.
    if (formatBoundedPath(path, kModelPathCapacity, "%s/fmetricmapping.xml", dataDirectory.c_str()))
        matcher->m_mapping = Ref<ISettingsProvider>::adopt(Config::create(path.c_str()));
    if (matcher->m_mapping)
        kyt::log::debug("[HOGDescriptorMatcher] Loaded metric mapping from \"%s\".", path.c_str());
    else
        kyt::log::error("[HOGDescriptorMatcher] Failed to load metric mapping from \"%s\".", path.c_str());
    matcher->m_scratch = static_cast<float*>(allocateAligned(kScratchBytes));
    if (!matcher->m_scratch) kyt::log::error("[HOGDescriptorMatcher] Failed to allocate aligned descriptor vector.");
    return matcher.detach();
}

HOGDescriptorMatcher::~HOGDescriptorMatcher() { freeAligned(m_scratch); }

// Makes m_plattA and m_plattB fit the given version. Runs of descriptors of one version touch the
// mapping once; alternating versions look it up each time. A missing mapping returns before
// anything is stored, so the previous values stay in place.
Result HOGDescriptorMatcher::lookupPlatt(uint16_t version) {
    if (version == m_plattVersion) return Result::Ok;
    if (!m_mapping || m_mapping->isEmpty()) {
        kyt::log::error("[HOGDescriptorMatcher] Metric mapping is not loaded.");
        return Result::ModuleNotInitialized;
    }
    // Version 2001 gives "fmetric002001". The longest name, for version 65535, has 14 characters
    // and fits the buffer.
    char section[32];
    std::snprintf(section, sizeof(section), "fmetric00%d", int(version));
    const Value a = m_mapping->getValue(section, "plattA");
    const Value b = m_mapping->getValue(section, "plattB");
    // Each parameter falls back to 0 on its own, but m_plattFromMapping is true only when both
    // were found, so one absent value is enough for the warning.
    m_plattA = a.is(Value::Float1) ? a.asFloat() : 0.f;
    m_plattB = b.is(Value::Float1) ? b.asFloat() : 0.f;
    m_plattFromMapping = a.is(Value::Float1) && b.is(Value::Float1);
    // Recorded even when the parameters were absent, so that such a version is not searched for
    // again on each match.
    m_plattVersion = version;
    return Result::Ok;
}

// Warns once in the matcher's life and not once per version, so a second version without
// parameters passes silently. With both parameters at 0 the Platt formula gives 1 / (1 + e^0) =
// 0.5 for any distance.
void HOGDescriptorMatcher::warnOnDefaultPlatt() {
    if (m_plattFromMapping || m_warnedDefaultPlatt) return;
    m_warnedDefaultPlatt = true;
    kyt::log::warn(
        "[HOGDescriptorMatcher] No Platt scaling parameters for model version %d; every similarity will read 0.5.",
        int(m_plattVersion));
}

MatchOutcome HOGDescriptorMatcher::match(IDescriptor* first, IDescriptor* second) {
    Result result = checkPair(kHOGTag, IHOGDescriptor::kTypeId, first, second);
    if (!result.isOk()) return failedPair(result);
    const auto* a = static_cast<const HOGDescriptor*>(first);
    const auto* b = static_cast<const HOGDescriptor*>(second);
    if (a->version() != b->version()) return failedPair(versionsDiffer(kHOGTag, a->version(), b->version()));
    // The kernel takes a single length for both vectors, so a difference must be caught before it
    // runs.
    if (a->length() != b->length()) {
        return failedPair(lengthsDiffer(a->length(), b->length()));
    }
    // Comes after the version check, since one set of parameters has to hold for both descriptors.
    result = lookupPlatt(a->version());
    if (!result.isOk()) return failedPair(result);
    warnOnDefaultPlatt();
    return MatchOutcome{Result::Ok,
                        scored(l2DistanceSquaredF32(a->values(), b->values(), a->length()), m_plattA, m_plattB)};
}

Result HOGDescriptorMatcher::match(IDescriptor* reference, IDescriptorBatch* candidates, MatchResult* results) {
    Result result =
        checkBatch(kHOGTag, IHOGDescriptor::kTypeId, IHOGDescriptorBatch::kTypeId, reference, candidates, results);
    if (!result.isOk()) return result;
    const auto* ref = static_cast<const HOGDescriptor*>(reference);
    const auto* batch = static_cast<const HOGDescriptorBatch*>(candidates);
    if (ref->version() != batch->version()) return versionsDiffer(kHOGTag, ref->version(), batch->version());
    if (ref->length() != batch->length()) {
        return lengthsDiffer(ref->length(), batch->length());
    }
    result = lookupPlatt(ref->version());
    if (!result.isOk()) return result;
    if (!m_scratch) {
        kyt::log::error("[HOGDescriptorMatcher] Aligned descriptor vector is not allocated.");
        return Result::ModuleNotInitialized;
    }
    const size_t count = size_t(batch->count());
    if (count == 0) return Result::Ok;
    warnOnDefaultPlatt();
    const size_t n = ref->length();
    std::memcpy(m_scratch, ref->values(), n * sizeof(float));
    scoredL2DistanceSquaredF32Batch(m_scratch, batch->entries(), n, count, m_plattA, m_plattB, &results[0].distance);
    return Result::Ok;
}

// ---------------------------------------------------------------------------

CNNDescriptorMatcher* CNNDescriptorMatcher::create(const std::string& dataDirectory, int32_t version,
                                                   DistanceType distance) {
    if (version < kMinCNNModelVersion) {
        kyt::log::error("[CNNDescriptorMatcher] Unsupported model version %d requested.", version);
        return nullptr;
    }
    // The unsigned comparison refuses negative values together with those above DIST_L2, as -1
    // turns into 4294967295.
    if (uint32_t(distance) > uint32_t(DIST_L2)) {
        kyt::log::error("[CNNDescriptorMatcher] Unsupported distance function requested.");
        return nullptr;
    }
    // From here on the Ref releases the matcher on each early return. Unlike the HOG matcher, this
    // one is not handed out when its config or scratch block is missing.
    Ref<CNNDescriptorMatcher> matcher = Ref<CNNDescriptorMatcher>::adopt(createObject<CNNDescriptorMatcher>());
    if (!matcher) return nullptr;
    matcher->m_version = version;
    kyt::log::info("[CNNDescriptorMatcher] Model version: %d.", version);

    const std::string path = getCNNDescriptorConfigPath(dataDirectory, version);
    // An empty path is the sign that no config is known for this version, which catches versions
    // above the supported ones.
    if (path.empty()) {
        kyt::log::error("[CNNDescriptorMatcher] Refused to load CNN descriptor config for unsupported version %d.",
                        version);
        return nullptr;
    }
    Ref<ISettingsProvider> config = Ref<ISettingsProvider>::adopt(Config::create(path.c_str()));
    if (!config) {
        kyt::log::error("[CNNDescriptorMatcher] Failed to load CNN descriptor config from %s.", path.c_str());
        return nullptr;
    }
    matcher->m_distance = distance;
    kyt::log::info("[CNNDescriptorMatcher] Distance type: %s.", distanceTypeName(distance));

    // The parameters depend on the distance, so the key reads "params_L1" or "params_L2".
    const std::string key = std::string("params_") + distanceTypeName(distance);
    const Value params = config->getValue("PlattScaling", key.c_str());
    // Both parameters come as one pair, A first and B second. Any other kind of value counts as
    // absent, which leaves both at 0 and the matcher usable, with a warning below.
    const bool found = params.is(Value::Float2);
    matcher->m_plattA = found ? params.asFloat(0) : 0.f;
    matcher->m_plattB = found ? params.asFloat(1) : 0.f;
    kyt::log::debug("[CNNDescriptorMatcher] Loaded Platt scaling params from %s:", path.c_str());
    kyt::log::debug("[CNNDescriptorMatcher]     A: %f.", double(matcher->m_plattA));
    kyt::log::debug("[CNNDescriptorMatcher]     B: %f.", double(matcher->m_plattB));
    if (!found)
        kyt::log::warn(
            "[CNNDescriptorMatcher] No Platt scaling parameters \"%s\" in %s; every similarity will read 0.5.",
            key.c_str(), path.c_str());

    // Failing here spares the batch match a test of its own, so it copies into the block without
    // looking.
    matcher->m_scratch = static_cast<uint8_t*>(allocateAligned(kScratchBytes));
    if (!matcher->m_scratch) {
        kyt::log::error("[CNNDescriptorMatcher] Failed to allocate aligned descriptor vector.");
        return nullptr;
    }
    return matcher.detach();
}

CNNDescriptorMatcher::~CNNDescriptorMatcher() { freeAligned(m_scratch); }

// Returns the raw kernel value, squared in the case of L2; scored takes the root.
float CNNDescriptorMatcher::pairKernel(const uint8_t* a, const uint8_t* b) const {
    return m_distance == DIST_L1 ? l1DistanceU8(a, b, kCNNLength) : l2DistanceSquaredU8(a, b, kCNNLength);
}

MatchOutcome CNNDescriptorMatcher::match(IDescriptor* first, IDescriptor* second) {
    const Result result = checkPair(kCNNTag, ICNNDescriptor::kTypeId, first, second);
    if (!result.isOk()) return failedPair(result);
    const auto* a = static_cast<const CNNDescriptor*>(first);
    const auto* b = static_cast<const CNNDescriptor*>(second);
    if (a->version() != b->version()) return failedPair(versionsDiffer(kCNNTag, a->version(), b->version()));
    // The descriptors may agree with each other and still be refused, because the loaded
    // parameters belong to m_version alone.
    if (a->version() != uint32_t(m_version)) return failedPair(notMatcherVersion(a->version(), m_version));
    return MatchOutcome{Result::Ok, scored(pairKernel(a->values(), b->values()), m_plattA, m_plattB)};
}

Result CNNDescriptorMatcher::match(IDescriptor* reference, IDescriptorBatch* candidates, MatchResult* results) {
    const Result result =
        checkBatch(kCNNTag, ICNNDescriptor::kTypeId, ICNNDescriptorBatch::kTypeId, reference, candidates, results);
    if (!result.isOk()) return result;
    const auto* ref = static_cast<const CNNDescriptor*>(reference);
    const auto* batch = static_cast<const CNNDescriptorBatch*>(candidates);
    if (ref->version() != batch->version()) return versionsDiffer(kCNNTag, ref->version(), batch->version());
    if (ref->version() != uint32_t(m_version)) return notMatcherVersion(ref->version(), m_version);
    const size_t count = size_t(batch->count());
    if (count == 0) return Result::Ok;
    std::memcpy(m_scratch, ref->values(), kCNNLength);
    if (m_distance == DIST_L1)
        scoredL1DistanceU8Batch(m_scratch, batch->entries(), kCNNLength, count, m_plattA, m_plattB,
                                &results[0].distance);
    else
        scoredL2DistanceSquaredU8BatchNormed(m_scratch, batch->entries(), batch->norms(), kCNNLength, count, m_plattA,
                                             m_plattB, &results[0].distance);
    return Result::Ok;
}

}  // namespace lumk
