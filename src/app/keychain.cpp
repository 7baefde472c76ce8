#include "app/keychain.h"

#include "platform/log.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <mutex>

namespace wenlow {
namespace {

// Runs a keyring job to its end on the calling thread. False when it did not finish in time; the
// job then finishes (and deletes itself) on its own later.
bool runJob(QKeychain::Job *job, std::chrono::milliseconds limit) {
    job->setAutoDelete(false);
    job->setInsecureFallback(false); // never a plain-text copy of a secret
    bool done = false;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    job->start();
    timer.start(limit);
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!done) {
        QObject::disconnect(job, nullptr, &loop, nullptr);
        job->setAutoDelete(true);
        return false;
    }
    return true;
}

std::string describe(const QKeychain::Job &job) {
    return std::to_string(static_cast<int>(job.error())) + " " + job.errorString().toStdString();
}

std::mutex gBackendMutex;
std::shared_ptr<KeychainBackend> gBackend;

std::shared_ptr<KeychainBackend> backend() {
    std::lock_guard lock(gBackendMutex);
    if (!gBackend) gBackend = std::make_shared<SecretServiceKeychain>();
    return gBackend;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeLimit) : m_timeLimit(timeLimit) {}

std::optional<std::string> SecretServiceKeychain::readBytes(const std::string &account) {
    auto *job = new QKeychain::ReadPasswordJob(QString::fromUtf8(Keychain::kService));
    job->setKey(QString::fromStdString(account));
    if (!runJob(job, m_timeLimit)) {
        logLine("Keychain: reading " + account + " timed out");
        return std::nullopt;
    }
    std::optional<std::string> result;
    if (job->error() == QKeychain::NoError) {
        const QByteArray data = job->binaryData();
        result = std::string(data.constData(), static_cast<size_t>(data.size()));
    } else if (job->error() != QKeychain::EntryNotFound) {
        logLine("Keychain: reading " + account + " failed: " + describe(*job));
    }
    delete job;
    return result;
}

bool SecretServiceKeychain::writeBytes(const std::string &account, const std::string &bytes) {
    // The Secret Service replaces an item with the same attributes in one step, so a failed
    // write leaves the earlier secret in place rather than deleting it first.
    auto *job = new QKeychain::WritePasswordJob(QString::fromUtf8(Keychain::kService));
    job->setKey(QString::fromStdString(account));
    // Always the binary form: the keyring keeps the form among the item's attributes, so mixing
    // text and binary writes would leave two items under one account.
    job->setBinaryData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!runJob(job, m_timeLimit)) {
        logLine("Keychain: writing " + account + " timed out");
        return false;
    }
    const bool ok = job->error() == QKeychain::NoError;
    if (!ok) logLine("Keychain: writing " + account + " failed: " + describe(*job));
    delete job;
    return ok;
}

bool SecretServiceKeychain::remove(const std::string &account) {
    auto *job = new QKeychain::DeletePasswordJob(QString::fromUtf8(Keychain::kService));
    job->setKey(QString::fromStdString(account));
    if (!runJob(job, m_timeLimit)) {
        logLine("Keychain: deleting " + account + " timed out");
        return false;
    }
    const bool ok = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    if (!ok) logLine("Keychain: deleting " + account + " failed: " + describe(*job));
    delete job;
    return ok;
}

namespace Keychain {

std::optional<std::string> read(const std::string &account) {
    auto bytes = backend()->readBytes(account);
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

bool write(const std::string &text, const std::string &account) { return backend()->writeBytes(account, text); }

bool remove(const std::string &account) { return backend()->remove(account); }

void setBackend(std::shared_ptr<KeychainBackend> b) {
    std::lock_guard lock(gBackendMutex);
    gBackend = std::move(b);
}

} // namespace Keychain
} // namespace wenlow
