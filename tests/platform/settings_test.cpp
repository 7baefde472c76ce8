#include "platform/settings.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace wenlow;

TEST(Settings, MissingIsDistinctFromFalseZeroAndEmpty) {
    test::TempHome home;
    Settings &s = Settings::shared();
    EXPECT_EQ(&s, &home.settings());
    EXPECT_FALSE(s.boolValue("flag"));
    EXPECT_FALSE(s.intValue("count"));
    EXPECT_FALSE(s.stringValue("text"));
    EXPECT_FALSE(s.contains("flag"));

    ASSERT_TRUE(s.setValue("flag", false));
    ASSERT_TRUE(s.setValue("count", 0));
    ASSERT_TRUE(s.setValue("text", ""));
    EXPECT_EQ(s.boolValue("flag"), false);
    EXPECT_EQ(s.intValue("count"), 0);
    EXPECT_EQ(s.stringValue("text"), QString(""));

    // A fresh store reading the same file sees the same typed values.
    Settings again(s.filePath());
    EXPECT_EQ(again.boolValue("flag"), false);
    EXPECT_EQ(again.intValue("count"), 0);
    EXPECT_EQ(again.stringValue("text"), QString(""));

    ASSERT_TRUE(s.remove("flag"));
    EXPECT_FALSE(s.contains("flag"));
    again.reload();
    EXPECT_FALSE(again.boolValue("flag"));
}

TEST(Settings, ValuesKeepTheirJsonTypes) {
    test::TempHome home;
    Settings &s = home.settings();
    s.setValue("b", true);
    s.setValue("i", qint64(9007199254740993)); // beyond a double's exact range
    s.setValue("d", 5.25);
    s.setValue("s", "true");
    s.setValue("o", QJsonObject{{"x", 1.5}, {"y", -2}});
    s.setValue("a", QJsonArray{1, "two"});

    const QJsonObject file = QJsonDocument::fromJson(test::TempHome::read(s.filePath())).object();
    EXPECT_TRUE(file.value("b").isBool());
    EXPECT_TRUE(file.value("s").isString());
    EXPECT_TRUE(file.value("o").isObject());

    Settings r(s.filePath());
    EXPECT_EQ(r.boolValue("b"), true);
    EXPECT_EQ(r.intValue("i"), qint64(9007199254740993));
    EXPECT_EQ(r.doubleValue("d"), 5.25);
    EXPECT_EQ(r.intValue("d"), 5); // integer part, as the system's integer lookup gives
    EXPECT_EQ(r.doubleValue("i"), 9007199254740992.0);
    EXPECT_EQ(r.value("o")->toObject().value("x").toDouble(), 1.5);
    EXPECT_EQ(r.value("a")->toArray().size(), 2);
    // A value of another type is not coerced into a text or number.
    EXPECT_FALSE(r.stringValue("b"));
    EXPECT_FALSE(r.boolValue("s"));
    EXPECT_FALSE(r.intValue("s"));
    EXPECT_FALSE(r.doubleValue("o"));
}

TEST(Settings, FileIsPrivateAndChangesAreSignalled) {
    test::TempHome home;
    Settings &s = home.settings();
    QSignalSpy spy(&s, &Settings::changed);
    s.setValue("surfaceMode", "pill");
    s.setValue("surfaceMode", "pill"); // unchanged: no second signal
    s.setValue("surfaceMode", "notch");
    s.remove("surfaceMode");
    s.remove("surfaceMode");
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(0).at(0).toString(), "surfaceMode");

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(s.filePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s.filePath(), home.path() + "/.config/wenlow/settings.json");
}

TEST(Settings, UnreadableFileIsNeverOverwritten) {
    test::TempHome home;
    const QByteArray broken = "{\"pillOffset\": [1, 2"; // cut short by another program
    const QString path = home.write(".config/wenlow/other.json", broken);
    Settings s(path);
    EXPECT_FALSE(s.contains("pillOffset"));
    EXPECT_FALSE(s.setValue("k", 1)); // kept in memory, reported as not saved
    EXPECT_EQ(s.intValue("k"), 1);
    EXPECT_EQ(test::TempHome::read(path), broken);

    const QString arrayPath = home.write(".config/wenlow/array.json", "[1,2]");
    Settings a(arrayPath);
    EXPECT_FALSE(a.setValue("k", 1));
    EXPECT_EQ(test::TempHome::read(arrayPath), "[1,2]");
}

// A FIFO (or anything else that is not a file) under the settings name neither stalls the store nor is
// replaced: it holds nothing to read and is left as it is.
TEST(Settings, AFifoUnderTheNameIsNeitherWaitedOnNorReplaced) {
    test::TempHome home;
    QDir().mkpath(home.file(".config/wenlow"));
    const QString path = home.file(".config/wenlow/settings.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    Settings s(path);
    EXPECT_FALSE(s.contains("pillOffset"));
    EXPECT_FALSE(s.setValue("k", 1));
    EXPECT_EQ(s.intValue("k"), 1);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Settings, SymlinkedFileStaysALink) {
    test::TempHome home;
    const QString real = home.write("dotfiles/wenlow.json", "{\"surfaceMode\": \"notch\"}");
    const QString link = home.file(".config/wenlow/settings.json");
    QDir().mkpath(home.file(".config/wenlow"));
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(link).constData()), 0);

    Settings s(link);
    EXPECT_EQ(s.stringValue("surfaceMode"), QString("notch"));
    ASSERT_TRUE(s.setValue("pillDisplayID", 2));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(Settings(real).intValue("pillDisplayID"), 2);
    EXPECT_EQ(QDir(home.file("dotfiles")).entryList(QDir::Files | QDir::Hidden), QStringList({"wenlow.json"}));
}

TEST(Settings, StoreMadeOnAWorkerThreadBelongsToTheMainThread) {
    test::TempHome home;
    std::unique_ptr<Settings> made;
    std::thread worker([&] { made = std::make_unique<Settings>(home.file("worker.json")); });
    worker.join();
    EXPECT_EQ(made->thread(), QCoreApplication::instance()->thread());

    // Writes from several threads at once all land in the file.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) made->setValue(QString("k%1_%2").arg(t).arg(i), i);
        });
    for (auto &w : writers) w.join();
    EXPECT_EQ(QJsonDocument::fromJson(test::TempHome::read(made->filePath())).object().size(), 80);
}

TEST(Settings, TwoProcessesKeepEachOthersKeys) {
    // Two stores on one file stand for the application and a demo run beside it.
    test::TempHome home;
    const QString path = home.file(".config/wenlow/settings.json");
    Settings app(path);
    Settings demo(path);
    ASSERT_TRUE(app.setValue("approvalsInstalledClaude", true));
    QSignalSpy spy(&demo, &Settings::changed);
    ASSERT_TRUE(demo.setValue("surfaceMode", "notch"));
    EXPECT_EQ(demo.boolValue("approvalsInstalledClaude"), true); // picked up, and signalled
    EXPECT_EQ(spy.count(), 2);
    ASSERT_TRUE(app.remove("pillOffset")); // absent everywhere: nothing to do
    ASSERT_TRUE(app.setValue("pillDisplayID", 3));

    Settings fresh(path);
    EXPECT_EQ(fresh.boolValue("approvalsInstalledClaude"), true);
    EXPECT_EQ(fresh.stringValue("surfaceMode"), QString("notch"));
    EXPECT_EQ(fresh.intValue("pillDisplayID"), 3);

    // A file that another program broke after we read it is not replaced either.
    home.write(".config/wenlow/settings.json", "{\"surfaceMode\": ");
    EXPECT_FALSE(app.setValue("pillDisplayID", 4));
    EXPECT_EQ(test::TempHome::read(path), "{\"surfaceMode\": ");
    // Once it is gone, the next change writes what the store holds.
    QFile::remove(path);
    EXPECT_TRUE(app.setValue("pillDisplayID", 5));
    EXPECT_EQ(Settings(path).intValue("pillDisplayID"), 5);
    EXPECT_EQ(QDir(home.file(".config/wenlow")).entryList(QDir::Files | QDir::Hidden), QStringList({"settings.json"}));
}
