#pragma once
// Another program that keeps rewriting one calendar file the way a sync client does: it reads the
// file, bumps a counter of its own in it and writes it back through a temporary file and a rename,
// about every `pause`. When it finds its counter gone back, a rewrite of its own was undone: it keeps
// the title our event carried in the copy it found, which names the change that undid it.
// The file holds an event whose summary is "seq N" (the counter) and our event, whose summary
// starts with "t".

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace wenlow::test {

class BusyWriter {
public:
    BusyWriter(const QString &path, std::chrono::microseconds pause)
        : m_path(QFile::encodeName(path)), m_pause(pause), m_thread([this] { run(); }) {}
    ~BusyWriter() { stop(); }
    BusyWriter(const BusyWriter &) = delete;
    BusyWriter &operator=(const BusyWriter &) = delete;

    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits until it has read the file `n` more times, so a change made before the call was seen.
    bool waitForReads(int n) {
        const long target = m_reads.load() + n;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (m_reads.load() < target)
            if (std::chrono::steady_clock::now() > deadline || m_stop) return false;
            else std::this_thread::yield();
        return true;
    }
    // The titles of our event in each copy that undid a rewrite of the writer's.
    std::vector<QByteArray> undoneBy() const {
        std::lock_guard lock(m_mutex);
        return m_undoneBy;
    }
    long writes() const { return m_writes.load(); }

    // The first copy of the file: the writer's counter at 0 and our event titled `title`.
    static QByteArray initial(const QByteArray &title) {
        QByteArray b = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Sync//EN\n"
                       "BEGIN:VEVENT\nUID:theirs\nDTSTAMP:20300101T000000Z\nDTSTART:20300101T080000Z\n"
                       "DTEND:20300101T090000Z\nSUMMARY:seq 0\nEND:VEVENT\n"
                       "BEGIN:VEVENT\nUID:ours\nDTSTAMP:20300101T000000Z\nDTSTART:20300101T100000Z\n"
                       "DTEND:20300101T110000Z\nSUMMARY:" +
                       title + "\nEND:VEVENT\nEND:VCALENDAR\n";
        return b.replace("\n", "\r\n");
    }

private:
    static QByteArray lineValue(const QByteArray &text, const QByteArray &prefix, qsizetype *at = nullptr) {
        const qsizetype i = text.indexOf("\nSUMMARY:" + prefix);
        if (i < 0) return {};
        const qsizetype start = i + 9 + prefix.size();
        const qsizetype end = text.indexOf('\r', start);
        if (at) *at = start;
        return text.mid(start, end < 0 ? -1 : end - start);
    }

    void run() {
        const QByteArray tmp = m_path + ".sync-tmp";
        long last = 0;
        for (bool first = true; !m_stop; first = false) {
            if (!first) std::this_thread::sleep_for(m_pause);
            QFile in(QString::fromLocal8Bit(m_path));
            if (!in.open(QIODevice::ReadOnly)) continue;
            QByteArray text = in.readAll();
            in.close();
            qsizetype at = -1;
            const QByteArray seq = lineValue(text, "seq ", &at);
            if (at < 0) continue;
            if (seq.toLong() < last) {
                std::lock_guard lock(m_mutex);
                m_undoneBy.push_back("t" + lineValue(text, "t"));
            }
            m_reads++;
            text.replace(at, seq.size(), QByteArray::number(++last));
            if (std::FILE *f = std::fopen(tmp.constData(), "wb")) {
                std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), f);
                std::fclose(f);
                if (std::rename(tmp.constData(), m_path.constData()) == 0) m_writes++;
            }
        }
    }

    const QByteArray m_path;
    const std::chrono::microseconds m_pause;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_reads{0}, m_writes{0};
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_undoneBy;
    std::thread m_thread; // last: starts once the rest is made
};

} // namespace wenlow::test
