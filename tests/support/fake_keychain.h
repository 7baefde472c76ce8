#pragma once
// An in-memory keyring for tests that must not touch the user's Secret Service.

#include "platform/keychain/keychain.h"

#include <map>
#include <memory>
#include <string>

namespace wenlow::test {

class FakeKeychain final : public KeychainBackend {
public:
    std::optional<std::string> readBytes(const std::string &account) override {
        auto it = items.find(account);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    bool writeBytes(const std::string &account, const std::string &bytes) override {
        if (failWrites) return false;
        items[account] = bytes;
        return true;
    }
    bool remove(const std::string &account) override {
        items.erase(account);
        return true;
    }

    std::map<std::string, std::string> items;
    bool failWrites = false;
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
