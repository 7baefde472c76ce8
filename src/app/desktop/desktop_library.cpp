// The desktop application as a library of its own, loaded by the executable only when it runs as
// the application: its other run modes, the assistant's tool servers, start for every request and
// must not pay for mapping the GUI stack.

#include "app/application.h"

extern "C" __attribute__((visibility("default"))) int wenlow_desktop_main(int argc, char **argv) {
    return wenlow::runDesktop(argc, argv);
}
