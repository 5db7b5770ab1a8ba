#include "Sample.h"

namespace sample {

bool runLandmarkStage(Context&) { return true; }

}  // namespace sample
