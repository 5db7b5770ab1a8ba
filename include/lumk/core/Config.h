#pragma once

#include <map>
#include <string>

#include "lumk/Export.h"
#include "lumk/Settings.h"

namespace lumk {

// The XML-file settings provider of OvrinCore.
//
// save keeps what the file is. It returns false, and leaves the file as it
// was, when the caller may not write the file (whatever the folder allows)
// or the file cannot be written. A file is normally replaced through a
// temporary beside it that takes the file's owner and mode before anything
// is written into it and is never more readable than the file, so a failed
// write leaves the previous file whole. Where replacing would change the
// file, it is overwritten in place instead: a file with more than one hard
// link, a file whose owner or group the caller cannot give to a new file,
// and a file in a folder the caller may not write; if writing in place
// fails, the previous contents are put back where the file can be read. A
// symbolic link stays and its target is written. A path that names
// something other than a regular file (a FIFO, a device, a folder) is
// refused with a warning in the log and false; nothing else is logged.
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
