// Runs the library search once and reports on standard output what it found:
//   loaded <file name of the library that opened>
//   error <detailed form of the load failure>
// followed by one "log <target> <message>" line per captured log event.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <string>

#include "tavrolune-core/src/log.hpp"
#include "tflitec-sys/src/lib.hpp"

int main() {
    const tavrolune::log::Capture capture;
    auto api = tflitec_sys::load_tflite_library();
    if (!api) {
        std::printf("error %s\n", api.error().detailed().c_str());
    } else {
        link_map* map = nullptr;
        if ((*api)->library && ::dlinfo((*api)->library->handle(), RTLD_DI_LINKMAP, &map) == 0 &&
            map != nullptr) {
            const std::string path = map->l_name;
            std::printf("loaded %s\n", path.substr(path.rfind('/') + 1).c_str());
        }
    }
    for (const auto& line : capture.lines())
        std::printf("log %s %s\n", line.target.c_str(), line.message.c_str());
    return 0;
}
