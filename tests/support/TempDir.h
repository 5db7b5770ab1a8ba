/*
 * Gives a test its own place for files and cleans up after it. The constructor creates the
 * directory and keeps its path, file() builds full paths to hand to the code under test, and both
 * write() overloads end in one binary writer. Failures while setting up or writing are thrown, so
 * a test doesn't go on with files it lacks.
 */
#pragma once

// A fresh folder under the system's temporary directory, removed with
// everything in it at the end of the scope.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovrin_test {

class TempDir {
public:
    explicit TempDir(const std::string& name = "tmp") {
        // mkdtemp replaces the six X's in place, so it needs this writable string, which holds the
        // real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / ("ovrin-" + name + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        m_path = pattern;
    }
    ~TempDir() {
        // With an error_code, remove_all reports a filesystem error here instead of throwing out
        // of a destructor, which would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would hold the same path, and whichever object died first would delete the folder
    // under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    const std::string& str() const { return m_path; }
    std::filesystem::path fsPath() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    // Writes name (folders below it included) with the given contents.
    void write(const std::string& name, const std::string& text) const {
        writeBytes(name, text.data(), text.size());
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        writeBytes(name, bytes.data(), bytes.size());
    }

private:
    void writeBytes(const std::string& name, const void* data, size_t size) const {
        const std::filesystem::path target = std::filesystem::path(m_path) / name;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), std::streamsize(size));
        // A stream that failed to open stays in the failed state through write(), so this check
        // covers that case too.
        if (!out) throw std::runtime_error("cannot write " + target.string());
    }

    std::string m_path;
};

}  // namespace ovrin_test
