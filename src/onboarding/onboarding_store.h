#pragma once
// The first-run wizard's state. For now the wizard has one step: the user finishes it, optionally
// asking to open the preferences afterwards.

#include <QObject>

namespace wenlow {

inline constexpr const char *kOnboardingCompletedKey = "wenlow.onboardingCompleted";

class OnboardingStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool openPreferences READ openPreferences WRITE setOpenPreferences NOTIFY openPreferencesChanged)
public:
    explicit OnboardingStore(QObject *parent = nullptr);

    bool openPreferences() const { return m_openPreferences; }
    void setOpenPreferences(bool value);

    // Records that the wizard was completed.
    static void markCompleted();

Q_SIGNALS:
    void openPreferencesChanged();

private:
    bool m_openPreferences = false;
};

} // namespace wenlow
