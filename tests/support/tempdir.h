#pragma once

#include <string>

namespace testsupport {

// The file's whole content; "" when it cannot be read.
std::string readFile(const std::string& path);

// A new private directory under $TMPDIR (or /tmp), removed with everything in
// it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "bryth-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport
