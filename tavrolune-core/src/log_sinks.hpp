#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/result.hpp"

// The logger's outputs (console, journal, the plain logger of standard error) and the loggers the
// programs install from them.
namespace tavrolune::log {

// Console lines on standard output: "2026-12-16T05:35:17.123456Z  INFO target: message", with
// ANSI colours when `color` is set.
std::shared_ptr<Sink> console_sink(Filter filter, bool color);

// Whether colours are on for the console: off when NO_COLOR holds a non-empty value.
bool color_from_env();

// The systemd journal over its native datagram protocol. Probes the socket with an empty datagram
// first; returns null, silently, when the journal cannot be reached. `identifier` is the
// SYSLOG_IDENTIFIER (the executable's file name for the programs). A record too large for one
// datagram is handed over in a sealed memfd, as the journal's protocol provides.
std::shared_ptr<Sink> journal_sink(Filter filter, std::string identifier,
                                   const std::string& socket_path = "/run/systemd/journal/socket");

// The plain levelled logger of the recorder and the web server: "[2026-12-16T05:35:17Z INFO  target] message"
// on standard error, filter from LOG_LEVEL (default "info"), colours chosen by LOG_STYLE
// ("auto", "always", "never").
std::shared_ptr<Sink> plain_sink();
// The styles LOG_STYLE names; the plain logger takes any other text for "auto".
inline constexpr std::array<std::string_view, 3> kLogStyles = {"auto", "always", "never"};

// The file name of the running executable, empty when it cannot be read.
std::string executable_name();

// Installs console and journal outputs, both filtered by LOG_LEVEL: the logger of the camera and
// detection programs. Internal "setting default subscriber failed", changing nothing, when a
// logger was already installed.
Result<void> install_structured_logger();
// The same outputs, each with the given filter (the replay passes its level option).
Result<void> install_structured_logger(const Filter& filter);
// Installs the plain logger; the error of install_structured_logger when one is already there.
Result<void> install_plain_logger();

}  // namespace tavrolune::log
