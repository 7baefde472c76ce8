#include "monitoring/jsonl_reader.h"

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

// Lines above this size get a parser of their own, so one huge line (an image, a pasted file)
// does not leave the shared parser holding that much memory for the rest of the run.
constexpr std::size_t kSharedParserLimit = 4u << 20;

// Readers run on the monitor's one worker thread; each thread gets its own parser for ordinary lines.
simdjson::dom::parser &sharedParser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

// Parses one line that is followed in memory by at least SIMDJSON_PADDING readable bytes.
bool handLine(const char *data, std::size_t size, const JSONLReader::LineHandler &onObject) {
    simdjson::dom::element root;
    simdjson::dom::parser big;
    simdjson::dom::parser &parser = size > kSharedParserLimit ? big : sharedParser();
    if (parser.parse(reinterpret_cast<const uint8_t *>(data), size, false).get(root) != simdjson::SUCCESS)
        return false;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return false; // arrays and bare scalars are not records
    onObject(object);
    return true;
}

// Frees a buffer and, when it was large, hands the freed memory back to the system: the allocator
// would otherwise keep the pages of one huge line for the rest of the run.
void releaseBuffer(std::string &buffer) {
    const bool large = buffer.capacity() > (std::size_t(8) << 20);
    std::string().swap(buffer);
    if (large)
        ::malloc_trim(0);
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
        m_skipping = false;
        m_didRewind = true;
    }
    if (size == m_offset) {
        ::close(fd); // nothing new: the held bytes are neither copied nor searched again
        return 0;
    }
    ::lseek(fd, static_cast<off_t>(m_offset), SEEK_SET);

    std::size_t handed = 0;
    try {
        for (;;) {
            // Room for one chunk after the held bytes, plus the padding simdjson reads past a line's end.
            const std::size_t held = m_pending.size();
            // A line past one chunk gets room up to the cap at once: the pages are taken only as the
            // line fills them, and no doubling step keeps two copies of a long line around.
            const std::size_t room = m_maxLineBytes + kChunkSize + simdjson::SIMDJSON_PADDING;
            if (held > kChunkSize && m_pending.capacity() < room)
                m_pending.reserve(room);
            m_pending.resize(held + kChunkSize + simdjson::SIMDJSON_PADDING);
            char *base = m_pending.data();
            const ssize_t n = ::read(fd, base + held, kChunkSize);
            if (n < 0 && errno == EINTR) {
                m_pending.resize(held);
                continue;
            }
            if (n <= 0) {
                m_pending.resize(held);
                break;
            }
            m_offset += static_cast<std::uint64_t>(n);
            const std::size_t filled = held + static_cast<std::size_t>(n);

            std::size_t lineStart = 0;
            std::size_t pos = held; // the held bytes hold no line feed
            if (m_skipping) {
                // The rest of an over-long line: dropped up to its line feed (nothing is held meanwhile).
                const void *hit = std::memchr(base + pos, '\n', filled - pos);
                if (!hit) {
                    m_pending.clear();
                    continue;
                }
                m_skipping = false;
                lineStart = pos = static_cast<std::size_t>(static_cast<const char *>(hit) - base) + 1;
            }
            while (pos < filled) {
                const void *hit = std::memchr(base + pos, '\n', filled - pos);
                if (!hit)
                    break;
                const std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char *>(hit) - base);
                if (lineEnd > lineStart && handLine(base + lineStart, lineEnd - lineStart, onObject))
                    ++handed;
                lineStart = pos = lineEnd + 1;
            }
            const std::size_t rest = filled - lineStart;
            if (rest > m_maxLineBytes) {
                m_skipping = true;
                releaseBuffer(m_pending);
                continue;
            }
            if (lineStart > 0 && rest > 0)
                std::memmove(base, base + lineStart, rest);
            m_pending.resize(rest);
        }
    } catch (const std::bad_alloc &) {
        // No memory for this line: it is dropped like an over-long one rather than ending the app.
        releaseBuffer(m_pending);
        m_skipping = true;
    }
    ::close(fd);

    // An idle reader keeps no buffer, and one that held a long line gives its memory back; a long
    // line still unfinished keeps its room (only the pages it filled are resident), so it is not
    // copied again on every call.
    if (m_pending.empty())
        releaseBuffer(m_pending);
    else if (m_pending.size() <= kChunkSize && m_pending.capacity() > 4 * kChunkSize)
        m_pending.shrink_to_fit();
    return handed;
}

} // namespace wenlow
