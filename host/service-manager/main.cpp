// The board's service manager on a PC: runs the units of a folder as its own processes and answers
// the systemctl and sudo commands of the system's programs, which it puts first on their search
// path. See the README beside this file.
//
//   tavrolune-service-manager --units DIR --state DIR [--define NAME=VALUE]... [--enable UNIT]...
//       [--end-with UNIT]... [--stop-first UNIT]... [--start UNIT]...
//   tavrolune-service-manager client SOCKET [ARGUMENT]...
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/service-manager/manager.hpp"
#include "host/service-manager/server.hpp"
#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/thread.hpp"

namespace {

namespace options = tavrolune::options;
namespace host = service_manager_host;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

// The command line's values; build_command binds the parser to these fields and serve reads them
// only once parsing has succeeded.
struct Args {
    std::filesystem::path units;
    std::filesystem::path state;
    std::vector<std::string> define;
    std::vector<std::string> enable;
    std::vector<std::string> end_with;
    std::vector<std::string> stop_first;
    std::vector<std::string> start;
};

// The returned Command writes into the Args it was given, so that Args must outlive the parse;
// units and state are required, and each list option may repeat or be absent.
options::Command build_command(Args& a) {
    options::Command c("tavrolune-service-manager", "1.0.0", "The board's service manager on a PC");
    c.value("units", a.units)
        .required()
        .help("folder of the unit files (<unit>.service[.in], <unit>.target)");
    c.value("state", a.state)
        .required()
        .help("folder of the manager's socket and of the commands it gives its units (bin/)");
    c.list("define", a.define).help("NAME=VALUE put in place of @NAME@ in the units' templates");
    c.list("enable", a.enable).help("a unit enabled from the start");
    c.list("end-with", a.end_with)
        .help("a service whose program ending by itself ends the manager with that program's status");
    c.list("stop-first", a.stop_first).help("a service stopped before the others when the manager ends");
    c.list("start", a.start).help("a unit started once the manager listens");
    return c;
}

// Loops until every byte is out, retrying interrupted writes and carrying on after partial ones;
// an error or a zero-byte write drops the rest without a report.
void write_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = tavrolune::retry_on_eintr([&] { return ::write(fd, text.data(), text.size()); });
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void say(const std::string& line) { write_text(STDERR_FILENO, "tavrolune-service-manager: " + line + "\n"); }

// A word for sh, in single quotes.
std::string shell_word(const std::string& word) {
    std::string out = "'";
    // Each single quote ends the quoted span, adds an escaped quote and reopens it, so it's
    // becomes 'it'\''s'.
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Result<void> write_command(const std::filesystem::path& path, const std::string& text) {
    {
        // The inner block closes the stream before the mode changes, so the text is in the file
        // when it becomes a command.
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) return Error{ErrorKind::Io, "write " + path.string()};
    }
    // 0755 lets sh run the script straight from the search path.
    if (::chmod(path.c_str(), 0755) != 0) return tavrolune::last_os_error("chmod ", path);
    return tavrolune::ok();
}

// The commands the units find first on their search path: systemctl, which asks this manager, and
// sudo, which runs its command with the fresh environment sudo gives (the system runs as root
// already), so that nothing the caller's environment holds reaches the service manager's units
// unless it is set there.
Result<std::filesystem::path> write_commands(const std::filesystem::path& state,
                                             const std::filesystem::path& socket) {
    const std::filesystem::path bin = state / "bin";
    std::error_code ec;
    std::filesystem::create_directories(bin, ec);
    if (ec) return tavrolune::os_error("create " + bin.string(), ec.value());
    // readlink adds no terminator, so the path is built from the returned length; this binary's
    // own path lets the systemctl script run it again in client mode.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return tavrolune::last_os_error("read /proc/self/exe");
    const std::string program(self, static_cast<std::size_t>(n));
    // The script becomes: exec 'PROGRAM' client 'SOCKET' "$@", so every systemctl call reaches
    // main's client branch with its arguments unchanged.
    TAVROLUNE_TRY_VOID(write_command(
        bin / "systemctl",
        "#!/bin/sh\nexec " + shell_word(program) + " client " + shell_word(socket.string()) + " \"$@\"\n"));
    // The sudo script accepts none of sudo's options or VAR=value assignments, so a missing first
    // word, one starting with a dash, or one holding '=' is refused with status 1.
    TAVROLUNE_TRY_VOID(write_command(bin / "sudo", R"(#!/bin/sh
# sudo on the PC's system, which runs as root: the command gets the fresh environment sudo gives.
case "${1-}" in
'' | -* | *=*) echo "sudo: usage: sudo COMMAND [ARGUMENT]..." >&2; exit 1 ;;
esac
exec /usr/bin/env -i PATH="$PATH" HOME=/root LOGNAME=root USER=root SHELL=/bin/sh "$@"
)"));
    return bin;
}

// Each name goes through unit_name to its full unit name; the first that names no unit fails the
// whole list, and duplicates collapse in the set.
Result<std::set<std::string>> names(const std::vector<std::string>& given) {
    std::set<std::string> out;
    for (const std::string& name : given) {
        auto unit = host::unit_name(name);
        if (!unit) return Error{ErrorKind::InvalidArgument, "\"" + name + "\" names no unit"};
        out.insert(std::move(*unit));
    }
    return out;
}

Result<int> serve(const Args& args) {
    std::map<std::string, std::string> defines;
    for (const std::string& d : args.define) {
        // The split is at the first '=', so --define A=b=c gives A the value b=c; a later --define
        // of the same name replaces an earlier one.
        const std::size_t eq = d.find('=');
        if (eq == std::string::npos)
            return Error{ErrorKind::InvalidArgument, "--define takes NAME=VALUE, not " + d};
        defines[d.substr(0, eq)] = d.substr(eq + 1);
    }
    TAVROLUNE_TRY(auto units, host::load_units(args.units, defines));
    host::ManagerConfig config;
    TAVROLUNE_TRY(config.enabled, names(args.enable));
    TAVROLUNE_TRY(config.end_with, names(args.end_with));
    // Going through a set orders stop_first by name rather than by command-line order and drops
    // repeats.
    TAVROLUNE_TRY(const auto first, names(args.stop_first));
    config.stop_first.assign(first.begin(), first.end());
    std::vector<std::string> starts;
    // Unlike --enable and the others, a --start unit must be one of the loaded units, and this is
    // checked before the state folder is touched.
    for (const std::string& s : args.start) {
        auto unit = host::unit_name(s);
        if (!unit || !units.contains(*unit))
            return Error{ErrorKind::InvalidArgument, "no unit " + s + " to start"};
        starts.push_back(std::move(*unit));
    }

    // An existing state folder is reused; a new one is made readable by the owner only.
    if (::mkdir(args.state.c_str(), 0700) != 0 && errno != EEXIST)
        return tavrolune::last_os_error("create ", args.state);
    const std::filesystem::path socket = args.state / "socket";
    TAVROLUNE_TRY(const auto bin, write_commands(args.state, socket));
    // The bin folder comes first, so the units' systemctl and sudo are the scripts written above.
    config.search_path = bin.string() + ":" + config.search_path;
    // Watcher threads echo concurrently; the shared mutex keeps each line whole on stdout, and the
    // shared_ptr keeps it alive in every copy of the echo function.
    auto output = std::make_shared<std::mutex>();
    config.echo = [output](std::string_view line) {
        const std::lock_guard lock(*output);
        std::string text(line);
        text += '\n';
        write_text(STDOUT_FILENO, text);
    };

    host::Manager manager(std::move(units), std::move(config));
    TAVROLUNE_TRY_VOID(
        tavrolune::watch_signals({SIGINT, SIGTERM}, [&manager](int) { manager.request_end(0); }));
    // The server listens before any unit starts, so a started unit can already call systemctl.
    TAVROLUNE_TRY(auto server, host::Server::listen(manager, socket));
    // The first unit that fails to start is written to the ended file and ends the manager with
    // status 1; the remaining starts are skipped.
    for (const std::string& unit : starts) {
        if (auto started = manager.start(unit); !started) {
            say(unit + " did not start: " + started.error().message);
            std::ofstream(args.state / "ended") << unit;
            manager.request_end(1);
            break;
        }
    }
    // ended holds a name only when an end-with service's program ended by itself; request_end
    // leaves it empty.
    const auto [status, ended] = manager.wait_for_end();
    if (ended) {
        say(*ended + " ended by itself with status " + std::to_string(status) + ": every unit stops");
        std::ofstream(args.state / "ended") << *ended;
    }
    // Every unit is stopped while the server still exists; the server is destroyed afterwards.
    manager.shut_down();
    server.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Client mode is checked before option parsing, because the systemctl script runs this binary
    // as client SOCKET ARGUMENT...; request's result is the exit status.
    if (argc >= 3 && std::string_view(argv[1]) == "client")
        return host::request(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    Args args;
    const options::Command command = build_command(args);
    const options::Outcome outcome = command.parse(
        options::process_arguments(argc, argv), options::Environment(std::map<std::string, std::string>{}));
    if (!outcome.parsed()) {
        // Help and version text has status 0 and goes to stdout; parse errors go to stderr.
        std::fputs(outcome.text.c_str(), outcome.exit_status() == 0 ? stdout : stderr);
        return outcome.exit_status();
    }
    auto status = serve(args);
    if (!status) {
        say(status.error().to_string());
        return 1;
    }
    return *status;
}
