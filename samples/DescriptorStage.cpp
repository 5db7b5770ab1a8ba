#include "Sample.h"

namespace sample {

bool runDescriptorStage(Context&) { return true; }

}  // namespace sample
