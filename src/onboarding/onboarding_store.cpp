#include "onboarding/onboarding_store.h"

#include "platform/settings.h"

namespace wenlow {

OnboardingStore::OnboardingStore(QObject *parent) : QObject(parent) {}

void OnboardingStore::setOpenPreferences(bool value) {
    if (m_openPreferences == value) return;
    m_openPreferences = value;
    Q_EMIT openPreferencesChanged();
}

void OnboardingStore::markCompleted() {
    Settings::shared().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
}

} // namespace wenlow
