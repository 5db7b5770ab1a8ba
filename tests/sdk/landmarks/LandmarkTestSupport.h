#pragma once

// Temporary data directories holding fixture landmark models.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sdk/landmarks/LandmarkModelWriter.h"

namespace ovrin_test {

// A fresh directory under the system's temp folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ovrin-landmarks-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }

    // Writes the model as "flandmark_model.dat" here; returns its path.
    std::string writeModel(const ModelSpec& spec) const {
        const std::filesystem::path file = m_path / "flandmark_model.dat";
        writeFile(file, ovrin_test::writeModel(spec));
        return file.string();
    }

private:
    std::filesystem::path m_path;
};

}  // namespace ovrin_test
