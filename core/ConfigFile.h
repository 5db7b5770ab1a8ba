#pragma once

// The settings file on disk: reading it as the last save left it, and
// writing it so that a crash at any moment leaves either the previous or
// the new text (lumk/core/Config.h says what a caller sees).

#include <string>

namespace lumk {

enum class FileRead {
    Ok,          // text holds the file's contents
    Failed,      // missing, unreadable, or a save that cannot be settled
    NotRegular,  // something other than a regular file; nothing was read
};

// The file's text. A save that a crash interrupted is settled first: the
// file is brought to the previous or the new text where the caller may
// write it, and read as that text where it may not.
FileRead readSettingsFile(const std::string& path, std::string& text);

// Replaces the file's contents with text, keeping what the file is (owner,
// mode, hard links, a symbolic link). False when the file cannot be
// written; it then holds its previous text.
bool writeSettingsFile(const std::string& path, const std::string& text);

}  // namespace lumk
