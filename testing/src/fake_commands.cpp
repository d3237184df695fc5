/*
 * Builds fake programs for tests. Each named program becomes a generated shell script in a bin
 * folder under dir_. Every call appends one line to a shared calls file, and the script answers
 * from reply files the test wrote beforehand. A test puts search_path() on the PATH of the code
 * under test and registers answers with reply, keyed by the last argument, or reply_to, keyed by
 * the whole argument list; the whole-list answer wins when both exist. calls() and environments()
 * both parse the calls file in order, so their entries match by index.
 */
#include "testing/src/fake_commands.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_testing {

namespace {

// Arguments are separated by the unit separator, which no argument of ours contains; the
// recorded variables follow the arguments after the record separator.
constexpr char kSeparator = '\x1f';
constexpr char kVariables = '\x1e';

// The name under which a reply to exactly these arguments is kept: the hexadecimal bytes of
// every argument followed by the separator, as the script computes it with od.
std::string arguments_key(const std::vector<std::string>& arguments) {
    // The key must equal what the script's od pipeline prints: for {"ab"} the bytes a, b and the
    // separator each give one hex pair, in order.
    std::string key;
    for (const std::string& a : arguments)
        for (const char c : a + kSeparator) tavrolune::append_hex(key, static_cast<std::uint8_t>(c));
    return key;
}

std::string script(const std::filesystem::path& root, const std::string& name,
                   const std::vector<std::string>& variables) {
    const std::string dir = root.string();
    std::string s = "#!/bin/sh\n";
    // One write per call, so that lines from processes running at once never interleave.
    s += "line='" + name + "'\n";
    // The octal 037 in printf is kSeparator. Each argument follows one, so the program name comes
    // first on the line.
    s += "for a in \"$@\"; do line=\"$line$(printf '\\037')$a\"; done\n";
    for (const std::string& v : variables)
        s += "if [ -n \"${" + v + "+x}\" ]; then line=\"$line$(printf '\\036')" + v + "=$" + v + "\"; fi\n";
    s += "printf '%s\\n' \"$line\" >> '" + dir + "/calls'\n";
    // With no arguments, last stays empty and the reply name ends in a bare '.'.
    s += "last=''\nfor a in \"$@\"; do last=\"$a\"; done\n";
    s += "reply='" + dir + "/reply/" + name + ".'\"$last\"\n";
    // -An drops offsets, and -v stops od from collapsing repeated lines into '*'. tr removes the
    // spaces and newlines so the output matches arguments_key.
    s += "key=$(printf '%s\\037' \"$@\" | od -An -v -tx1 | tr -d ' \\n')\n";
    s += "whole='" + dir + "/reply/" + name + ".args.'\"$key\"\n";
    s += "if [ -e \"$whole.status\" ]; then reply=\"$whole\"; fi\n";
    if (name == "sudo") {
        // A sudo call with no reply runs the wrapped command itself, which may be another fake
        // found on PATH.
        s += "if [ ! -e \"$reply.status\" ]; then exec \"$@\"; fi\n";
    }
    s += "[ -e \"$reply.out\" ] && cat \"$reply.out\"\n";
    s += "[ -e \"$reply.err\" ] && cat \"$reply.err\" >&2\n";
    // Each reply part is optional; with no .status file the script falls through to exit 0.
    s += "[ -e \"$reply.status\" ] && exit \"$(cat \"$reply.status\")\"\n";
    s += "exit 0\n";
    return s;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    // The stream is checked after writing, so an unwritable path or failed write throws.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

FakeCommands::FakeCommands(const std::vector<std::string>& programs,
                           const std::vector<std::string>& recorded_variables)
    : bin_(dir_.path() / "bin") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(dir_.path() / "reply");
    // An empty calls file lets calls() and environments() read it before any fake has run.
    write_file(dir_.path() / "calls", "");
    for (const std::string& name : programs) {
        const auto path = bin_ / name;
        write_file(path, script(dir_.path(), name, recorded_variables));
        ::chmod(path.c_str(), 0755);
    }
}

std::string FakeCommands::search_path() const {
    const char* path = std::getenv("PATH");
    // When PATH is unset, the fakes are put in front of "/usr/bin:/bin".
    return bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

void FakeCommands::reply(const std::string& program, const std::string& last_argument,
                         const std::string& standard_output, const std::string& standard_error,
                         int exit_status) const {
    // reply("git", "status", ...) writes reply/git.status.out, .err and .status, which the script
    // finds when git's last argument is "status".
    const auto base = dir_.path() / "reply" / (program + "." + last_argument);
    write_file(base.string() + ".out", standard_output);
    write_file(base.string() + ".err", standard_error);
    write_file(base.string() + ".status", std::to_string(exit_status));
}

void FakeCommands::reply_to(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& standard_output, const std::string& standard_error,
                            int exit_status) const {
    // These files take precedence in the script whenever their .status exists.
    const auto base = dir_.path() / "reply" / (program + ".args." + arguments_key(arguments));
    write_file(base.string() + ".out", standard_output);
    write_file(base.string() + ".err", standard_error);
    write_file(base.string() + ".status", std::to_string(exit_status));
}

namespace {

// Always returns at least one word: "" gives {""}, and a trailing separator gives a trailing empty
// word.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        // On the last word, at is npos and substr clamps the length to the end of the text.
        words.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return words;
        start = at + 1;
    }
}

// The recorded lines, each as its arguments part and its variables part.
std::vector<std::pair<std::string, std::string>> recorded(const std::filesystem::path& calls) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(read_file(calls));
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first record separator splits the line; the variables part keeps any later ones
        // for split.
        const std::size_t at = line.find(kVariables);
        out.emplace_back(line.substr(0, at), at == std::string::npos ? std::string() : line.substr(at + 1));
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> FakeCommands::environments() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& [arguments, variables] : recorded(dir_.path() / "calls"))
        out.push_back(variables.empty() ? std::vector<std::string>{} : split(variables, kVariables));
    return out;
}

std::vector<std::vector<std::string>> FakeCommands::calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& [arguments, variables] : recorded(dir_.path() / "calls"))
        out.push_back(split(arguments, kSeparator));
    return out;
}

}  // namespace tavrolune_testing
