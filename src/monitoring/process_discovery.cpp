/*
 * Discovers running coding-agent processes by reading /proc entries relative to one open
 * descriptor on the proc root. Small readers fetch a process's exe link, cmdline, stat and cwd,
 * cleaning paths and arguments into valid UTF-8. classifyAgentCommand and classifyAgentProcess
 * decide from that text which agent, if any, a process runs. The scan lists every id, keeps
 * classified processes with a working folder, then drops forked copies that match their parent
 * agent. The single-process queries each open and close their own root descriptor.
 * forEachHeldDescriptor walks a process's fd folder for callers that inspect open files.
 */
#include "monitoring/process_discovery.h"

#include "platform/text.h"

#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace wenlow {
namespace {

// The kernel appends this to a link target whose file was removed; it is stripped so a replaced
// executable still yields its path.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// A descriptor on the proc root, so each per-process lookup is one relative syscall.
class RootDir {
public:
    // A failed open leaves m_fd negative; every user checks fd() before use. Copying is deleted so
    // the descriptor is closed exactly once.
    explicit RootDir(const std::string &path) : m_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~RootDir() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RootDir(const RootDir &) = delete;
    RootDir &operator=(const RootDir &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Strict check: besides truncated or malformed sequences it rejects overlong forms (a two-byte
// sequence decoding below 0x80), UTF-16 surrogates and values above U+10FFFF.
bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string replacingInvalidUtf8(std::string s) {
    if (isValidUtf8(s)) return s;
    // Only invalid text takes the QString round trip, which substitutes the bad bytes; valid text
    // is returned unchanged.
    return QString::fromUtf8(s.data(), qsizetype(s.size())).toStdString();
}

std::optional<std::string> readLinkAt(int dirfd, const char *relative) {
    char buf[4096];
    const ssize_t n = ::readlinkat(dirfd, relative, buf, sizeof buf);
    // A result filling the whole buffer may have been truncated, so it is treated as unreadable
    // rather than returned cut short.
    if (n <= 0 || size_t(n) >= sizeof buf) return std::nullopt;
    std::string path(buf, size_t(n));
    // The length test keeps a path that is exactly the suffix from being emptied.
    if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix))
        path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

// Reads until read() returns 0, so the file's size need not be known beforehand. An interrupted
// read is retried, and the descriptor is closed on every exit.
std::optional<std::string> readFileAt(int dirfd, const char *relative) {
    const int fd = ::openat(dirfd, relative, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return data;
}

std::optional<std::string> executableAt(int dirfd, int32_t pid) {
    char rel[32];
    // Any int32 pid plus "/exe" fits easily in 32 bytes.
    std::snprintf(rel, sizeof rel, "%d/exe", pid);
    auto path = readLinkAt(dirfd, rel);
    if (!path) return std::nullopt;
    return replacingInvalidUtf8(std::move(*path));
}

// The argument vector from cmdline: NUL-separated texts; runs of NULs are skipped and a text that is
// not valid UTF-8 ends the list.
std::optional<std::vector<std::string>> argumentVectorAt(int dirfd, int32_t pid) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/cmdline", pid);
    const auto data = readFileAt(dirfd, rel);
    if (!data) return std::nullopt;
    std::vector<std::string> args;
    size_t pos = 0;
    const size_t n = data->size();
    while (pos < n) {
        while (pos < n && (*data)[pos] == '\0') ++pos;
        if (pos >= n) break;
        size_t end = data->find('\0', pos);
        if (end == std::string::npos) end = n;
        std::string_view text(data->data() + pos, end - pos);
        // Arguments before the first invalid one are kept; everything after it is dropped.
        if (!isValidUtf8(text)) break;
        args.emplace_back(text);
        pos = end;
    }
    return args;
}

// The parent's process id from stat ("pid (name) state ppid ..."; the name may hold spaces and
// parentheses, so the fields are counted from the last ")"); 0 when unreadable.
int32_t parentAt(int dirfd, int32_t pid) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/stat", pid);
    const auto data = readFileAt(dirfd, rel);
    if (!data) return 0;
    const auto close = data->rfind(')');
    if (close == std::string::npos) return 0;
    int32_t parent = 0;
    char state = 0;
    // After ")" come the state then the ppid; a failed parse gives 0, which matches no listed pid
    // because only ids above 0 are collected.
    if (std::sscanf(data->c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

std::optional<uint64_t> startTimeAt(int dirfd, int32_t pid) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/stat", pid);
    const auto data = readFileAt(dirfd, rel);
    if (!data) return std::nullopt;
    const auto close = data->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Field 3 (the state) follows the name; the start time is field 22.
    std::string_view rest(*data);
    rest.remove_prefix(close + 1);
    // Starts at 2 so that the first token after ")" is counted as field 3, the state.
    int field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // find returns npos for the last token, which the min turns into the rest's length.
        const auto end = std::min(rest.find(' '), rest.size());
        ++field;
        if (field == 22) {
            uint64_t value = 0;
            // An empty token or one over 20 digits yields none rather than a number.
            if (end == 0 || end > 20) return std::nullopt;
            for (const char c : rest.substr(0, end)) {
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + uint64_t(c - '0');
            }
            return value;
        }
        rest.remove_prefix(end);
    }
    // Reached when stat has fewer than 22 fields after the name.
    return std::nullopt;
}

// The stat fields after the name, from field 3 (the state) on; none when unreadable.
std::optional<std::vector<std::string_view>> statFieldsAfterName(const std::string &data) {
    const auto close = data.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest(data);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        // Newlines are separators as well, so the trailing newline of stat never ends up inside
        // the last field.
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
            rest.remove_prefix(1);
        if (rest.empty()) break;
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return fields;
}

std::optional<std::string> workingFolderAt(int dirfd, int32_t pid) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/cwd", pid);
    auto path = readLinkAt(dirfd, rel);
    if (!path || path->empty()) return std::nullopt;
    return replacingInvalidUtf8(std::move(*path));
}

std::string joined(const std::vector<std::string> &texts, size_t from) {
    std::string out;
    for (size_t i = from; i < texts.size(); ++i) {
        if (i > from) out += ' ';
        out += texts[i];
    }
    return out;
}

// Trailing slashes are trimmed first, so "/usr/bin/claude/" gives "claude", while "/" stays "/".
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isOpenCodeToken(std::string_view token) {
    return token == "opencode" || token == "opencode-ai" || token.starts_with("@opencode-ai/");
}

} // namespace

// Mixes the same three fields that operator== compares, so equal processes hash equally as
// unordered_set requires.
size_t LiveProcessHash::operator()(const LiveProcess &p) const noexcept {
    size_t h = std::hash<int32_t>()(p.pid);
    h = h * 1000003u ^ std::hash<int>()(int(p.cli));
    h = h * 1000003u ^ std::hash<std::string>()(p.cwd);
    return h;
}

// Splits the lowercased line on single spaces, dropping empty tokens, and names the program by the
// first token's last path component without ".exe". Arguments joined from argv are split again
// here, so a token can come from inside an argument.
std::optional<AgentKind> classifyAgentCommand(std::string_view commandLine) {
    const std::string lower = lowercasedUtf8(commandLine);
    std::vector<std::string_view> tokens;
    {
        std::string_view rest(lower);
        while (!rest.empty()) {
            const auto sp = rest.find(' ');
            const auto token = rest.substr(0, sp);
            if (!token.empty()) tokens.push_back(token);
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
    }
    if (tokens.empty()) return std::nullopt;

    std::string_view name = lastPathComponent(tokens[0]);
    if (name.ends_with(".exe")) name.remove_suffix(4);

    if (name == "claude") return AgentKind::claude;
    if (name == "codex") return AgentKind::codex;
    if (name == "opencode" || name == "opencode-ai") return AgentKind::opencode;

    // With a package runner, any later token naming the OpenCode package counts: "npx -y
    // opencode-ai" and "yarn dlx @opencode-ai/cli" both give opencode.
    const bool runner = name == "npx" || name == "pnpx" || name == "bunx" ||
                        (name == "yarn" && tokens.size() >= 2 && tokens[1] == "dlx");
    if (runner) {
        for (size_t i = 1; i < tokens.size(); ++i) {
            if (isOpenCodeToken(tokens[i])) return AgentKind::opencode;
        }
    }

    // A script run by node or bun is recognised only by the path of the OpenCode package somewhere
    // in the line, e.g. ".../node_modules/opencode-ai/bin/x".
    if (name == "node" || name == "bun") {
        const std::string_view l(lower);
        if (l.find("/opencode-ai/") != std::string_view::npos || l.find("/node_modules/opencode") != std::string_view::npos ||
            l.find("/.bin/opencode") != std::string_view::npos)
            return AgentKind::opencode;
    }
    return std::nullopt;
}

std::optional<AgentKind> classifyAgentProcess(const std::string &executable,
                                              const std::optional<std::vector<std::string>> &arguments) {
    // An unreadable or empty cmdline leaves only the executable path to classify.
    if (!arguments || arguments->empty()) return classifyAgentCommand(executable);
    std::string commandLine = executable;
    commandLine += ' ';
    commandLine += joined(*arguments, 0);
    // Example: exe "/opt/agent/build-7" with argv ["claude"] fails the first try, since its first
    // token is the build file, and succeeds on argv alone.
    if (auto kind = classifyAgentCommand(commandLine)) return kind;
    // The kernel records the resolved executable; a launcher symlink's name survives only in argv[0].
    return classifyAgentCommand(joined(*arguments, 0));
}

std::vector<int32_t> listAllProcessIDs(const std::string &procRoot) {
    std::vector<int32_t> pids;
    DIR *dir = ::opendir(procRoot.c_str());
    if (!dir) return pids;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (*name == '\0') continue;
        int64_t value = 0;
        bool numeric = true;
        for (const char *c = name; *c; ++c) {
            // The bound is tested before each multiply so value cannot overflow; names such as
            // "self" and the id "0" are skipped.
            if (*c < '0' || *c > '9' || value > INT32_MAX) {
                numeric = false;
                break;
            }
            value = value * 10 + (*c - '0');
        }
        if (numeric && value > 0 && value <= INT32_MAX) pids.push_back(int32_t(value));
    }
    ::closedir(dir);
    return pids;
}

std::optional<std::string> processExecutablePath(int32_t pid, const std::string &procRoot) {
    // Each standalone query opens its own root descriptor, which RootDir closes on return.
    RootDir root(procRoot);
    if (root.fd() < 0) return std::nullopt;
    return executableAt(root.fd(), pid);
}

std::optional<uint64_t> processStartTime(int32_t pid, const std::string &procRoot) {
    if (pid <= 0) return std::nullopt;
    RootDir root(procRoot);
    if (root.fd() < 0) return std::nullopt;
    return startTimeAt(root.fd(), pid);
}

std::optional<std::string> terminalNameForDevice(uint64_t ttyNr) {
    if (ttyNr == 0) return std::nullopt;
    // The kernel's encoding of dev_t in /proc/P/stat: major in bits 8-19, minor split around it.
    const uint64_t major = (ttyNr >> 8) & 0xfff;
    // Example: 34816 gives major 136 and minor 0, hence "pts/0"; 1026 gives major 4 and minor 2,
    // hence "tty2".
    const uint64_t minor = (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00);
    if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
    if (major == 4 && minor < 64) return "tty" + std::to_string(minor);
    return std::nullopt;
}

std::optional<std::string> processTerminalName(int32_t pid, const std::string &procRoot) {
    if (pid <= 0) return std::nullopt;
    RootDir root(procRoot);
    if (root.fd() < 0) return std::nullopt;
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/stat", pid);
    const auto data = readFileAt(root.fd(), rel);
    if (!data) return std::nullopt;
    const auto fields = statFieldsAfterName(*data);
    // tty_nr is field 7: the fifth after the name.
    if (!fields || fields->size() < 5) return std::nullopt;
    uint64_t ttyNr = 0;
    for (const char c : (*fields)[4]) {
        if (c < '0' || c > '9') return std::nullopt; // negative or garbled
        ttyNr = ttyNr * 10 + uint64_t(c - '0');
        // The cap stops an absurdly long field from overflowing ttyNr.
        if (ttyNr > UINT32_MAX) return std::nullopt;
    }
    return terminalNameForDevice(ttyNr);
}

std::optional<std::string> processWorkingFolder(int32_t pid, const std::string &procRoot) {
    RootDir root(procRoot);
    if (root.fd() < 0) return std::nullopt;
    return workingFolderAt(root.fd(), pid);
}

std::optional<std::vector<std::string>> processArguments(int32_t pid, const std::string &procRoot) {
    RootDir root(procRoot);
    if (root.fd() < 0) return std::nullopt;
    // The executable must be readable as well as cmdline; either failing yields none.
    auto exe = executableAt(root.fd(), pid);
    if (!exe) return std::nullopt;
    auto args = argumentVectorAt(root.fd(), pid);
    if (!args) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(args->size() + 1);
    texts.push_back(std::move(*exe));
    for (auto &a : *args) texts.push_back(std::move(a));
    return texts;
}

std::vector<LiveProcess> scanLiveAgentProcesses() { return scanLiveAgentProcesses("/proc"); }

std::vector<LiveProcess> scanLiveAgentProcesses(const std::string &procRoot) {
    std::vector<LiveProcess> found;
    const auto pids = listAllProcessIDs(procRoot);
    if (pids.empty()) return found;
    RootDir root(procRoot);
    if (root.fd() < 0) return found;
    struct Seen {
        int32_t parent = 0;
        std::string executable;
        std::optional<std::vector<std::string>> arguments;
    };
    std::unordered_set<LiveProcess, LiveProcessHash> seen;
    std::vector<Seen> details;
    for (const int32_t pid : pids) {
        // Another user's process, a kernel thread or one that just exited has no readable executable.
        auto exe = executableAt(root.fd(), pid);
        if (!exe) continue;
        auto arguments = argumentVectorAt(root.fd(), pid);
        const auto kind = classifyAgentProcess(*exe, arguments);
        if (!kind) continue;
        auto cwd = workingFolderAt(root.fd(), pid);
        if (!cwd) continue;
        LiveProcess process{pid, *kind, std::move(*cwd)};
        // found and details grow together, so the same index in each describes the same process
        // for the parent pass below.
        if (seen.insert(process).second) {
            found.push_back(std::move(process));
            // The parent is read only for processes kept, sparing a stat read for every other
            // process on the machine.
            details.push_back({parentAt(root.fd(), pid), std::move(*exe), std::move(arguments)});
        }
    }
    // An agent starts its helpers (a shell, git, its own search) by forking itself: until the helper
    // runs its program it is a copy of the agent, with its executable and its very arguments. It is
    // never a session, and taken for one (ids wrap around, so it can come before the agent) it would
    // stand for the session until it ends a moment later, and a prompt for the session would find its
    // process gone. An agent the agent started through its shell ("codex exec ..." run by Codex, the
    // shell having exec'd it) is a session of its own: its arguments are not its parent's.
    std::unordered_map<int32_t, std::size_t> agentAt;
    for (std::size_t i = 0; i < found.size(); ++i) agentAt.emplace(found[i].pid, i);
    std::vector<LiveProcess> sessions;
    sessions.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const auto parent = agentAt.find(details[i].parent);
        if (parent != agentAt.end()) {
            const Seen &p = details[parent->second];
            // Requires the parent's arguments to be known, so two processes whose cmdlines were
            // both unreadable never count as copies of each other.
            if (found[parent->second].cli == found[i].cli && p.executable == details[i].executable &&
                p.arguments && p.arguments == details[i].arguments)
                continue;
        }
        sessions.push_back(std::move(found[i]));
    }
    return sessions;
}

bool forEachHeldDescriptor(int32_t pid,
                           const std::function<void(std::string_view target, int fdFolder, const char *entry)> &visit) {
    if (pid <= 0) return false;
    // Reads the live /proc rather than a given proc root.
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return false;
    const int dirFd = ::dirfd(dir);
    constexpr int kMaxDescriptors = 4096;
    int looked = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // Only real entries count toward the limit, since "." and ".." are skipped first.
        if (++looked > kMaxDescriptors) break;
        char target[4096];
        const ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof target);
        // An unreadable or possibly truncated target is skipped without ending the walk.
        if (n <= 0 || std::size_t(n) >= sizeof target) continue;
        // fdFolder stays open only until closedir below, so visit must use it during the call and
        // must not keep it.
        visit(std::string_view(target, std::size_t(n)), dirFd, entry->d_name);
    }
    ::closedir(dir);
    return true;
}

} // namespace wenlow
