#include "testing/src/fake_commands.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrolune_testing {

namespace {

// Arguments are separated by the unit separator, which no argument of ours contains.
constexpr char kSeparator = '\x1f';

std::string script(const std::filesystem::path& root, const std::string& name) {
    const std::string dir = root.string();
    std::string s = "#!/bin/sh\n";
    // One write per call, so that lines from processes running at once never interleave.
    s += "line='" + name + "'\n";
    s += "for a in \"$@\"; do line=\"$line$(printf '\\037')$a\"; done\n";
    s += "printf '%s\\n' \"$line\" >> '" + dir + "/calls'\n";
    s += "last=''\nfor a in \"$@\"; do last=\"$a\"; done\n";
    s += "reply='" + dir + "/reply/" + name + ".'\"$last\"\n";
    if (name == "sudo") {
        s += "if [ ! -e \"$reply.status\" ]; then exec \"$@\"; fi\n";
    }
    s += "[ -e \"$reply.out\" ] && cat \"$reply.out\"\n";
    s += "[ -e \"$reply.err\" ] && cat \"$reply.err\" >&2\n";
    s += "[ -e \"$reply.status\" ] && exit \"$(cat \"$reply.status\")\"\n";
    s += "exit 0\n";
    return s;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

FakeCommands::FakeCommands(const std::vector<std::string>& programs) : bin_(dir_.path() / "bin") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(dir_.path() / "reply");
    write_file(dir_.path() / "calls", "");
    for (const std::string& name : programs) {
        const auto path = bin_ / name;
        write_file(path, script(dir_.path(), name));
        ::chmod(path.c_str(), 0755);
    }
}

std::string FakeCommands::search_path() const {
    const char* path = std::getenv("PATH");
    return bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

void FakeCommands::reply(const std::string& program, const std::string& last_argument,
                         const std::string& standard_output, const std::string& standard_error,
                         int exit_status) const {
    const auto base = dir_.path() / "reply" / (program + "." + last_argument);
    write_file(base.string() + ".out", standard_output);
    write_file(base.string() + ".err", standard_error);
    write_file(base.string() + ".status", std::to_string(exit_status));
}

std::vector<std::vector<std::string>> FakeCommands::calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(read_file(dir_.path() / "calls"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> words;
        std::size_t start = 0;
        while (true) {
            const std::size_t at = line.find(kSeparator, start);
            words.push_back(line.substr(start, at - start));
            if (at == std::string::npos) break;
            start = at + 1;
        }
        out.push_back(std::move(words));
    }
    return out;
}

}  // namespace tavrolune_testing
