#pragma once

#include <string>

namespace platform::testing {

// A fresh directory under the system's temporary directory, removed with all its content
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string join(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

}  // namespace platform::testing
