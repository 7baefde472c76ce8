#include "monitoring/jsonl_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

// Lines above this size get a parser of their own, so one huge line (an image, a pasted file)
// does not leave the shared parser holding that much memory for the rest of the run.
constexpr std::size_t kSharedParserLimit = 4u << 20;

// Readers run on the monitor's one worker thread; each thread gets its own parser and read buffer,
// so twenty idle readers do not each keep a megabyte around.
struct ThreadScratch {
    simdjson::dom::parser parser;
    std::vector<char> buffer;
    // Room for `size` bytes plus the padding simdjson reads past a line's end.
    char *reserve(std::size_t size) {
        const std::size_t needed = size + simdjson::SIMDJSON_PADDING;
        if (buffer.size() < needed)
            buffer.resize(std::max(needed, buffer.size() + buffer.size() / 2));
        return buffer.data();
    }
};

ThreadScratch &scratch() {
    thread_local ThreadScratch s;
    return s;
}

// Parses one line that is followed in memory by at least SIMDJSON_PADDING readable bytes.
bool handLine(const char *data, std::size_t size, const JSONLReader::LineHandler &onObject) {
    simdjson::dom::element root;
    simdjson::dom::parser big;
    simdjson::dom::parser &parser = size > kSharedParserLimit ? big : scratch().parser;
    if (parser.parse(reinterpret_cast<const uint8_t *>(data), size, false).get(root) != simdjson::SUCCESS)
        return false;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return false; // arrays and bare scalars are not records
    onObject(object);
    return true;
}

} // namespace

JSONLReader::JSONLReader(std::string path) : m_path(std::move(path)) {}

std::size_t JSONLReader::readNewLines(const LineHandler &onObject) {
    m_didRewind = false;
    // Non-blocking, and regular files only: a pipe or a device under a transcript's name would
    // otherwise stop the monitor at the open or feed it bytes without end.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }

    const off_t end = ::lseek(fd, 0, SEEK_END);
    const std::uint64_t size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    if (size < m_offset) {
        // Truncated, or replaced by a shorter file: everything accumulated so far is void.
        m_offset = 0;
        m_pending.clear();
        m_didRewind = true;
    }
    ::lseek(fd, static_cast<off_t>(m_offset), SEEK_SET);

    ThreadScratch &s = scratch();
    std::size_t held = 0; // bytes at the start of the scratch buffer not yet ending a line
    bool readAny = false;
    std::size_t handed = 0;
    for (;;) {
        char *base = s.reserve(std::max(m_pending.size(), held) + kChunkSize);
        if (!readAny) {
            std::memcpy(base, m_pending.data(), m_pending.size());
            held = m_pending.size();
        }
        const ssize_t n = ::read(fd, base + held, kChunkSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        readAny = true;
        m_offset += static_cast<std::uint64_t>(n);
        const std::size_t filled = held + static_cast<std::size_t>(n);

        std::size_t lineStart = 0;
        std::size_t pos = held; // the held bytes hold no line feed
        while (pos < filled) {
            const void *hit = std::memchr(base + pos, '\n', filled - pos);
            if (!hit)
                break;
            const std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char *>(hit) - base);
            if (lineEnd > lineStart && handLine(base + lineStart, lineEnd - lineStart, onObject))
                ++handed;
            lineStart = pos = lineEnd + 1;
        }
        held = filled - lineStart;
        if (lineStart > 0)
            std::memmove(base, base + lineStart, held);
    }
    ::close(fd);
    if (readAny)
        m_pending.assign(s.buffer.data(), held);

    // Keep the shared buffer from holding on to the memory of one very long line.
    if (s.buffer.size() > 4 * kChunkSize) {
        s.buffer.clear();
        s.buffer.shrink_to_fit();
    }
    return handed;
}

} // namespace wenlow
