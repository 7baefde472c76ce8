// Which rollout file belongs to a Codex process, the rollout headers, and the per-thread records
// kept between passes.
#include "monitoring/codex_session_source.h"

#include "platform/regular_file.h"

#include "monitoring/formatters.h"
#include "monitoring/process_discovery.h"
#include "monitoring/process_stamp.h"
#include "platform/paths.h"

#include <QCoreApplication>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

bool fileExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool earlier(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A thread id as Codex writes it into file names: letters, digits, dashes and underscores.
bool plausibleThreadID(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The thread a link to Codex's thread-writer-locks/<thread id>.lock names.
std::optional<std::string> lockedThread(std::string_view link) {
    constexpr std::string_view kLockFolder = "/thread-writer-locks/";
    constexpr std::string_view kLockExtension = ".lock";
    const std::size_t slash = link.rfind('/');
    if (slash == std::string_view::npos || slash + 1 < kLockFolder.size() ||
        link.substr(slash + 1 - kLockFolder.size(), kLockFolder.size()) != kLockFolder)
        return std::nullopt;
    std::string_view name = link.substr(slash + 1);
    if (!name.ends_with(kLockExtension)) return std::nullopt;
    name.remove_suffix(kLockExtension.size());
    if (!plausibleThreadID(name)) return std::nullopt;
    return std::string(name);
}

bool hasJsonlExtension(std::string_view name) {
    constexpr std::string_view ext = ".jsonl";
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
}

// The whole of a small regular file; none when it is anything else, larger than `limit`, or cannot be
// read. Opened without blocking, so a pipe left under the name cannot stop the monitor.
std::optional<QByteArray> readSmallFile(const std::string &path, std::size_t limit) {
    return readRegularFile(QString::fromStdString(path), limit).bytes;
}

} // namespace

CodexSessionSource::CodexSessionSource(const Clock &clock, std::string home, std::string appFolder)
    : SessionSource(AgentKind::codex), m_clock(clock) {
    if (home.empty()) home = paths::homeDir().toStdString();
    m_sessionsRoot = home + "/.codex/sessions";
    if (appFolder.empty()) appFolder = paths::appFolder().toStdString();
    m_sessionMapFolder = appFolder + "/session-map";
}

void CodexSessionSource::beginPass() {
    m_inPass = true;
    ++m_pass;
    m_passCandidates.reset();
}

void CodexSessionSource::endPass() {
    m_inPass = false;
    m_passCandidates.reset();
    forgetUnasked();
}

void CodexSessionSource::forgetUnasked() {
    std::erase_if(m_accums,
                  [&](const auto &entry) { return m_pass - entry.second->lastAskedPass > kForgetAfterPasses; });
    std::erase_if(m_foundByName, [&](const auto &entry) { return !m_accums.count(entry.first); });
}

std::optional<Session> CodexSessionSource::snapshot(const LiveProcess &process, double, const PriceTable &) {
    if (!m_inPass) ++m_pass; // a snapshot on its own counts as a pass
    bool descriptorsRead = false;
    const std::optional<Located> located = locateRollout(process, &descriptorsRead);
    if (!located) {
        if (!m_inPass) forgetUnasked();
        return withoutConversation(process, !descriptorsRead);
    }

    // After /new the terminal shows a conversation with nothing written yet, while the old thread's
    // rollout stays open a while: the old one is no longer what the user sees.
    if (switchedToUnwrittenThread(process.pid, *located)) {
        if (!m_inPass) forgetUnasked();
        return withoutConversation(process, false);
    }

    Accum *record = nullptr;
    if (const auto it = m_accums.find(located->threadID); it != m_accums.end()) {
        record = it->second.get();
        if (record->filePath != located->path) record->switchFile(located->path);
    } else {
        record = m_accums.emplace(located->threadID, std::make_unique<Accum>(located->path, located->threadID))
                     .first->second.get();
        pruneAccums(located->threadID);
    }
    record->cwd = located->cwd;
    record->lastAskedPass = m_pass;
    if (!m_inPass) forgetUnasked();

    ingestNewLines(*record);
    // Shown before its first "turn_context" names the model: the thread is this process's.
    return buildSession(*record, process);
}

Session CodexSessionSource::withoutConversation(const LiveProcess &process, bool unknown) {
    std::string_view folder(process.cwd);
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (const std::size_t slash = folder.rfind('/'); slash != std::string_view::npos && folder.size() > 1)
        folder = folder.substr(slash + 1);
    Session s;
    s.id = "codex:process-" + std::to_string(process.pid);
    s.agent = AgentKind::codex;
    s.name = "Codex";
    s.project = std::string(folder);
    s.tokens = formatTokens(0);
    s.status = SessionStatus::idle;
    s.live = LiveState::idle;
    s.costUsd = formatUSD(0);
    s.sub = QCoreApplication::translate("Wenlow", unknown ? "Conversation not known yet" : "No conversation yet")
                .toStdString();
    s.pid = process.pid;
    s.cwd = process.cwd;
    s.conversationUnknown = unknown;
    return s;
}

std::vector<std::string> CodexSessionSource::newestSubfolders(const std::string &folder, std::size_t limit) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return {};
    const int fd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() == '.') continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st {};
            isDir = ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), std::greater<>());
    if (names.size() > limit) names.resize(limit);
    for (std::string &name : names)
        name = folder + '/' + name;
    return names;
}

template <typename OnFile> void CodexSessionSource::forEachRecentRollout(OnFile onFile) const {
    for (const std::string &year : newestSubfolders(m_sessionsRoot, 2)) {
        for (const std::string &month : newestSubfolders(year, 2)) {
            for (const std::string &day : newestSubfolders(month, 3)) {
                DIR *dir = ::opendir(day.c_str());
                if (!dir) continue;
                const int fd = ::dirfd(dir);
                while (const dirent *entry = ::readdir(dir)) {
                    const std::string_view name(entry->d_name);
                    if (name.empty() || name.front() == '.' || !hasJsonlExtension(name)) continue;
                    onFile(day + '/' + entry->d_name, fd, entry->d_name);
                }
                ::closedir(dir);
            }
        }
    }
}

std::vector<std::string> CodexSessionSource::recentRolloutFiles() const {
    std::vector<std::string> files;
    forEachRecentRollout([&](std::string path, int, const char *) { files.push_back(std::move(path)); });
    return files;
}

std::vector<CodexSessionSource::Candidate> CodexSessionSource::scanCandidates() {
    std::vector<Candidate> out;
    std::set<std::string> seen;
    forEachRecentRollout([&](std::string path, int dirFd, const char *name) {
        // Relative to the open day folder: the path is not walked again for every file.
        struct stat st {};
        if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
        std::optional<Header> header;
        if (const auto it = m_headerCache.find(path); it != m_headerCache.end())
            header = it->second;
        else
            header = readHeaderUncached(path, FileStamp{st.st_size, st.st_mtim});
        if (header && !header->subagent) out.push_back({path, header->cwd, header->threadID, st.st_mtim});
        seen.insert(std::move(path));
    });
    // A file that left the scanned folders is never a candidate again: forget what was read of it.
    std::erase_if(m_headerCache, [&](const auto &entry) { return !seen.count(entry.first); });
    std::erase_if(m_failedHeaders, [&](const auto &entry) { return !seen.count(entry.first); });
    return out;
}

const std::vector<CodexSessionSource::Candidate> &CodexSessionSource::candidates() {
    if (!m_passCandidates || !m_inPass) {
        m_passCandidates = scanCandidates();
        m_scannedPaths.clear();
        for (const Candidate &c : *m_passCandidates)
            m_scannedPaths.insert(c.path);
    }
    return *m_passCandidates;
}

std::optional<CodexSessionSource::Header> CodexSessionSource::readRolloutHeader(const std::string &path) {
    if (const auto it = m_headerCache.find(path); it != m_headerCache.end()) return it->second;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return readHeaderUncached(path, FileStamp{st.st_size, st.st_mtim});
}

std::optional<CodexSessionSource::Header> CodexSessionSource::readHeaderUncached(const std::string &path,
                                                                                 const FileStamp &stamp) {
    if (const auto it = m_failedHeaders.find(path); it != m_failedHeaders.end() && it->second == stamp)
        return std::nullopt; // unchanged since its header last failed

    const auto fail = [&]() -> std::optional<Header> {
        m_failedHeaders[path] = stamp;
        return std::nullopt;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt; // not readable now; perhaps on the next pass
    // Checked on the descriptor: a device swapped in after the folder scan is no rollout.
    if (struct stat opened {}; ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    ++m_headerReads;
    std::string bytes;
    std::size_t lineEnd = std::string::npos;
    char buffer[8192];
    while (bytes.size() < kHeaderReadLimit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t before = bytes.size();
        bytes.append(buffer, static_cast<std::size_t>(n));
        lineEnd = bytes.find('\n', before);
        if (lineEnd != std::string::npos) break;
    }
    ::close(fd);
    if (lineEnd == std::string::npos) return fail();

    simdjson::dom::parser parser;
    simdjson::dom::object line;
    if (parser.parse(bytes.data(), lineEnd).get_object().get(line) != simdjson::SUCCESS) return fail();
    std::string_view type;
    simdjson::dom::object payload;
    if (line["type"].get_string().get(type) != simdjson::SUCCESS || type != "session_meta" ||
        line["payload"].get_object().get(payload) != simdjson::SUCCESS)
        return fail();
    std::string_view cwd, id, parent, threadSource;
    // "id" is the thread's own id (the one in the file name). "session_id" names the root thread: the
    // same for a thread the user started, the parent's for a subagent's thread; it is the fallback
    // for a header without "id".
    if (payload["id"].get_string().get(id) != simdjson::SUCCESS || id.empty()) {
        if (payload["session_id"].get_string().get(id) != simdjson::SUCCESS) id = {};
    }
    if (payload["cwd"].get_string().get(cwd) != simdjson::SUCCESS || cwd.empty() || id.empty()) return fail();
    // A subagent's thread shares its parent's folder and is newer while it works.
    const bool subagent =
        (payload["parent_thread_id"].get_string().get(parent) == simdjson::SUCCESS && !parent.empty()) ||
        (payload["thread_source"].get_string().get(threadSource) == simdjson::SUCCESS && threadSource == "subagent");
    Header header{std::string(cwd), std::string(id), subagent};
    m_failedHeaders.erase(path);
    m_headerCache.emplace(path, header);
    return header;
}

std::optional<std::string> CodexSessionSource::readCodexSessionMap(int32_t pid, const std::string &cwd) const {
    const std::optional<QByteArray> bytes =
        readSmallFile(m_sessionMapFolder + "/codex-" + std::to_string(pid) + ".json", 64 * 1024);
    if (!bytes) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject map = doc.object();
    // Trusted only while the process it names is the one that wrote it.
    if (!namesLiveProcess(map, pid)) return std::nullopt;
    const QJsonValue id = map.value(QLatin1String("session_id"));
    if (!id.isString() || id.toString().isEmpty()) return std::nullopt;
    const QJsonValue mappedCwd = map.value(QLatin1String("cwd"));
    if (mappedCwd.isString() && !mappedCwd.toString().isEmpty() && mappedCwd.toString().toStdString() != cwd)
        return std::nullopt; // written for an earlier process with this id
    return id.toString().toStdString();
}

std::vector<CodexSessionSource::Candidate> CodexSessionSource::keptCandidates() {
    // A window left open for days keeps writing to a rollout in an old day folder, which newer day
    // folders push out of the scan: the threads already shown stay candidates while their files exist.
    std::vector<Candidate> out;
    const auto add = [&](const std::string &path, const std::string &cwd, const std::string &threadID) {
        if (cwd.empty() || m_scannedPaths.count(path)) return;
        for (const Candidate &c : out)
            if (c.path == path) return;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back({path, cwd, threadID, st.st_mtim});
    };
    for (const auto &[threadID, record] : m_accums)
        add(record->filePath, record->cwd, threadID);
    for (const auto &[threadID, found] : m_foundByName)
        add(found.path, found.cwd, threadID);
    return out;
}

std::optional<CodexSessionSource::Located> CodexSessionSource::findRolloutByName(const std::string &threadID) {
    if (!plausibleThreadID(threadID)) return std::nullopt; // never part of a name Codex wrote
    if (const auto it = m_foundByName.find(threadID); it != m_foundByName.end()) {
        if (fileExists(it->second.path)) return it->second;
        m_foundByName.erase(it);
    }
    if (const auto it = m_failedSearches.find(threadID);
        it != m_failedSearches.end() && m_pass - it->second < kSearchAgainAfterPasses)
        return std::nullopt;

    ++m_nameSearches;
    const std::string suffix = "-" + threadID + ".jsonl";
    std::optional<Located> found;
    const std::size_t all = std::numeric_limits<std::size_t>::max();
    for (const std::string &year : newestSubfolders(m_sessionsRoot, all)) {
        for (const std::string &month : newestSubfolders(year, all)) {
            for (const std::string &day : newestSubfolders(month, all)) {
                DIR *dir = ::opendir(day.c_str());
                if (!dir) continue;
                std::vector<std::string> names;
                while (const dirent *entry = ::readdir(dir)) {
                    const std::string_view name(entry->d_name);
                    if (name.front() != '.' && name.size() > suffix.size() && name.ends_with(suffix))
                        names.emplace_back(name);
                }
                ::closedir(dir);
                for (const std::string &name : names) {
                    const std::string path = day + '/' + name;
                    const std::optional<Header> header = readRolloutHeader(path);
                    if (header && header->threadID == threadID && !header->subagent) {
                        found = Located{path, threadID, header->cwd};
                        break;
                    }
                }
                if (found) break;
            }
            if (found) break;
        }
        if (found) break;
    }
    if (!found) {
        if (m_failedSearches.size() >= 64) m_failedSearches.clear();
        m_failedSearches[threadID] = m_pass;
        return std::nullopt;
    }
    m_failedSearches.erase(threadID);
    if (m_foundByName.size() >= 64) m_foundByName.clear();
    m_foundByName[threadID] = *found;
    return found;
}

std::optional<CodexSessionSource::Located> CodexSessionSource::locateRollout(const LiveProcess &process,
                                                                          bool *descriptorsRead) {
    if (descriptorsRead) *descriptorsRead = false;
    if (const std::optional<std::string> mapped = readCodexSessionMap(process.pid, process.cwd)) {
        if (descriptorsRead) *descriptorsRead = true; // the map is evidence enough
        const Candidate *picked = nullptr;
        const std::vector<Candidate> &scanned = candidates();
        const std::vector<Candidate> kept = keptCandidates();
        for (const std::vector<Candidate> *list : {&scanned, &kept}) {
            for (const Candidate &c : *list) {
                if (c.threadID != *mapped) continue;
                if (!picked || earlier(picked->modified, c.modified)) picked = &c;
            }
        }
        if (picked) return Located{picked->path, picked->threadID, picked->cwd};
        // The mapped thread is the process's own: look for its rollout before anything else.
        if (std::optional<Located> found = findRolloutByName(*mapped)) return found;
        // Its own hook names a thread not written yet (the first prompt after /new: the hook runs
        // before the rollout is written), while it still holds the rollout of the thread it left
        // (kept loaded a while): the terminal shows the new one.
        std::optional<Located> held = openRollout(process.pid, descriptorsRead);
        if (held && held->threadID != *mapped) held.reset();
        if (descriptorsRead) *descriptorsRead = true;
        return held;
    }
    // Codex holds its thread's rollout open. A Codex that holds none has no thread yet (from its start
    // to its first prompt, and again a while after /new): it is a session of its own. The folder's
    // newest rollout may be another live Codex's, whose pane would get this session's prompts.
    if (std::optional<Located> held = openRollout(process.pid, descriptorsRead)) return held;
    // It may let the rollout go while it keeps the thread (waiting to reconnect to its model): the one
    // thread whose writer lock it holds, when that thread is written, is its own. Codex lets no other
    // process write a thread it holds the lock of.
    const std::vector<std::string> locked = heldThreadLocks(process.pid);
    if (locked.size() == 1) return findRolloutByName(locked.front());
    return std::nullopt;
}

std::vector<std::string> CodexSessionSource::heldThreadLocks(int32_t pid) {
    std::vector<std::string> threads;
    forEachHeldDescriptor(pid, [&](std::string_view link, int, const char *) {
        if (const std::optional<std::string> thread = lockedThread(link))
            if (std::find(threads.begin(), threads.end(), *thread) == threads.end()) threads.push_back(*thread);
    });
    return threads;
}

std::optional<CodexSessionSource::Located> CodexSessionSource::openRollout(int32_t pid, bool *descriptorsRead) {
    // The links name the file as the kernel resolved it; the sessions root may lie behind a symlink.
    std::string root;
    if (char *resolved = ::realpath(m_sessionsRoot.c_str(), nullptr)) {
        root = std::string(resolved) + '/';
        std::free(resolved);
    }
    std::optional<Located> best;
    timespec bestModified{};
    bool unreadable = false;
    const bool listed = forEachHeldDescriptor(pid, [&](std::string_view link, int, const char *) {
        // A deleted file's link ends in " (deleted)": no ".jsonl". Sockets and pipes are no paths.
        if (!link.starts_with('/')) return;
        const std::string_view name = link.substr(link.rfind('/') + 1);
        if (!name.starts_with("rollout-") || !hasJsonlExtension(name)) return;
        // Below our sessions root under its own name; elsewhere (a Codex started with another HOME
        // or CODEX_HOME) under the name the kernel gives, which is the rollout that process writes.
        const std::string path = !root.empty() && link.starts_with(root)
                                     ? m_sessionsRoot + '/' + std::string(link.substr(root.size()))
                                     : std::string(link);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (best && best->path == path) return;
        const std::optional<Header> header = readRolloutHeader(path);
        if (!header) {
            unreadable = true;
            return;
        }
        if (header->subagent) return;
        if (!best || earlier(bestModified, st.st_mtim)) {
            best = Located{path, header->threadID, header->cwd};
            bestModified = st.st_mtim;
        }
    });
    if (!listed) return std::nullopt;
    if (descriptorsRead) *descriptorsRead = true;
    // It holds a rollout that says nothing yet: its thread is there, but not which one it is.
    if (!best && unreadable && descriptorsRead) *descriptorsRead = false;
    return best;
}

bool CodexSessionSource::switchedToUnwrittenThread(int32_t pid, const Located &located) {
    struct stat rollout {};
    if (pid <= 0 || ::stat(located.path.c_str(), &rollout) != 0) return false;
    std::vector<std::string> locked; // threads whose lock was taken after the rollout was last written
    std::vector<std::string> heldRollouts;
    forEachHeldDescriptor(pid, [&](std::string_view link, int fdFolder, const char *entry) {
        if (!link.starts_with('/')) return;
        const std::string_view name = link.substr(link.rfind('/') + 1);
        if (name.starts_with("rollout-")) {
            heldRollouts.emplace_back(name);
            return;
        }
        const std::optional<std::string> thread = lockedThread(link);
        if (!thread || *thread == located.threadID) return;
        struct stat lock {};
        if (::fstatat(fdFolder, entry, &lock, 0) != 0 || !earlier(rollout.st_mtim, lock.st_mtim)) return;
        locked.push_back(*thread);
    });
    for (const std::string &thread : locked) {
        const std::string suffix = "-" + thread + ".jsonl";
        const bool held = std::any_of(heldRollouts.begin(), heldRollouts.end(),
                                      [&](const std::string &name) { return name.ends_with(suffix); });
        // A thread written somewhere is one the process resumed, not a new one.
        if (!held && !findRolloutByName(thread)) return true;
    }
    return false;
}

void CodexSessionSource::pruneAccums(const std::string &keeping) {
    for (auto it = m_accums.begin(); it != m_accums.end();) {
        if (it->first != keeping && !fileExists(it->second->filePath))
            it = m_accums.erase(it);
        else
            ++it;
    }
}

CodexSessionSource::Accum *CodexSessionSource::accum(const std::string &threadID) {
    const auto it = m_accums.find(threadID);
    return it == m_accums.end() ? nullptr : it->second.get();
}

} // namespace wenlow
