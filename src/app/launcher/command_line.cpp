/*
 * Classifies the process's arguments into a run mode before anything else starts. It also holds
 * the help, usage and version texts and the check for Portuguese messages. Tool-server switches
 * are looked for first, anywhere in the list, and then restrict the other arguments to the scope
 * option. Otherwise the arguments are scanned left to right: help and version return at the first
 * one seen, Qt's known options are passed over with any value they take, and anything else ends
 * the parse as a usage error. Each message is built in English or Portuguese from the pt flag.
 */
#include "app/launcher/command_line.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace wenlow {
namespace {

// Qt's own options of a widgets application on X11, which the application mode passes on to Qt.
// Qt reads each also with two dashes.
constexpr std::string_view kQtOptionsWithValue[] = {
    "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
    "style",       "stylesheet",         "name",          "title",
};
// Options that take no value are skipped on their own.
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
// Given only as "-option=value".
constexpr std::string_view kQtOptionsJoined[] = {"qmljsdebugger", "style", "stylesheet"};

// An argument shown back in a message: short, printable ASCII only.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, 64));
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
    return out;
}

// Exact match only, so a name with '=value' attached is not found.
template <size_t N> bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Every rejection carries its message in the error field.
CommandLine fault(std::string error) { return {RunMode::UsageError, std::move(error)}; }

} // namespace

CommandLine parseCommandLine(int argc, const char *const *argv, bool pt) {
    // Looks for an exact flag anywhere after argv[0] and skips null entries. Using min(argc, 1)
    // keeps an argc of 0 from starting past the end.
    const auto given = [&](std::string_view flag) {
        return std::any_of(argv + std::min(argc, 1), argv + argc, [&](const char *a) { return a && a == flag; });
    };
    const bool calendar = given("--pill-calendar-mcp");
    // A tool-server switch wins wherever it sits, so a --help beside it is refused as an unknown
    // option.
    if (calendar || given("--pill-sessions-mcp")) {
        // A tool server takes the two switches and the scope with its value; any other option is a
        // mistake in the caller's configuration, said rather than ignored.
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i] ? argv[i] : "";
            if (arg == "--scope-session-id") {
                // The next argument is taken as the id whatever it looks like, so
                // '--scope-session-id --x' uses '--x' as the id.
                if (i + 1 >= argc)
                    return fault(pt ? "wenlow: --scope-session-id precisa de um id de sessão (deixe a opção de fora "
                                      "para nenhum escopo)"
                                    : "wenlow: --scope-session-id needs a session id (leave the option out for no "
                                      "scope)");
                ++i;
                continue;
            }
            // Bare words, a lone '-' and an empty argument pass without complaint here; only dash
            // options other than the two switches are refused.
            if (arg == "--pill-calendar-mcp" || arg == "--pill-sessions-mcp" || arg.size() < 2 || arg[0] != '-')
                continue;
            return fault((pt ? "wenlow: opção desconhecida '" : "wenlow: unknown option '") + printable(arg) + "'");
        }
        // When both switches are given, the calendar server is chosen.
        return {calendar ? RunMode::CalendarServer : RunMode::SessionsServer, {}};
    }

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        // Help and version win only if everything before them is accepted: 'wenlow -x --help'
        // fails on -x first.
        if (arg == "--help" || arg == "-h") return {RunMode::Help, {}};
        if (arg == "--version") return {RunMode::Version, {}};
        if (arg == "--scope-session-id")
            return fault(pt ? "wenlow: --scope-session-id só vale com --pill-sessions-mcp"
                            : "wenlow: --scope-session-id works only with --pill-sessions-mcp");
        // Positional words, an empty argument and a lone '-' are all refused in application mode.
        if (arg.size() < 2 || arg[0] != '-')
            return fault((pt ? "wenlow: argumento inesperado '" : "wenlow: unexpected argument '") + printable(arg) +
                         "'");
        // One or two leading dashes give the same name, so '-style' and '--style' match alike.
        const std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
        const size_t equals = name.find('=');
        // Only the joined list accepts '=': '-platform=xcb' is unknown because platform is not in
        // that list.
        if (equals != std::string_view::npos && listed(kQtOptionsJoined, name.substr(0, equals))) continue;
        if (listed(kQtFlags, name)) continue;
        // The value is the next argument, taken as is. A trailing '-style' is an error, while
        // '-style=fusion' was already accepted above.
        if (listed(kQtOptionsWithValue, name)) {
            if (i + 1 >= argc)
                return fault((pt ? "wenlow: a opção '" : "wenlow: option '") + printable(arg) +
                             (pt ? "' precisa de um valor" : "' needs a value"));
            ++i;
            continue;
        }
        return fault((pt ? "wenlow: opção desconhecida '" : "wenlow: unknown option '") + printable(arg) + "'");
    }
    return {RunMode::Application, {}};
}

std::string usageText(bool pt) {
    return pt ? "Uso: wenlow [--help] [--version] [--pill-sessions-mcp [--scope-session-id ID] | --pill-calendar-mcp]\n"
              : "Usage: wenlow [--help] [--version] [--pill-sessions-mcp [--scope-session-id ID] | "
                "--pill-calendar-mcp]\n";
}

// WENLOW_VERSION must expand to a string literal, since it is joined to the text at compile time.
std::string versionText() { return "wenlow " WENLOW_VERSION "\n"; }

std::string helpText(bool pt) {
    if (pt)
        return "Uso: wenlow [OPÇÃO]...\n"
               "Companheiro de área de trabalho para agentes de código de terminal (Claude Code, Codex, OpenCode).\n"
               "\n"
               "Modos:\n"
               "  (sem opção)                 inicia o aplicativo (precisa de um display X11)\n"
               "  --pill-sessions-mcp         servidor das ferramentas de sessões do assistente (MCP pela\n"
               "                              entrada e saída padrão; termina quando a entrada termina)\n"
               "  --pill-calendar-mcp         servidor das ferramentas de calendário do assistente (idem)\n"
               "\n"
               "Opções:\n"
               "  --scope-session-id ID       com --pill-sessions-mcp: a sessão em que o assistente trabalha\n"
               "  -platform NOME              a plataforma de janelas do Qt (padrão: xcb); as outras opções\n"
               "                              do Qt também valem\n"
               "  -h, --help                  mostra esta ajuda e sai\n"
               "  --version                   mostra a versão e sai\n"
               "\n"
               "O Claude Code do assistente inicia os servidores de ferramentas sozinho.\n";
    return "Usage: wenlow [OPTION]...\n"
           "Desktop companion for terminal coding agents (Claude Code, Codex, OpenCode).\n"
           "\n"
           "Run modes:\n"
           "  (no option)                 start the application (needs an X11 display)\n"
           "  --pill-sessions-mcp         serve the assistant's sessions tools (MCP on standard input\n"
           "                              and output; ends when the input ends)\n"
           "  --pill-calendar-mcp         serve the assistant's calendar tools (the same)\n"
           "\n"
           "Options:\n"
           "  --scope-session-id ID       with --pill-sessions-mcp: the session the assistant works in\n"
           "  -platform NAME              Qt's window-system platform (default: xcb); Qt's other\n"
           "                              options are accepted too\n"
           "  -h, --help                  show this help and exit\n"
           "  --version                   show the version and exit\n"
           "\n"
           "The assistant's Claude Code starts the tool servers itself.\n";
}

// The first of these variables that is set and non-empty decides, in this order; for example,
// LANGUAGE=pt_BR:en gives true even with LANG=en_US. Only a 'pt' prefix counts, so 'C', or nothing
// set anywhere, gives false.
bool prefersPortuguese(const std::function<std::optional<std::string>(const char *)> &env) {
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = env(name).value_or(std::string());
        if (!value.empty()) return value.starts_with("pt");
    }
    return false;
}

} // namespace wenlow
