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
// or the file cannot be written. A symbolic link stays and its target is
// written. A path that names something other than a regular file (a FIFO,
// a device, a folder) is refused with a warning in the log and false;
// nothing else is logged.
//
// A file is normally replaced: the new text goes into an unnamed file in
// the same folder that takes the file's owner and mode before anything is
// written into it (and is never more readable than the file); once it is
// complete on disk it is named "<file>.tmp-<pid>-<n>" and renamed over the
// file, and the folder is flushed. A crash at any moment leaves the file
// whole, with the previous or the new text, and at most, in the instant
// between naming and renaming (or where the filesystem has no unnamed
// files, throughout), that temporary; the next save of the file removes
// the temporaries of processes that are gone.
//
// Where replacing would change the file, it is written in place instead: a
// file with more than one hard link, a file whose owner or group the caller
// cannot give to a new file, and a file in a folder the caller may not
// write. The file then carries its own journal: the new text is appended
// behind the previous one and flushed, a 64-byte footer at the end commits
// it, then it is copied to the start and the file cut to its size (so the
// file needs room for both texts for a moment). A save that fails leaves
// the previous text (put back where the disk fails after the commit). A
// crash during the save leaves the file longer than either text, and in its
// second half with the start overwritten, until the next load or save
// through Config settles it: the previous text when the crash came before
// the commit, the new text after it. A load by a caller who may write the
// file settles it in the file; one who may not reads the settled text and
// leaves the file as it is. Other programs that read the file before it is
// settled see the mixture. Loads and in-place saves take the file's lock
// (flock), so neither runs into the middle of another's in-place save.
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
