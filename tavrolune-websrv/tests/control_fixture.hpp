#pragma once

#include <filesystem>
#include <string>

#include "tavrolune-websrv/src/control_support.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv {

// A temporary tree standing in for /etc/default and /var/run, and the root that points there.
class TestRoot {
public:
    TestRoot() {
        std::filesystem::create_directories(tmp_.path() / "etc/default");
        std::filesystem::create_directories(tmp_.path() / "var/run");
        root_.etc_default = (tmp_.path() / "etc/default").string();
        root_.var_run = (tmp_.path() / "var/run").string();
    }
    const SystemRoot& root() const noexcept { return root_; }
    SystemRoot& root() noexcept { return root_; }
    const std::filesystem::path& dir() const noexcept { return tmp_.path(); }
    // Writes /etc/default/<name> and returns its path.
    std::filesystem::path write_default(const std::string& name, const std::string& content) const {
        return tmp_.write("etc/default/" + name, content);
    }
    std::string read_default(const std::string& name) const {
        return tavrolune_testing::read_file(tmp_.path() / "etc/default" / name);
    }

private:
    tavrolune_testing::TempDir tmp_;
    SystemRoot root_;
};

}  // namespace tavrolune_websrv
