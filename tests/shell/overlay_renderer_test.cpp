// Which Qt Quick renderer the overlay asks for: the software scene graph wherever OpenGL would be
// Mesa's software rasteriser (no direct rendering, no GPU device, or software forced), never over
// the user's own choice and never off X11.
#include "shell/overlay_renderer.h"

#include <gtest/gtest.h>

using namespace wenlow;

TEST(OverlayRenderer, SoftwareSceneGraphWithoutHardwareOpenGL) {
    struct Case {
        const char *name;
        RendererProbe probe;
        bool software;
    } cases[] = {
        {"desktop with a GPU", {.x11 = true, .directRendering = true, .renderNode = true}, false},
        {"Xvfb or Xvnc: no DRI", {.x11 = true, .directRendering = false, .renderNode = true}, true},
        {"VM without a GPU device", {.x11 = true, .directRendering = true, .renderNode = false}, true},
        {"LIBGL_ALWAYS_SOFTWARE", {.x11 = true, .forcedSoftwareGL = true, .directRendering = true, .renderNode = true}, true},
        {"user chose a backend", {.userChose = true, .x11 = true}, false},
        {"not on X11", {.x11 = false}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(preferSoftwareSceneGraph(c.probe), c.software) << c.name;
}
