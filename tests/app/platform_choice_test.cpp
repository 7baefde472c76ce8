// The platform the application asks Qt for: X11 whenever a display is there and the user chose
// nothing or a Wayland platform (also in a Wayland session, where Qt would take Wayland), another choice
// of the user's kept with one line of warning, and a Wayland session without XWayland told what is missing.
#include "app/platform_choice.h"

#include <gtest/gtest.h>

#include <map>

using wenlow::choosePlatform;

namespace {

// One scenario for choosePlatform: the command-line arguments, the environment the lookup answers
// from, whether the X display probe succeeds, and the expected extra arguments, notice and
// problem.
struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> env;
    bool opens;
    // Arguments the choice adds; empty when the user's own xcb choice already stands or when
    // nothing can run.
    std::vector<std::string> extra;
    const char *notice;  // empty: none
    const char *problem; // empty: none
};

} // namespace

TEST(PlatformChoice, XcbUnlessTheUserChoseAndEveryProblemInOneLine) {
    // DISPLAY set beside WAYLAND_DISPLAY stands for a Wayland session with XWayland; LANG C keeps
    // the expected messages in English.
    const std::map<std::string, std::string> kdeWayland{
        {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"LANG", "C"}};
    // The arguments expected whenever the application itself picks X11 over Qt's default or over a
    // Wayland choice.
    const std::vector<std::string> xcb{"-platform", "xcb"};
    const char *noXWayland = "Wenlow needs XWayland in this Wayland session, and DISPLAY is not set: install XWayland "
                             "(Debian and Ubuntu: sudo apt install xwayland; Fedora: sudo dnf install "
                             "xorg-x11-server-Xwayland) and log in again.";
    const char *noWayland = "Wenlow does not use the chosen platform \"wayland\": there the island would take the "
                            "keyboard from your window as it appears. It runs on X11 (xcb), through XWayland.";
    // The offscreen case shows both that LANG pt_BR selects a Portuguese notice and that the
    // escape character in the chosen name is printed as '?'; with opens false it still has no
    // problem, since a non-X platform needs no display.
    const Case cases[] = {
        {"a Wayland session with XWayland", {}, kdeWayland, true, xcb, "", ""},
        {"an X11 session", {}, {{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "x11"}}, true, xcb, "", ""},
        {"xcb chosen in the environment", {}, {{"DISPLAY", ":1"}, {"QT_QPA_PLATFORM", "xcb"}}, true, {}, "", ""},
        {"xcb chosen on the command line", {"-platform", "xcb"}, kdeWayland, true, {}, "", ""},
        // On a Wayland platform the compositor gives the island the keyboard as it maps it.
        {"Wayland chosen in the environment runs on xcb",
         {},
         {{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}, {"LANG", "C"}},
         true,
         xcb,
         noWayland,
         ""},
        {"Wayland chosen on the command line over xcb in the environment runs on xcb",
         {"--platform", "wayland-egl"},
         {{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "xcb"}},
         true,
         xcb,
         "Wenlow does not use the chosen platform \"wayland-egl\": there the island would take the keyboard from "
         "your window as it appears. It runs on X11 (xcb), through XWayland.",
         ""},
        {"Wayland chosen without XWayland",
         {},
         {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         false,
         {},
         noWayland,
         noXWayland},
        {"a chosen platform needs no X display",
         {},
         {{"QT_QPA_PLATFORM", "offscreen\x1b"}, {"LANG", "pt_BR.UTF-8"}},
         false,
         {},
         "O Wenlow usa a plataforma \"offscreen?\" escolhida: nela a ilha não pode ser posta no topo da tela nem "
         "mantida acima das outras janelas.",
         ""},
        {"a Wayland session without XWayland",
         {},
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"LANG", "en_GB.UTF-8"}},
         false,
         {},
         "",
         noXWayland},
        {"only the session type says Wayland", {}, {{"XDG_SESSION_TYPE", "wayland"}}, false, {}, "", noXWayland},
        {"xcb asked for in a Wayland session without XWayland",
         {"-platform", "xcb"},
         {{"WAYLAND_DISPLAY", "wayland-0"}},
         false,
         {},
         "",
         noXWayland},
        {"no display at all", {}, {}, false, {}, "", "Wenlow needs an X11 display: DISPLAY is not set."},
        {"a display that does not open",
         {},
         {{"DISPLAY", ":987"}},
         false,
         {},
         "",
         "Wenlow needs an X11 display: cannot open DISPLAY=:987."},
    };
    // Each case runs alone under its name, so a failure reports which scenario broke.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = choosePlatform(
            c.arguments,
            [&](const char *name) -> std::optional<std::string> {
                // Names the case leaves out return nullopt, so an unset variable is told apart
                // from one set to an empty string.
                const auto it = c.env.find(name);
                return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            [&] { return c.opens; });
        EXPECT_EQ(choice.extraArguments, c.extra);
        // value_or("") maps an absent notice to the empty string Case uses for none, so a case
        // expecting none fails if any notice appears.
        EXPECT_EQ(choice.notice.value_or(""), c.notice);
        EXPECT_EQ(choice.problem.value_or(""), c.problem);
    }
}
