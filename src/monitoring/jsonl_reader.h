#pragma once
// Incremental reader of an append-only JSON-lines file (Claude Code transcripts, Codex rollouts).
// Each call reads only the bytes appended since the previous one, in bounded chunks, and hands every
// complete line that holds a JSON object to the caller, parsed. An unfinished last line waits for
// the next call; a file that became shorter than what was read is read again from its start.
//
// A user's file must never exhaust memory: a line longer than maxLineBytes() is dropped up to its
// next line feed without being kept, and bytes already searched for a line feed are not searched
// (nor copied) again on the next call.

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <string>

namespace wenlow {

class JSONLReader {
public:
    // Called once per complete line holding a JSON object, in file order. The object lives only
    // for the duration of the call.
    using LineHandler = std::function<void(simdjson::dom::object)>;

    // A reader of `path` at offset 0; the file need not exist yet.
    explicit JSONLReader(std::string path);

    JSONLReader(const JSONLReader &) = delete;
    JSONLReader &operator=(const JSONLReader &) = delete;

    // Reads what was appended since the last call and calls `onObject` for each new object line.
    // Never fails: a file that cannot be opened yields nothing and changes nothing. Returns the
    // number of objects handed over.
    std::size_t readNewLines(const LineHandler &onObject);

    // True when the last call found the file shorter than `offset()` and started over from its start.
    bool didRewind() const { return m_didRewind; }

    const std::string &path() const { return m_path; }
    // Bytes consumed so far: complete lines handed over plus the bytes waiting in `pending()`.
    std::uint64_t offset() const { return m_offset; }
    // Bytes after the last line feed, waiting for the rest of their line.
    const std::string &pending() const { return m_pending; }

    // True while the bytes of an over-long line are being skipped up to its line feed.
    bool skippingLongLine() const { return m_skipping; }

    // How much is read from the file at a time; lines longer than this are still read whole.
    static constexpr std::size_t kChunkSize = 1 << 18;
    // Lines longer than this are skipped (Claude Code's largest lines, pasted images, stay far below).
    static constexpr std::size_t kMaxLineBytes = std::size_t(64) << 20;

    std::size_t maxLineBytes() const { return m_maxLineBytes; }
    // Tests use a small cap to show the skipping without writing hundreds of megabytes.
    void setMaxLineBytes(std::size_t bytes) { m_maxLineBytes = bytes; }

private:
    std::string m_path;
    std::uint64_t m_offset = 0;
    // Doubles as the read buffer during a call; between calls it holds only the unfinished line.
    std::string m_pending;
    bool m_didRewind = false;
    bool m_skipping = false;
    std::size_t m_maxLineBytes = kMaxLineBytes;
};

} // namespace wenlow
