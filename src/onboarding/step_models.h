#pragma once
// The steps' pure logic, testable without a display: the level bars, the dictation-language rows,
// the agents' rows, the usage meters and the summary of the last step. Exposed to QML through the
// `WizardLogic` singleton.

#include "onboarding/onboarding_strings.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace wenlow {

// Bar i (0..6) of the microphone test: 24.96 while not testing, else 14 + 50 * weight * (0.4 + 0.6 * level).
double micBarHeight(int index, bool testing, double level);

// A locale identifier's name in the language of `displayLocale` (ICU); the identifier when ICU has none.
QString localeDisplayName(const QString &identifier, const QString &displayLocale);
// The locale the wizard names languages in: the user's own when it speaks the wizard's language
// ("en_GB" for English), else that language's usual one, so a Portuguese wizard never says "English".
QString wizardNamesLocale(const QString &lang, const QString &uiLocale);

struct LocaleRow {
    QString label;
    QString value; // "" for the system row
    bool operator==(const LocaleRow &) const = default;
};
// The system row, then the stored locale when the list lacks it, then the list ordered by name (NFC,
// by code point, stable). `name` gives a row's label.
std::vector<LocaleRow> dictationLocaleRows(const QStringList &supported, const QString &stored,
                                           const QString &systemName, const OnboardingStrings &texts,
                                           const std::function<QString(const QString &)> &name);

// Which language dictation will use for the stored choice (the system's when empty): "Dictation will
// use <name>.", or that no speech model is installed.
QString dictationNote(const QStringList &supported, const QString &stored, const QString &systemName,
                      const OnboardingStrings &texts, const std::function<QString(const QString &)> &name);

// One agent row: the status text, whether it is lime (installed), its opacity, whether it offers a button.
struct AgentRowModel {
    QString status;
    bool lime = false;
    double opacity = 0.5;
    bool button = false;
};
AgentRowModel agentRowModel(int state, const OnboardingStrings &texts);

// One usage meter: its label, the text and the bar's fill fraction (0..1).
struct UsageMeter {
    QString label;
    QString percentText;
    double fill = 0;
};
std::vector<UsageMeter> usageMeters(std::optional<int> fiveHourPct, std::optional<int> sevenDayPct,
                                    const OnboardingStrings &texts);

// The last step's rows: text and whether the row is on (lime check) or plainly pending/off.
struct SummaryRow {
    QString text;
    bool on = false;
};
struct SummaryInput {
    bool notch = false, mic = false, automation = false, approvals = false, statusLine = false, github = false;
    QString micProblem; // why recording could not start, when it was tried
};
std::vector<SummaryRow> summaryRows(const SummaryInput &in, const OnboardingStrings &texts);

class WizardLogic : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE double micBarHeight(int index, bool testing, double level) const {
        return wenlow::micBarHeight(index, testing, level);
    }
    Q_INVOKABLE QVariantMap agentRow(int state, const QString &lang) const;
    Q_INVOKABLE QVariantList usageMeters(const QVariant &fiveHour, const QVariant &sevenDay, const QString &lang) const;
    Q_INVOKABLE QVariantList summaryRows(const QVariantMap &input, const QString &lang) const;
    Q_INVOKABLE QVariantList localeRows(const QStringList &supported, const QString &stored, const QString &lang) const;
    Q_INVOKABLE QString dictationNote(const QStringList &supported, const QString &stored, const QString &lang) const;
};

void registerOnboardingStepTypes();

} // namespace wenlow
