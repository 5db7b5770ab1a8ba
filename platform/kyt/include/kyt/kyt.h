#pragma once
#include "kyt/ConditionVariable.h"
#include "kyt/Format.h"
#include "kyt/Image.h"
#include "kyt/Log.h"
#include "kyt/Mutex.h"
