/*
 * Declares the web server's command line: each option is bound to one field of an Args, several
 * with environment fall-backs, and parse_args hands this builder to the shared options parser,
 * which yields the parsed Args or the parse's outcome.
 */
#include "tavrolune-websrv/src/args.hpp"

#include "tavrolune-bus/src/args.hpp"

namespace tavrolune_websrv::args {

namespace options = tavrolune::options;

// The command only holds references into `a`, so the Args must stay alive for as long as the
// command is used.
options::Command build_command(Args& a) {
    options::Command c(kName, kVersion, kAbout);
    // The field's initial value, "/usr/share/webui", serves as this option's default.
    c.value("docroot", a.docroot)
        .short_name('d')
        .env()
        .default_from_field()
        .help("The web document root for serving html pages");
    c.flag("system", a.system).env().help("Run the applitation in user mode");
    tavrolune_bus::add_bus_options(c, a.bus);
    // The settings the process variant reports; with the service manager they come from its files.
    c.value("mask", a.mask).env().default_from_field().conflicts_with("system");
    c.value("detect", a.detect).env().default_from_field().conflicts_with("system");
    c.value("h264", a.h264).env().default_from_field().conflicts_with("system");
    c.value("draw-box", a.draw_box).default_from_field().conflicts_with("system");
    c.value("draw-labels", a.draw_labels).default_from_field().conflicts_with("system");
    c.value("mirror", a.mirror).default_from_field().conflicts_with("system");
    c.value("storage-path", a.storage_path).default_from_field().conflicts_with("system");
    // Neither TLS path has a default, so parsing fails unless each is given on the command line or
    // in its environment variable.
    c.value("tls-cert", a.tls_cert).env().required().help("PEM file holding the HTTPS certificate");
    c.value("tls-key", a.tls_key)
        .env()
        .required()
        .help("PEM file holding the HTTPS certificate's private key");
    // A value holding spaces, such as "a.service b.target", yields two entries.
    c.list("units", a.units)
        .env()
        .split_at_spaces()
        .help("Further units and targets (name.target) of the device that the console may control");
    return c;
}

Parsed parse_args(const std::vector<std::string>& arguments, const options::Environment& environment) {
    return options::parse_into(build_command, arguments, environment);
}

}  // namespace tavrolune_websrv::args
