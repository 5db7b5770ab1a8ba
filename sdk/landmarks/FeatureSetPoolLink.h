#pragma once

namespace lumk {

// Link of the feature factory's pool list; both ends are null while a set
// is in use.
struct FeatureSetPoolLink {
    FeatureSetPoolLink* prev = nullptr;
    FeatureSetPoolLink* next = nullptr;
};

}  // namespace lumk
