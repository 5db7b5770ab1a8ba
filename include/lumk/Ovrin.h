#pragma once

// Everything a host needs: every public interface, record and exported
// function of the SDK, and the core library's exported classes.

#include "kyt/Image.h"
#include "kyt/Log.h"
#include "lumk/Export.h"
#include "lumk/IOvrin.h"
#include "lumk/Ref.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Settings.h"
#include "lumk/Storage.h"
#include "lumk/TypeIds.h"
#include "lumk/Types.h"
#include "lumk/Version.h"
#include "lumk/core/Config.h"
#include "lumk/IDescriptor.h"
#include "lumk/IDescriptorBatch.h"
#include "lumk/IDescriptorFactory.h"
#include "lumk/IDescriptorMatcher.h"
#include "lumk/ICascadeDetector.h"
#include "lumk/IDetector.h"
#include "lumk/IDetectorFactory.h"
#include "lumk/IEstimatorFactory.h"
#include "lumk/IEstimators.h"
