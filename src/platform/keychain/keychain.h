#pragma once
// One secret text per account name in the user's keyring (Secret Service through QtKeychain).
// Synchronous: each call returns when the keyring has answered. The keyring may first ask the user
// (unlock it, or choose a password for a new one), so callers call from a worker thread. Failures
// are logged and answered with none / false; a secret is never written anywhere in plain text instead.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace wenlow {

// The account of the user's GitHub token.
inline constexpr const char *kGithubTokenAccount = "pill.github.pat";

// The answer of a read that waits a bounded time.
struct KeychainRead {
    enum class Status {
        found,
        missing,      // no such item
        unavailable,  // locked (its unlock prompt not answered in time), refused, or no keyring at all
    };
    Status status = Status::missing;
    std::optional<std::string> bytes;  // found only
};

// Where secrets are kept; replaced by an in-memory store in tests.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;
    // The raw bytes stored under `account`, or none when there is no such item or the keyring refused.
    virtual std::optional<std::string> readBytes(const std::string &account) = 0;
    // The same, waiting at most `limit`, and no longer once `cancel` (when given) turns true.
    virtual KeychainRead readBytesWithin(const std::string &account, std::chrono::milliseconds limit,
                                         const std::atomic<bool> *cancel) {
        (void)limit;
        (void)cancel;
        auto bytes = readBytes(account);
        return bytes ? KeychainRead{KeychainRead::Status::found, std::move(bytes)} : KeychainRead{};
    }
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
    // While a read that gave up waiting is still unanswered (its prompt still open), answers
    // unavailable at once: the keyring answers one question at a time, and the next would only queue
    // behind it.
    KeychainRead readBytesWithin(const std::string &account, std::chrono::milliseconds limit,
                                 const std::atomic<bool> *cancel) override;
    bool writeBytes(const std::string &account, const std::string &bytes) override;
    bool remove(const std::string &account) override;

private:
    std::optional<std::chrono::milliseconds> m_timeLimit;
};

namespace Keychain {

inline constexpr const char *kService = "wenlow";

// The stored text, or none when there is none, the keyring refused, or the bytes are not UTF-8.
std::optional<std::string> read(const std::string &account);
// The stored text, waiting at most `limit` (and no longer once `cancel` turns true) for a keyring
// that may first ask the user to unlock it; undecodable bytes read as missing, an item left locked
// (prompt dismissed or impossible) as unavailable.
KeychainRead readWithin(const std::string &account, std::chrono::milliseconds limit,
                        const std::atomic<bool> *cancel = nullptr);
// Stores `text` (an empty text is stored as an empty item). Returns false, and logs, when the keyring
// refused; the earlier value then stays in place.
bool write(const std::string &text, const std::string &account);
// Removes the item; a missing item is not an error.
bool remove(const std::string &account);

// Calls to the Secret Service whose caller gave up waiting and that it has not answered yet (an
// unlock prompt still open).
int unansweredCalls();

// Replaces the backend for this process (tests); nullptr restores the Secret Service.
void setBackend(std::shared_ptr<KeychainBackend> backend);

} // namespace Keychain
} // namespace wenlow
