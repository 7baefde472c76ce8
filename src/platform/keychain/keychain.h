#pragma once
// One secret text per account name in the user's keyring (Secret Service through QtKeychain).
// Synchronous: each call returns when the keyring has answered. The keyring may first ask the user
// (unlock it, or choose a password for a new one), so callers call from a worker thread. Failures
// are logged and answered with none / false; a secret is never written anywhere in plain text instead.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace wenlow {

// The account of the user's GitHub token.
inline constexpr const char *kGithubTokenAccount = "pill.github.pat";

// Where secrets are kept; replaced by an in-memory store in tests.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;
    // The raw bytes stored under `account`, or none when there is no such item or the keyring refused.
    virtual std::optional<std::string> readBytes(const std::string &account) = 0;
    // Stores `bytes` under `account`, replacing an earlier item only once the new one is stored.
    virtual bool writeBytes(const std::string &account, const std::string &bytes) = 0;
    // Removes the item; true when it is gone (a missing item counts as gone).
    virtual bool remove(const std::string &account) = 0;
};

// The Secret Service backend, with service name "wenlow".
class SecretServiceKeychain final : public KeychainBackend {
public:
    // Without a time limit each call waits for the keyring's answer: its prompt stays open for as long
    // as the user takes, and the Secret Service's own calls time out when it does not answer at all.
    explicit SecretServiceKeychain(std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);
    std::optional<std::string> readBytes(const std::string &account) override;
    bool writeBytes(const std::string &account, const std::string &bytes) override;
    bool remove(const std::string &account) override;

private:
    std::optional<std::chrono::milliseconds> m_timeLimit;
};

namespace Keychain {

inline constexpr const char *kService = "wenlow";

// The stored text, or none when there is none, the keyring refused, or the bytes are not UTF-8.
std::optional<std::string> read(const std::string &account);
// Stores `text` (an empty text is stored as an empty item). Returns false, and logs, when the keyring
// refused; the earlier value then stays in place.
bool write(const std::string &text, const std::string &account);
// Removes the item; a missing item is not an error.
bool remove(const std::string &account);

// Replaces the backend for this process (tests); nullptr restores the Secret Service.
void setBackend(std::shared_ptr<KeychainBackend> backend);

} // namespace Keychain
} // namespace wenlow
