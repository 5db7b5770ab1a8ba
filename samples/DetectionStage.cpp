#include "Sample.h"

namespace sample {

bool runDetectionStage(Context&) { return true; }

}  // namespace sample
