#include "ConfigFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/StorageProtocol.h"
#include "kyt/Log.h"
#include "lumk/core/Hash.h"

namespace lumk {
namespace {

// ---- plain file access -------------------------------------------------------

// pread or pwrite of all size bytes at offset, through interruptions and
// short transfers.
template <class Transfer, class Byte>
bool transferAll(Transfer transfer, int fd, Byte* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t moved = transfer(fd, data + done, size - done, off_t(offset + done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += size_t(moved);
    }
    return true;
}

bool writeAt(int fd, const char* data, size_t size, uint64_t offset) {
    return transferAll(pwrite, fd, data, size, offset);
}

bool readAt(int fd, char* data, size_t size, uint64_t offset) { return transferAll(pread, fd, data, size, offset); }

bool sizeOf(int fd, uint64_t& size) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    size = uint64_t(info.st_size);
    return true;
}

bool readWhole(int fd, std::string& text) {
    uint64_t size = 0;
    if (!sizeOf(fd, size)) return false;
    text.resize(size_t(size));
    return readAt(fd, text.data(), text.size(), 0);
}

// flock, waiting through signals; a filesystem without locks goes unlocked.
void lockFile(int fd, int operation) {
    while (flock(fd, operation) != 0 && errno == EINTR) {
    }
}

class FileCloser {
public:
    explicit FileCloser(int fd) : m_fd(fd) {}
    ~FileCloser() {
        if (m_fd >= 0) close(m_fd);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int m_fd;
};

// ---- saves written in place: a journal inside the file -----------------------
//
// While an in-place save runs the file is, in bytes:
//   [0, old size)                 the previous text
//   [payload offset, + new size)  the new text, complete before the commit
//   [footer offset, + 64)         the footer, the last 64 bytes of the file
// with both offsets multiples of 64 and the payload beyond both texts. The
// footer is written whole or not at all (64 bytes inside one page) and says
// whether the save is pending (the previous text is untouched: truncating
// to the old size undoes the save) or committed (the new text is complete:
// copying it to the start and truncating to its size completes the save).

constexpr uint64_t kFooterSize = 64;
constexpr char kFooterMagic[8] = {'O', 'v', 'r', 'n', 'S', 'a', 'v', 'e'};
constexpr uint32_t kPending = 1;
constexpr uint32_t kCommitted = 2;

struct Footer {
    uint32_t state = 0;
    uint64_t oldSize = 0;
    uint64_t payloadOffset = 0;
    uint64_t payloadSize = 0;
    uint64_t fileSize = 0;
    uint32_t payloadHash[2] = {0, 0};
};

uint64_t roundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

void encodeUint64(uint64_t v, uint8_t* p) {
    storage::encodeUint32(uint32_t(v), p);
    storage::encodeUint32(uint32_t(v >> 32), p + 4);
}
uint64_t decodeUint64(const uint8_t* p) {
    return uint64_t(storage::decodeUint32(p)) | uint64_t(storage::decodeUint32(p + 4)) << 32;
}

// Two MurmurHash3 values of the text with different seeds, chained over
// pieces of at most 1 GiB.
void hashText(const char* data, size_t size, uint32_t out[2]) {
    const uint32_t seeds[2] = {hash::kSeed, ~hash::kSeed};
    for (int k = 0; k < 2; ++k) {
        uint32_t h = seeds[k];
        const char* p = data;
        size_t left = size;
        do {
            const size_t piece = std::min(left, size_t(1) << 30);
            h = hash::computeWithSeed(p, static_cast<int>(piece), h);
            p += piece;
            left -= piece;
        } while (left > 0);
        out[k] = h;
    }
}

// Layout: magic, state, payload hashes, old size, payload offset, payload
// size, file size, zeros, and the hash of the 60 bytes before it.
bool writeFooter(int fd, const Footer& f) {
    uint8_t bytes[kFooterSize] = {};
    std::memcpy(bytes, kFooterMagic, sizeof(kFooterMagic));
    storage::encodeUint32(f.state, bytes + 8);
    storage::encodeUint32(f.payloadHash[0], bytes + 12);
    storage::encodeUint32(f.payloadHash[1], bytes + 16);
    encodeUint64(f.oldSize, bytes + 20);
    encodeUint64(f.payloadOffset, bytes + 28);
    encodeUint64(f.payloadSize, bytes + 36);
    encodeUint64(f.fileSize, bytes + 44);
    storage::encodeUint32(hash::compute(bytes, 60), bytes + 60);
    return writeAt(fd, reinterpret_cast<const char*>(bytes), kFooterSize, f.fileSize - kFooterSize);
}

// The footer of an interrupted save, when the file ends with a valid one.
bool readFooter(int fd, Footer& f) {
    uint64_t size = 0;
    if (!sizeOf(fd, size) || size < kFooterSize || size % kFooterSize != 0) return false;
    uint8_t bytes[kFooterSize];
    if (!readAt(fd, reinterpret_cast<char*>(bytes), kFooterSize, size - kFooterSize)) return false;
    if (std::memcmp(bytes, kFooterMagic, sizeof(kFooterMagic)) != 0 ||
        storage::decodeUint32(bytes + 60) != hash::compute(bytes, 60))
        return false;
    f.state = storage::decodeUint32(bytes + 8);
    f.payloadHash[0] = storage::decodeUint32(bytes + 12);
    f.payloadHash[1] = storage::decodeUint32(bytes + 16);
    f.oldSize = decodeUint64(bytes + 20);
    f.payloadOffset = decodeUint64(bytes + 28);
    f.payloadSize = decodeUint64(bytes + 36);
    f.fileSize = decodeUint64(bytes + 44);
    const uint64_t footerOffset = size - kFooterSize;
    return (f.state == kPending || f.state == kCommitted) && f.fileSize == size &&
           f.payloadOffset % kFooterSize == 0 && f.oldSize <= f.payloadOffset && f.payloadSize <= f.payloadOffset &&
           f.payloadOffset <= footerOffset && f.payloadSize <= footerOffset - f.payloadOffset;
}

enum class Pending { None, Settled, Broken };

// Settles an interrupted save: the text the file stands for goes to text
// (when asked for), and the file itself is brought to it when repair is
// set (the caller holds the file's exclusive lock). Broken: a committed
// text that does not match its hashes.
Pending settlePending(int fd, bool repair, std::string* text) {
    Footer f;
    if (!readFooter(fd, f)) return Pending::None;
    if (f.state == kPending) {
        if (text) {
            text->resize(size_t(f.oldSize));
            if (!readAt(fd, text->data(), text->size(), 0)) return Pending::Broken;
        }
        if (repair && ftruncate(fd, off_t(f.oldSize)) == 0) (void)fsync(fd);
        return Pending::Settled;
    }
    std::string payload(size_t(f.payloadSize), '\0');
    if (!readAt(fd, payload.data(), payload.size(), f.payloadOffset)) return Pending::Broken;
    uint32_t hashes[2];
    hashText(payload.data(), payload.size(), hashes);
    if (hashes[0] != f.payloadHash[0] || hashes[1] != f.payloadHash[1]) return Pending::Broken;
    if (repair && writeAt(fd, payload.data(), payload.size(), 0) && fdatasync(fd) == 0 &&
        ftruncate(fd, off_t(payload.size())) == 0)
        (void)fsync(fd);
    if (text) *text = std::move(payload);
    return Pending::Settled;
}

// Writes text as the whole file through the journal; on failure the file
// holds its previous text (where the copy kept of it can be written back).
bool journaledWrite(int fd, const std::string& text, bool readable) {
    uint64_t oldSize = 0;
    if (!sizeOf(fd, oldSize)) return false;
    std::string previous;
    const bool canRestore = readable && readWhole(fd, previous);

    Footer footer;
    footer.state = kPending;
    footer.oldSize = oldSize;
    footer.payloadSize = text.size();
    footer.payloadOffset = roundUp(std::max<uint64_t>(oldSize, text.size()), kFooterSize);
    footer.fileSize = roundUp(footer.payloadOffset + text.size(), kFooterSize) + kFooterSize;
    hashText(text.data(), text.size(), footer.payloadHash);
    const auto rollBack = [&] {
        if (ftruncate(fd, off_t(oldSize)) == 0) (void)fsync(fd);
        return false;
    };
    // From the footer on, a crash leaves a pending save: undone by truncation.
    if (!writeFooter(fd, footer)) return rollBack();
    if (!writeAt(fd, text.data(), text.size(), footer.payloadOffset) || fdatasync(fd) != 0) return rollBack();
    // From the commit on, a crash leaves a committed save: completed from the copy.
    footer.state = kCommitted;
    if (!writeFooter(fd, footer) || fdatasync(fd) != 0) return rollBack();
    if (writeAt(fd, text.data(), text.size(), 0) && fdatasync(fd) == 0 && ftruncate(fd, off_t(text.size())) == 0 &&
        fsync(fd) == 0)
        return true;
    // The disk failed while the new text was being put in place.
    if (canRestore && writeAt(fd, previous.data(), previous.size(), 0) && fdatasync(fd) == 0 &&
        ftruncate(fd, off_t(previous.size())) == 0)
        (void)fsync(fd);
    return false;
}

// Overwrites the file itself, keeping its inode, links, owner and mode.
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
    const bool readable = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
    // No other save, nor a load settling an interrupted one, runs meanwhile.
    lockFile(fd, LOCK_EX);
    // An earlier interrupted save is settled first, so that the old size is
    // that of one whole text. Unreadable, the file keeps it behind.
    if (readable) settlePending(fd, true, nullptr);
    bool ok = journaledWrite(fd, text, readable);
    if (close(fd) != 0) ok = false;
    return ok;
}

// ---- saves that replace the file ---------------------------------------------

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::atomic<unsigned> g_tempCounter{0};

// "<target>.tmp-<pid>-<n>", the name of a temporary beside the target.
std::string temporaryName(const std::string& target) {
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".tmp-%ld-%u", static_cast<long>(getpid()), g_tempCounter.fetch_add(1));
    return target + suffix;
}

// A temporary of a process that is gone: named "<base>.tmp-<pid>-<n>", its
// process no longer exists, and nobody holds its lock.
bool isStaleTemporary(int folder, const char* name, const std::string& prefix) {
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0 || pid == long(getpid())) return false;
    const char* counter = end + 1;
    std::strtoul(counter, &end, 10);
    if (end == counter || *end != '\0') return false;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) return false;
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    const bool stale = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return stale;
}

// Temporaries that saves of this target left when their process died
// before the rename.
void removeStaleTemporaries(const std::string& target) {
    DIR* dir = opendir(folderOf(target).c_str());
    if (!dir) return;
    const std::string prefix = baseNameOf(target) + ".tmp-";
    while (const dirent* entry = readdir(dir))
        if (isStaleTemporary(dirfd(dir), entry->d_name, prefix)) unlinkat(dirfd(dir), entry->d_name, 0);
    closedir(dir);
}

// A new named file beside target that nobody else can open: created
// exclusively with the given mode (under the umask).
int createTempFile(const std::string& target, mode_t mode, std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = temporaryName(target);
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    tempPath.clear();
    return -1;
}

// Gives the unnamed file of fd a temporary name beside target.
bool linkTemporary(int fd, const std::string& target, std::string& tempPath) {
    char procPath[64];
    std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = temporaryName(target);
        if (linkat(AT_FDCWD, procPath, AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) continue;
        // Without /proc, only a caller allowed to link any open file can.
        if (errno == ENOENT && linkat(fd, "", AT_FDCWD, tempPath.c_str(), AT_EMPTY_PATH) == 0) return true;
        break;
    }
    tempPath.clear();
    return false;
}

void syncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

enum class Replaced { Done, Failed, NotPossible, NoUnnamedFile };

// Writes text into a temporary file that replaces target only once it is
// completely on disk, so a failed save never damages the previous file.
// existing is the target's status, or null for a new file. The temporary
// gets the owner and mode of the existing file before anything is written
// into it; NotPossible when they cannot be kept, or the folder refuses.
// With `unnamed`, the temporary has no name until it is complete (a crash
// leaves nothing behind); NoUnnamedFile where the system cannot do that.
Replaced replaceThrough(const std::string& target, const std::string& text, const struct stat* existing,
                        bool unnamed) {
    const std::string folder = folderOf(target);
    const mode_t mode = existing ? (existing->st_mode & 0600) : 0666;
    std::string tempPath;
    const int fd = unnamed ? open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)
                           : createTempFile(target, mode, tempPath);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return Replaced::NotPossible;
        return unnamed ? Replaced::NoUnnamedFile : Replaced::Failed;
    }
    // Held while the temporary is open, so that no other save takes it for
    // a dead process's.
    lockFile(fd, LOCK_EX);
    const auto discard = [&](Replaced result) {
        close(fd);
        if (!tempPath.empty()) unlink(tempPath.c_str());
        return result;
    };
    if (existing) {
        // Owner first: a change of owner may clear set-id bits.
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) return discard(Replaced::NotPossible);
        if (fchmod(fd, existing->st_mode & 07777) != 0) return discard(Replaced::NotPossible);
    }
    if (!writeAt(fd, text.data(), text.size(), 0) || fsync(fd) != 0) return discard(Replaced::Failed);
    if (unnamed && !linkTemporary(fd, target, tempPath)) return discard(Replaced::NoUnnamedFile);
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
    // The new name on disk too.
    syncFolder(folder);
    return Replaced::Done;
}

Replaced replaceFile(const std::string& target, const std::string& text, const struct stat* existing) {
    removeStaleTemporaries(target);
    const Replaced replaced = replaceThrough(target, text, existing, true);
    return replaced == Replaced::NoUnnamedFile ? replaceThrough(target, text, existing, false) : replaced;
}

// The file a save writes: a symbolic link is followed, so the link stays
// and its target gets the new contents.
std::string resolveTarget(const std::string& target) {
    struct stat info;
    if (lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char* resolved = realpath(target.c_str(), nullptr);
        if (resolved) {
            std::string result(resolved);
            std::free(resolved);
            return result;
        }
    }
    return target;
}

bool mayWrite(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

bool mayCreateIn(const std::string& folder) {
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

FileRead readSettingsFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return FileRead::Failed;
    const FileCloser closeFd(fd);
    struct stat info;
    if (fstat(fd, &info) != 0) return FileRead::Failed;
    if (!S_ISREG(info.st_mode)) return FileRead::NotRegular;
    // In-place saves hold the exclusive lock: the file is read between them.
    lockFile(fd, LOCK_SH);
    Footer footer;
    if (readFooter(fd, footer)) {
        // An interrupted save: settled in the file by a caller who may
        // write it, under the exclusive lock; read as settled otherwise.
        lockFile(fd, LOCK_UN);
        const int writable = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        const FileCloser closeWritable(writable);
        struct stat same;
        const bool repair = writable >= 0 && fstat(writable, &same) == 0 && S_ISREG(same.st_mode);
        const int settling = repair ? writable : fd;
        lockFile(settling, repair ? LOCK_EX : LOCK_SH);
        switch (settlePending(settling, repair, &text)) {
            case Pending::Settled:
                return FileRead::Ok;
            case Pending::Broken:
                return FileRead::Failed;
            case Pending::None:  // another caller settled it meanwhile
                return readWhole(settling, text) ? FileRead::Ok : FileRead::Failed;
        }
    }
    return readWhole(fd, text) ? FileRead::Ok : FileRead::Failed;
}

bool writeSettingsFile(const std::string& path, const std::string& text) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return false;
        struct stat link;
        // A dangling symbolic link: its target is created through it.
        if (lstat(path.c_str(), &link) == 0) return writeInPlace(path, text, true);
        return replaceFile(path, text, nullptr) == Replaced::Done;
    }
    if (!S_ISREG(info.st_mode)) {
        kyt::log::warn("[Config] Not saving to '%s': it is not a regular file.", path.c_str());
        return false;
    }
    const std::string target = resolveTarget(path);
    if (!mayWrite(target)) return false;
    if (info.st_nlink == 1 && mayCreateIn(folderOf(target))) {
        const Replaced replaced = replaceFile(target, text, &info);
        if (replaced != Replaced::NotPossible) return replaced == Replaced::Done;
    }
    return writeInPlace(target, text, false);
}

}  // namespace lumk
