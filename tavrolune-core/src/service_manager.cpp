#include "tavrolune-core/src/service_manager.hpp"

#include <utility>

namespace tavrolune::service_manager {

process::Command command(std::string_view verb, std::vector<std::string> names,
                         std::vector<std::string> options) {
    std::vector<std::string> args;
    args.reserve(options.size() + names.size() + 2);
    args.emplace_back(verb);
    for (std::string& option : options) args.push_back(std::move(option));
    args.emplace_back("--");
    for (std::string& name : names) args.push_back(std::move(name));
    return process::Command{"systemctl", std::move(args)};
}

process::Command as_superuser(process::Command command) {
    std::vector<std::string> args;
    args.reserve(command.args.size() + 1);
    args.push_back(std::move(command.program));
    for (std::string& arg : command.args) args.push_back(std::move(arg));
    command.program = "sudo";
    command.args = std::move(args);
    return command;
}

}  // namespace tavrolune::service_manager
