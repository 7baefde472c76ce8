#include "app/platform_choice.h"

namespace wenlow {
namespace {

// A value from outside, shown short and printable only.
std::string printable(std::string s) {
    if (s.size() > 64) s.resize(64);
    for (char &ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
    return s;
}

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

PlatformChoice choosePlatform(const std::vector<std::string> &arguments,
                              const std::function<std::optional<std::string>(const char *)> &env,
                              const std::function<bool()> &displayOpens) {
    auto value = [&](const char *name) { return env(name).value_or(std::string()); };
    std::string locale;
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = value(name);
        if (!locale.empty()) break;
    }
    const bool pt = startsWith(locale, "pt");

    // Qt reads "-platform NAME" (also spelt "--platform"); the last one counts, and it wins over
    // QT_QPA_PLATFORM.
    std::optional<std::string> chosen;
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-platform" || arguments[i] == "--platform") chosen = arguments[i + 1];
    if (!chosen) {
        const std::string fromEnv = value("QT_QPA_PLATFORM");
        if (!fromEnv.empty()) chosen = fromEnv;
    }

    PlatformChoice out;
    // Qt's Wayland platforms cannot keep the island from taking the keyboard: the compositor activates
    // a new window as it maps it (Wayland's shell protocol has no "takes no keys" hint), so the keys
    // typed into the user's window went to the island. X11 runs instead, through XWayland.
    if (chosen && startsWith(*chosen, "wayland")) {
        const std::string name = printable(*chosen);
        out.notice = pt ? "O Wenlow não usa a plataforma \"" + name +
                              "\" escolhida: nela a ilha tomaria o teclado da sua janela ao aparecer. Ele roda no "
                              "X11 (xcb), pelo XWayland."
                        : "Wenlow does not use the chosen platform \"" + name +
                              "\": there the island would take the keyboard from your window as it appears. It runs "
                              "on X11 (xcb), through XWayland.";
        chosen.reset();
    }
    if (chosen && !startsWith(*chosen, "xcb")) {
        const std::string name = printable(*chosen);
        out.notice = pt ? "O Wenlow usa a plataforma \"" + name +
                              "\" escolhida: nela a ilha não pode ser posta no topo da tela nem mantida acima das "
                              "outras janelas."
                        : "Wenlow uses the chosen platform \"" + name +
                              "\": there the island cannot be placed at the top of the screen or kept above other "
                              "windows.";
        return out;
    }

    const std::string display = value("DISPLAY");
    if (display.empty()) {
        const bool wayland = !value("WAYLAND_DISPLAY").empty() || value("XDG_SESSION_TYPE") == "wayland";
        if (wayland)
            out.problem =
                pt ? std::string("O Wenlow precisa do XWayland nesta sessão Wayland, e a variável DISPLAY não está "
                                 "definida: instale o XWayland (Debian e Ubuntu: sudo apt install xwayland; Fedora: "
                                 "sudo dnf install xorg-x11-server-Xwayland) e entre na sessão de novo.")
                   : std::string("Wenlow needs XWayland in this Wayland session, and DISPLAY is not set: install "
                                 "XWayland (Debian and Ubuntu: sudo apt install xwayland; Fedora: sudo dnf install "
                                 "xorg-x11-server-Xwayland) and log in again.");
        else
            out.problem = pt ? std::string("O Wenlow precisa de um display X11: a variável DISPLAY não está definida.")
                             : std::string("Wenlow needs an X11 display: DISPLAY is not set.");
        return out;
    }
    if (!displayOpens()) {
        const std::string name = printable(display);
        out.problem = pt ? "O Wenlow precisa de um display X11: não foi possível abrir DISPLAY=" + name + "."
                         : "Wenlow needs an X11 display: cannot open DISPLAY=" + name + ".";
        return out;
    }
    // Qt would take its Wayland platform in a Wayland session; the island belongs on X11 (XWayland).
    if (!chosen) out.extraArguments = {"-platform", "xcb"};
    return out;
}

} // namespace wenlow
