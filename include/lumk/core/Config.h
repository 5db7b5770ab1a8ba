#pragma once

#include <map>
#include <string>

#include "lumk/Export.h"
#include "lumk/Settings.h"

namespace lumk {

// The XML-file settings provider of OvrinCore.
class LUMK_CORE_API Config : public ISettingsProvider {
public:
    // A provider holding one reference after a successful load of path, or
    // null when the file cannot be read or memory runs out.
    static Config* create(const char* path);

protected:
    Config() = default;
    ~Config() override = default;
};

}  // namespace lumk
