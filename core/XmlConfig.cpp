#include "XmlConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pugixml.hpp>

#include "kyt/Log.h"

namespace lumk {
namespace {

// Type texts by type code; index 0 (Undefined) has none.
const char* const kTypeTexts[] = {nullptr,         "Value::Int1",   "Value::Int2",   "Value::Int3",
                                  "Value::Int4",   "Value::Float1", "Value::Float2", "Value::Float3",
                                  "Value::Float4", "Value::String"};
const char* const kComponents[] = {"x", "y", "z", "w"};

int typeFromText(const char* text) {
    for (int type = Value::Int1; type <= Value::String; ++type)
        if (std::strcmp(text, kTypeTexts[type]) == 0) return type;
    return Value::Undefined;
}

bool isIntType(int type) { return type >= Value::Int1 && type <= Value::Int4; }
int componentCount(int type) { return isIntType(type) ? type - Value::Int1 + 1 : type - Value::Float1 + 1; }

// Half a unit in the last place above FLT_MAX: doubles from here on round
// to infinity when narrowed to nearest, those below it to FLT_MAX.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// strtod's value narrowed to float with round-to-nearest. The conversion of
// a double beyond the float range is undefined in C++, so the two outcomes
// IEEE narrowing gives there are spelled out.
float readFloat(const char* text) {
    const double d = std::strtod(text, nullptr);
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        const float magnitude = std::fabs(d) >= kFloatOverflow ? HUGE_VALF : FLT_MAX;
        return d > 0 ? magnitude : -magnitude;
    }
    return static_cast<float>(d);
}

// The value of a param, or Undefined when it is not usable.
Value readValue(const pugi::xml_node& param, int type) {
    Value value;
    if (type == Value::String) {
        const pugi::xml_attribute text = param.attribute("text");
        if (!text) return Value();
        // A text that does not fit the payload is skipped, not cut.
        return Value::makeString(text.value());
    }
    const int count = componentCount(type);
    pugi::xml_attribute attributes[4];
    for (int i = 0; i < count; ++i) {
        attributes[i] = param.attribute(kComponents[i]);
        if (!attributes[i]) return Value();
    }
    for (int i = 0; i < count; ++i) {
        if (isIntType(type))
            value.data.i[i] = attributes[i].as_int();
        else
            value.data.f[i] = readFloat(attributes[i].value());
    }
    value.type = type;
    return value;
}

// Stored values keep the payload invariants: a text always ends inside the
// payload, an Undefined value carries zeros.
Value normalized(const Value& value) {
    Value v = value;
    if (v.type == Value::String) v.data.text[Value::kMaxStringLength] = '\0';
    if (v.type == Value::Undefined) std::memset(&v.data, 0, sizeof(v.data));
    return v;
}

bool setAttribute(pugi::xml_node& node, const char* name, const char* text) {
    pugi::xml_attribute attribute = node.append_attribute(name);
    return attribute && attribute.set_value(text);
}

bool writeParam(pugi::xml_node& section, const Key& key, const Entry& entry) {
    pugi::xml_node param = section.append_child("param");
    if (!param || !setAttribute(param, "name", key.parameter.c_str())) return false;
    const Value& value = entry.value;
    const int type = value.type;
    if (type >= Value::Int1 && type <= Value::String) {
        if (!setAttribute(param, "type", kTypeTexts[type])) return false;
        if (type == Value::String) {
            char text[Value::kMaxStringLength + 1];
            std::memcpy(text, value.data.text, Value::kMaxStringLength);
            text[Value::kMaxStringLength] = '\0';
            if (!setAttribute(param, "text", text)) return false;
        } else {
            for (int i = 0; i < componentCount(type); ++i) {
                char number[64];
                if (isIntType(type))
                    std::snprintf(number, sizeof(number), "%d", value.data.i[i]);
                else
                    std::snprintf(number, sizeof(number), "%g", static_cast<double>(value.data.f[i]));
                if (!setAttribute(param, kComponents[i], number)) return false;
            }
        }
    }
    return setAttribute(param, "desc", entry.description.c_str());
}

// Collects the document text, so that it is complete before any file is
// touched.
class StringWriter final : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& text) : m_text(text) {}
    void write(const void* data, size_t size) override { m_text.append(static_cast<const char*>(data), size); }

private:
    std::string& m_text;
};

// The file a save writes: a symbolic link is followed, so the link stays
// and its target gets the new contents.
std::string resolveTarget(const char* target) {
    struct stat info;
    if (lstat(target, &info) == 0 && S_ISLNK(info.st_mode)) {
        char* resolved = realpath(target, nullptr);
        if (resolved) {
            std::string result(resolved);
            std::free(resolved);
            return result;
        }
    }
    return target;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool readAll(int fd, std::string& text) {
    text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(buffer, static_cast<size_t>(got));
    }
}

std::atomic<unsigned> g_tempCounter{0};

// A new file beside target that nobody else can open: created exclusively
// with the given mode (under the umask).
int createTempFile(const std::string& target, mode_t mode, std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof(suffix), ".tmp-%ld-%u", static_cast<long>(getpid()), g_tempCounter.fetch_add(1));
        tempPath = target + suffix;
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

enum class Replaced { Done, Failed, NotPossible };

// Writes text into a temporary file that replaces target only once it is
// completely on disk, so a failed save never damages the previous file.
// existing is the target's status, or null for a new file. The temporary
// gets the owner and mode of the existing file before anything is written
// into it; NotPossible when they cannot be kept, or the folder refuses.
Replaced replaceFile(const std::string& target, const std::string& text, const struct stat* existing) {
    std::string tempPath;
    const mode_t mode = existing ? (existing->st_mode & 0600) : 0666;
    const int fd = createTempFile(target, mode, tempPath);
    if (fd < 0) return errno == EACCES || errno == EPERM ? Replaced::NotPossible : Replaced::Failed;
    auto discard = [&](Replaced result) {
        close(fd);
        unlink(tempPath.c_str());
        return result;
    };
    if (existing) {
        // Owner first: a change of owner may clear set-id bits.
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) return discard(Replaced::NotPossible);
        if (fchmod(fd, existing->st_mode & 07777) != 0) return discard(Replaced::NotPossible);
    }
    if (!writeAll(fd, text) || fsync(fd) != 0) return discard(Replaced::Failed);
    if (close(fd) != 0) {
        unlink(tempPath.c_str());
        return Replaced::Failed;
    }
    if (std::rename(tempPath.c_str(), target.c_str()) != 0) {
        const int error = errno;
        unlink(tempPath.c_str());
        // A sticky folder lets nobody but the owner replace a file.
        return error == EACCES || error == EPERM ? Replaced::NotPossible : Replaced::Failed;
    }
    return Replaced::Done;
}

// Overwrites the file itself, keeping its inode, links, owner and mode.
// When the new contents cannot be written whole, the old ones are put back
// (where the file may be read).
bool writeInPlace(const std::string& target, const std::string& text, bool create) {
    const int createFlag = create ? O_CREAT : 0;
    int fd = open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | createFlag, 0666);
    if (fd < 0 && errno == EACCES) fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | createFlag, 0666);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    std::string original;
    const bool canRestore = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR && readAll(fd, original);
    bool ok = writeAll(fd, text) && ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
    if (!ok && canRestore) {
        (void)writeAll(fd, original);
        (void)ftruncate(fd, static_cast<off_t>(original.size()));
        (void)fsync(fd);
    }
    if (close(fd) != 0) ok = false;
    return ok;
}

bool mayWrite(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

bool mayCreateIn(const std::string& folder) {
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Saving keeps what the file is: only a file the caller may write is
// written; owner, mode and hard links stay; a file that is not a regular
// one is refused. Where it can, the file is replaced through a temporary
// (never damaged by a failed write); where replacing would change it (hard
// links, another owner, a folder the caller may not write), it is
// overwritten in place.
bool writeDocument(const pugi::xml_document& document, const char* targetPath) {
    std::string text;
    StringWriter writer(text);
    document.save(writer, "\t", pugi::format_indent, pugi::encoding_auto);

    struct stat info;
    if (stat(targetPath, &info) != 0) {
        if (errno != ENOENT) return false;
        struct stat link;
        // A dangling symbolic link: its target is created through it.
        if (lstat(targetPath, &link) == 0) return writeInPlace(targetPath, text, true);
        return replaceFile(targetPath, text, nullptr) == Replaced::Done;
    }
    if (!S_ISREG(info.st_mode)) {
        kyt::log::warn("[Config] Not saving to '%s': it is not a regular file.", targetPath);
        return false;
    }
    const std::string target = resolveTarget(targetPath);
    if (!mayWrite(target)) return false;
    if (info.st_nlink == 1 && mayCreateIn(folderOf(target))) {
        const Replaced replaced = replaceFile(target, text, &info);
        if (replaced != Replaced::NotPossible) return replaced == Replaced::Done;
    }
    return writeInPlace(target, text, false);
}

// The table itself never logs; running out of memory is the one exception
// that must not pass unnoticed.
void logOutOfMemory() { kyt::log::error("[Config] Out of memory."); }

}  // namespace

Config* Config::create(const char* path) {
    XmlConfig* config = createObjectNoThrow<XmlConfig>();
    if (!config) {
        logOutOfMemory();
        return nullptr;
    }
    if (!config->load(path)) {
        config->release();
        return nullptr;
    }
    return config;
}

const char* XmlConfig::getDefaultPath() { return path.c_str(); }

bool XmlConfig::load(const char* newPath) {
    try {
        path = newPath ? newPath : "";
        entries.clear();
        if (!newPath) return false;
        return readFile(newPath);
    } catch (const std::bad_alloc&) {
        entries.clear();
        logOutOfMemory();
        return false;
    }
}

bool XmlConfig::readFile(const char* filePath) {
    pugi::xml_document document;
    if (!document.load_file(filePath, pugi::parse_default, pugi::encoding_auto)) return false;
    const pugi::xml_node settings = document.child("settings");
    if (!settings) return false;

    for (pugi::xml_node section = settings.child("section"); section; section = section.next_sibling("section")) {
        const pugi::xml_attribute sectionName = section.attribute("name");
        if (!sectionName) continue;
        for (pugi::xml_node param = section.child("param"); param; param = param.next_sibling("param")) {
            const pugi::xml_attribute name = param.attribute("name");
            const pugi::xml_attribute type = param.attribute("type");
            if (!name || !type) continue;
            const int code = typeFromText(type.value());
            if (code == Value::Undefined) continue;
            const Value value = readValue(param, code);
            if (value.type == Value::Undefined) continue;
            Entry& entry = entries[Key(sectionName.value(), name.value())];
            entry.value = value;
            entry.description = param.attribute("desc").value();
        }
    }
    return true;
}

bool XmlConfig::save(const char* targetPath) {
    try {
        const std::string target = targetPath ? std::string(targetPath) : path;
        if (target.empty()) return false;

        pugi::xml_document document;
        pugi::xml_node settings = document.append_child("settings");
        if (!settings) return false;
        pugi::xml_node section;
        for (const auto& item : entries) {
            const char* sectionName = item.first.section.c_str();
            // Entries come sorted, so the section is usually the last one.
            if (!section || std::strcmp(section.attribute("name").value(), sectionName) != 0) {
                section = settings.find_child_by_attribute("section", "name", sectionName);
                if (!section) {
                    section = settings.append_child("section");
                    if (!section || !setAttribute(section, "name", sectionName)) return false;
                }
            }
            if (!writeParam(section, item.first, item.second)) return false;
        }
        return writeDocument(document, target.c_str());
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
        return false;
    }
}

void XmlConfig::clear() { entries.clear(); }

bool XmlConfig::isEmpty() { return entries.empty(); }

void XmlConfig::setDescription(const Key& key, const std::string& description) {
    try {
        entries[key].description = description;
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
    }
}

void XmlConfig::setValue(const Key& key, const Value& value) {
    try {
        entries[key].value = normalized(value);
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
    }
}

void XmlConfig::setEntry(const Key& key, const Entry& entry) {
    try {
        Entry& stored = entries[key];
        stored.description = entry.description;
        stored.value = normalized(entry.value);
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
    }
}

Entry XmlConfig::getEntry(const Key& key) {
    try {
        const auto found = entries.find(key);
        if (found == entries.end()) return Entry();
        return found->second;
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
        return Entry();
    }
}

}  // namespace lumk
