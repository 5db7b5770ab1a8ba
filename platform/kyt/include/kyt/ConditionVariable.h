#pragma once
#include "kyt/Mutex.h"
