#include "platform/keychain/keychain.h"

#include "platform/log.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace wenlow {
namespace {

// QtKeychain's jobs are asynchronous and share one queue that is not thread-safe, so every job
// runs on one thread of ours with its own event loop. Callers on any thread wait for the answer
// without running events of their own.
class KeychainThread {
public:
    static KeychainThread &instance() {
        // Never destroyed: a job the caller gave up on may still be running at exit.
        static KeychainThread *thread = new KeychainThread;
        return *thread;
    }

    struct Outcome {
        bool finished = false;
        QKeychain::Error error = QKeychain::NoError;
        QString errorText;
        QByteArray data;
    };

    // Makes the job on the keyring thread (`make` runs there), starts it and waits for it (up to
    // `limit` when there is one, and no longer once `cancel` turns true). A job given up on is
    // counted as unanswered until it finishes.
    template <class MakeJob>
    Outcome run(MakeJob make, std::optional<std::chrono::milliseconds> limit, const std::atomic<bool> *cancel = nullptr) {
        struct Shared {
            std::mutex mutex;
            std::condition_variable cv;
            Outcome outcome;
            bool abandoned = false;
        };
        auto shared = std::make_shared<Shared>();
        QMetaObject::invokeMethod(
            m_context,
            [shared, make] {
                QKeychain::Job *job = make();
                job->setAutoDelete(true);
                job->setInsecureFallback(false); // never a plain-text copy of a secret
                QObject::connect(job, &QKeychain::Job::finished, job, [shared](QKeychain::Job *j) {
                    std::lock_guard lock(shared->mutex);
                    if (shared->abandoned) --instance().m_unanswered;
                    shared->outcome.finished = true;
                    shared->outcome.error = j->error();
                    shared->outcome.errorText = j->errorString();
                    if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(j))
                        shared->outcome.data = read->binaryData();
                    shared->cv.notify_all();
                });
                job->start();
            },
            Qt::QueuedConnection);
        std::unique_lock lock(shared->mutex);
        if (!limit) {
            shared->cv.wait(lock, [&] { return shared->outcome.finished; });
            return shared->outcome;
        }
        // In short steps, so a cancel is seen soon without the canceller knowing about this wait.
        const auto deadline = std::chrono::steady_clock::now() + *limit;
        while (!shared->outcome.finished && !(cancel && cancel->load())) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            shared->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
        }
        if (!shared->outcome.finished) {
            shared->abandoned = true;
            ++m_unanswered;
        }
        return shared->outcome;
    }

    // Jobs whose caller gave up waiting and that the keyring has not answered yet.
    int unanswered() const { return m_unanswered.load(); }

private:
    KeychainThread() {
        m_thread.setObjectName(QStringLiteral("wenlow.keychain"));
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        m_thread.start();
    }

    QThread m_thread;
    QObject *m_context = nullptr;
    std::atomic<int> m_unanswered{0};
};

std::string describe(const KeychainThread::Outcome &o) {
    return std::to_string(static_cast<int>(o.error)) + " " + o.errorText.toStdString();
}

std::mutex gBackendMutex;
std::shared_ptr<KeychainBackend> gBackend;

// The job that reads one account's secret, made on the keyring's thread.
auto readJob(const std::string &account) {
    return [key = QString::fromStdString(account)] {
        auto *job = new QKeychain::ReadPasswordJob(QString::fromUtf8(Keychain::kService));
        job->setKey(key);
        return job;
    };
}

// libsecret answers a read whose unlock prompt could not be shown (no prompter) or was dismissed as
// if there were no item. The Secret Service's search tells the two apart without prompting: it lists
// matching items of locked collections apart.
bool heldInALockedCollection(const std::string &account, std::chrono::milliseconds limit) {
    static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(registered);
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // The attributes QtKeychain files an item under.
    const QMap<QString, QString> attributes{{QStringLiteral("user"), QString::fromStdString(account)},
                                            {QStringLiteral("server"), QString::fromUtf8(Keychain::kService)}};
    search << QVariant::fromValue(attributes);
    const auto wait = std::min(limit, std::chrono::milliseconds(1000));
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(search, QDBus::Block, static_cast<int>(wait.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
    return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
}

std::shared_ptr<KeychainBackend> backend() {
    std::lock_guard lock(gBackendMutex);
    if (!gBackend) gBackend = std::make_shared<SecretServiceKeychain>();
    return gBackend;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::optional<std::chrono::milliseconds> timeLimit) : m_timeLimit(timeLimit) {}

std::optional<std::string> SecretServiceKeychain::readBytes(const std::string &account) {
    const auto o = KeychainThread::instance().run(readJob(account), m_timeLimit);
    if (!o.finished) {
        logLine("Keychain: reading " + account + " timed out");
        return std::nullopt;
    }
    if (o.error == QKeychain::NoError) return std::string(o.data.constData(), static_cast<size_t>(o.data.size()));
    if (o.error != QKeychain::EntryNotFound) logLine("Keychain: reading " + account + " failed: " + describe(o));
    return std::nullopt;
}

KeychainRead SecretServiceKeychain::readBytesWithin(const std::string &account, std::chrono::milliseconds limit,
                                                   const std::atomic<bool> *cancel) {
    if (KeychainThread::instance().unanswered() > 0) {
        logLine("Keychain: not reading " + account + ": an earlier question is still unanswered (locked keyring?)");
        return {KeychainRead::Status::unavailable, std::nullopt};
    }
    const auto started = std::chrono::steady_clock::now();
    const auto o =
        KeychainThread::instance().run(readJob(account), m_timeLimit ? std::min(*m_timeLimit, limit) : limit, cancel);
    if (!o.finished) {
        logLine("Keychain: reading " + account + " got no answer in time (locked keyring?)");
        return {KeychainRead::Status::unavailable, std::nullopt};
    }
    if (o.error == QKeychain::NoError)
        return {KeychainRead::Status::found, std::string(o.data.constData(), static_cast<size_t>(o.data.size()))};
    if (o.error == QKeychain::EntryNotFound) {
        const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started);
        // Only within the caller's limit and never once it gave up: quitting waits for no search.
        if (left.count() > 0 && !(cancel && cancel->load()) && heldInALockedCollection(account, left)) {
            logLine("Keychain: " + account + " is in a locked keyring that was not unlocked");
            return {KeychainRead::Status::unavailable, std::nullopt};
        }
        return {KeychainRead::Status::missing, std::nullopt};
    }
    logLine("Keychain: reading " + account + " failed: " + describe(o));
    return {KeychainRead::Status::unavailable, std::nullopt};
}

bool SecretServiceKeychain::writeBytes(const std::string &account, const std::string &bytes) {
    const QString key = QString::fromStdString(account);
    const QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // The Secret Service replaces an item with the same attributes in one step, so a failed write
    // leaves the earlier secret in place rather than deleting it first. Always the binary form: the
    // keyring keeps the form among the item's attributes, so mixing text and binary writes would
    // leave two items under one account.
    const auto o = KeychainThread::instance().run(
        [key, data] {
            auto *job = new QKeychain::WritePasswordJob(QString::fromUtf8(Keychain::kService));
            job->setKey(key);
            job->setBinaryData(data);
            return job;
        },
        m_timeLimit);
    if (!o.finished) {
        logLine("Keychain: writing " + account + " timed out");
        return false;
    }
    if (o.error != QKeychain::NoError) logLine("Keychain: writing " + account + " failed: " + describe(o));
    return o.error == QKeychain::NoError;
}

bool SecretServiceKeychain::remove(const std::string &account) {
    const QString key = QString::fromStdString(account);
    const auto o = KeychainThread::instance().run(
        [key] {
            auto *job = new QKeychain::DeletePasswordJob(QString::fromUtf8(Keychain::kService));
            job->setKey(key);
            return job;
        },
        m_timeLimit);
    if (!o.finished) {
        logLine("Keychain: deleting " + account + " timed out");
        return false;
    }
    const bool ok = o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound;
    if (!ok) logLine("Keychain: deleting " + account + " failed: " + describe(o));
    return ok;
}

namespace Keychain {

std::optional<std::string> read(const std::string &account) {
    auto bytes = backend()->readBytes(account);
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

KeychainRead readWithin(const std::string &account, std::chrono::milliseconds limit, const std::atomic<bool> *cancel) {
    KeychainRead answer = backend()->readBytesWithin(account, limit, cancel);
    if (answer.bytes && !isValidUtf8(*answer.bytes)) return {};
    return answer;
}

bool write(const std::string &text, const std::string &account) { return backend()->writeBytes(account, text); }

bool remove(const std::string &account) { return backend()->remove(account); }

int unansweredCalls() { return KeychainThread::instance().unanswered(); }

void setBackend(std::shared_ptr<KeychainBackend> b) {
    std::lock_guard lock(gBackendMutex);
    gBackend = std::move(b);
}

} // namespace Keychain
} // namespace wenlow
