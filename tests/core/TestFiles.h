/*
 * Gives tests a scratch directory that lives as long as one object, and helpers that write and
 * read whole files byte for byte. The destructor unlinks each listed name first, because rmdir
 * accepts only an empty directory. Binary mode keeps the text unchanged in both directions, and a
 * path that cannot be opened reads as an empty string.
 */
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace core_test {

// A fresh directory under the working directory, removed with its files.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array.
        char pattern[] = "core_tmp_XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~TempDir() {
        for (const auto& name : list()) unlink((m_path + "/" + name).c_str());
        rmdir(m_path.c_str());
    }
    // A copy would name the same directory and remove it a second time.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

    std::vector<std::string> list() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_path.c_str())) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

private:
    std::string m_path;
};

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace core_test
