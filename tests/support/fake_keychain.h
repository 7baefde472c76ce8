#pragma once
// An in-memory keyring for tests that must not touch the user's Secret Service.

#include "platform/keychain/keychain.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wenlow::test {

class FakeKeychain final : public KeychainBackend {
public:
    std::optional<std::string> readBytes(const std::string &account) override {
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return !(m_held && holdReads); });
        }
        auto it = items.find(account);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    bool writeBytes(const std::string &account, const std::string &bytes) override {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_cv.wait(lock, [&] { return !m_held; });
        --m_waiting;
        if (failWrites) return false;
        items[account] = bytes;
        ++writes;
        return true;
    }
    // While held, a write waits for release(), as one does while the keyring's own prompt is open
    // (set failWrites first to answer as a cancelled prompt does).
    void hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_cv.notify_all();
    }
    int waitingWrites() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    bool remove(const std::string &account) override {
        items.erase(account);
        return true;
    }

    std::map<std::string, std::string> items;
    bool failWrites = false;
    bool holdReads = false; // hold() holds reads too (a keyring that does not answer at all)
    int writes = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    int m_waiting = 0;
};

// Installs a fresh FakeKeychain for the life of the object.
class ScopedFakeKeychain {
public:
    ScopedFakeKeychain() : m_fake(std::make_shared<FakeKeychain>()) { Keychain::setBackend(m_fake); }
    ~ScopedFakeKeychain() { Keychain::setBackend(nullptr); }
    FakeKeychain &operator*() { return *m_fake; }
    FakeKeychain *operator->() { return m_fake.get(); }

private:
    std::shared_ptr<FakeKeychain> m_fake;
};

} // namespace wenlow::test
