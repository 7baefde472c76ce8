#include "monitoring/jsonl_reader.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

class JSONLReaderTest : public ::testing::Test {
protected:
    std::string path() const { return dir.path().toStdString() + "/t.jsonl"; }
    void write(const std::string &data, std::ios::openmode mode = std::ios::trunc) const {
        std::ofstream(path(), std::ios::binary | mode) << data;
    }
    void append(const std::string &data) const { write(data, std::ios::app); }

    // The "n" member of each object handed over.
    static std::vector<int64_t> read(JSONLReader &reader) {
        std::vector<int64_t> out;
        reader.readNewLines([&](simdjson::dom::object o) {
            int64_t n = -1;
            if (o["n"].get_int64().get(n) != simdjson::SUCCESS)
                n = -1;
            out.push_back(n);
        });
        return out;
    }

    QTemporaryDir dir;
};

TEST_F(JSONLReaderTest, HoldsAPartialLastLineUntilItsLineFeedArrives) {
    write("{\"n\":1}\n{\"n\":");
    JSONLReader reader(path());
    EXPECT_EQ(read(reader), std::vector<int64_t>{1});
    EXPECT_EQ(reader.pending(), "{\"n\":");
    EXPECT_EQ(reader.offset(), 13u);

    // Unchanged file: nothing, and the pending bytes stay.
    EXPECT_TRUE(read(reader).empty());
    EXPECT_EQ(reader.pending(), "{\"n\":");

    append("2}");
    EXPECT_TRUE(read(reader).empty());
    append("\r\n{\"n\":3}\n");
    EXPECT_EQ(read(reader), (std::vector<int64_t>{2, 3})); // a carriage return is trailing white space
    EXPECT_TRUE(reader.pending().empty());
    EXPECT_FALSE(reader.didRewind());
}

TEST_F(JSONLReaderTest, SkipsMalformedArraysScalarsAndBlankLines) {
    write("{\"n\":1}\n{\"n\":oops}\n[1,2]\n\n   \n42\n\"text\"\n{\"n\":2}\n\xff\xfe{\"n\":3}\n{\"n\":4}\n");
    JSONLReader reader(path());
    EXPECT_EQ(read(reader), (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(JSONLReaderTest, StartsOverWhenTheFileShrinks) {
    write("{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
    JSONLReader reader(path());
    EXPECT_EQ(read(reader).size(), 3u);

    write("{\"n\":7}\n{\"n\":");
    EXPECT_EQ(read(reader), std::vector<int64_t>{7});
    EXPECT_TRUE(reader.didRewind());
    EXPECT_EQ(reader.pending(), "{\"n\":");

    // The next call is an ordinary one again.
    append("8}\n");
    EXPECT_EQ(read(reader), std::vector<int64_t>{8});
    EXPECT_FALSE(reader.didRewind());

    // A replacement of equal or greater size is not noticed: reading goes on from the old offset.
    write("{\"n\":9}\n{\"n\":9}\n{\"n\":5}\n");
    EXPECT_EQ(read(reader), std::vector<int64_t>{5});
    EXPECT_FALSE(reader.didRewind());
}

TEST_F(JSONLReaderTest, AMissingFileYieldsNothingUntilItAppears) {
    JSONLReader reader(path());
    EXPECT_TRUE(read(reader).empty());
    EXPECT_EQ(reader.offset(), 0u);
    EXPECT_FALSE(reader.didRewind());
    write("{\"n\":1}\n");
    EXPECT_EQ(read(reader), std::vector<int64_t>{1});
}

TEST_F(JSONLReaderTest, ReadsLinesLongerThanOneChunkAndManyChunks) {
    // One line spanning several read chunks, then enough short lines to cross chunk borders.
    const std::string big(3 * JSONLReader::kChunkSize + 17, 'x');
    std::string data = "{\"n\":0,\"s\":\"" + big + "\"}\n";
    for (int i = 1; i <= 40000; ++i)
        data += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}\n";
    write(data);
    JSONLReader reader(path());
    const std::vector<int64_t> got = read(reader);
    ASSERT_EQ(got.size(), 40001u);
    for (int i = 0; i <= 40000; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(reader.offset(), data.size());
}

TEST_F(JSONLReaderTest, SomethingOtherThanAFileUnderTheNameYieldsNothing) {
    // Without a writer a pipe would block the open; a device would hand out bytes without end.
    const std::string fifo = dir.path().toStdString() + "/pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = dir.path().toStdString() + "/zero.jsonl";
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    const std::string folder = dir.path().toStdString() + "/folder.jsonl";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string &p : {fifo, device, folder}) {
        SCOPED_TRACE(p);
        JSONLReader reader(p);
        EXPECT_TRUE(read(reader).empty());
        EXPECT_EQ(reader.offset(), 0u);
        EXPECT_TRUE(reader.pending().empty());
    }
    // Once a transcript takes the pipe's place, it is read from its start.
    JSONLReader reader(fifo);
    EXPECT_TRUE(read(reader).empty());
    ::unlink(fifo.c_str());
    std::ofstream(fifo, std::ios::binary) << "{\"n\":1}\n";
    EXPECT_EQ(read(reader), std::vector<int64_t>{1});
}

TEST_F(JSONLReaderTest, ALineOverTheCapIsSkippedToItsLineFeedWithoutBeingKept) {
    JSONLReader reader(path());
    reader.setMaxLineBytes(4096);
    write("{\"n\":1}\n{\"n\":2,\"s\":\"" + std::string(3000, 'a'));
    EXPECT_EQ(read(reader), std::vector<int64_t>{1});
    EXPECT_FALSE(reader.skippingLongLine()); // still under the cap: held
    append(std::string(JSONLReader::kChunkSize, 'a'));
    EXPECT_TRUE(read(reader).empty());
    EXPECT_TRUE(reader.skippingLongLine());
    EXPECT_TRUE(reader.pending().empty());
    append(std::string(5000, 'a') + "\"}\n{\"n\":3}\n{\"n\":");
    EXPECT_EQ(read(reader), std::vector<int64_t>{3}); // the long line's tail is not mistaken for a line
    EXPECT_FALSE(reader.skippingLongLine());
    append("4}\n");
    EXPECT_EQ(read(reader), std::vector<int64_t>{4});
    // A line just under the cap is still read whole.
    append("{\"n\":5,\"s\":\"" + std::string(4000, 'b') + "\"}\n");
    EXPECT_EQ(read(reader), std::vector<int64_t>{5});
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A live transcript of 300 MB without a line break: the reader keeps at most its cap, gives that
// back once it knows the line is too long, and an unchanged file costs nothing on the next call.
TEST_F(JSONLReaderTest, AHugeLineWithoutABreakKeepsMemoryBounded) {
#ifdef WENLOW_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine: resident size says nothing here";
#endif
    {
        std::ofstream out(path(), std::ios::binary);
        const std::string block(1 << 20, 'z');
        out << "{\"n\":1}\n";
        for (int i = 0; i < 300; ++i) out << block;
    }
    const long before = residentKiB();
    JSONLReader reader(path());
    EXPECT_EQ(read(reader), std::vector<int64_t>{1});
    const long after = residentKiB();
    EXPECT_TRUE(reader.skippingLongLine());
    EXPECT_LT(after - before, 16 * 1024) << "KiB kept after the pass (" << before << " -> " << after << ")";
    EXPECT_TRUE(read(reader).empty());
    append("\n{\"n\":2}\n");
    EXPECT_EQ(read(reader), std::vector<int64_t>{2});
    ::unlink(path().c_str());
}

} // namespace
} // namespace wenlow
