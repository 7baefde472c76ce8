/*
 * Turns the wizard's state into the plain values its QML views show: the microphone test's bar
 * heights, the dictation-language rows and note, the agents' status rows, the usage meters and the
 * closing summary. Each free function takes an OnboardingStrings table and returns plain structs,
 * so it runs without a display. WizardLogic wraps each one: it picks the table from the view's
 * language code and turns the results into QVariant maps and lists. registerOnboardingStepTypes
 * must run before QML imports the module, or the views find neither the singleton nor
 * MicLevelMeter.
 */
#include "onboarding/step_models.h"

#include "onboarding/onboarding_store.h"
#include "voice/mic_level_meter.h"
#include "voice/speech_backend.h"

#include <QLocale>
#include <QQmlEngine>

#include <unicode/uloc.h>

#include <algorithm>

namespace wenlow {

namespace {
// One weight per bar, indexed 0..6 by micBarHeight; a different bar count needs the range check
// there changed too.
constexpr double kBarWeights[7] = {0.4, 0.8, 1.0, 0.6, 0.9, 0.5, 0.3};

// Any code other than "pt", the empty one included, gets the English table.
const OnboardingStrings &texts(const QString &lang) {
    return lang == QLatin1String("pt") ? OnboardingStrings::pt() : OnboardingStrings::en();
}
} // namespace

// Example: bar 2 (weight 1.0) at level 0.5 is 14 + 50 * 1.0 * 0.7 = 49, and bar 6 at level 0 is 14
// + 50 * 0.3 * 0.4 = 20. The level is not clamped, so a level above 1 makes taller bars.
double micBarHeight(int index, bool testing, double level) {
    if (!testing || index < 0 || index > 6) return 24.96;
    return 14.0 + 50.0 * kBarWeights[index] * (0.4 + 0.6 * level);
}

QString localeDisplayName(const QString &identifier, const QString &displayLocale) {
    if (identifier.isEmpty()) return identifier;
    // ICU expects underscores, so "pt-BR" is passed as "pt_BR".
    const QByteArray id = QString(identifier).replace(QLatin1Char('-'), QLatin1Char('_')).toUtf8();
    QByteArray display = displayLocale.toUtf8();
    // "pt_BR.UTF-8@euro" → "pt_BR"; "C"/"POSIX" name nothing.
    if (int cut = display.indexOf('.'); cut >= 0) display.truncate(cut);
    if (int cut = display.indexOf('@'); cut >= 0) display.truncate(cut);
    // Without a usable display locale the names come out in American English.
    if (display == "C" || display == "POSIX" || display.isEmpty()) display = "en_US";
    // A language ICU does not know would come back as its bare code: keep the identifier then.
    char language[64] = {};
    UErrorCode err = U_ZERO_ERROR;
    uloc_getLanguage(id.constData(), language, sizeof language, &err);
    // No language part to be found means ICU cannot name it: the identifier stays.
    if (U_FAILURE(err) || !*language) return identifier;
    UChar buf[256];
    err = U_ZERO_ERROR;
    const int32_t len = uloc_getDisplayName(id.constData(), display.constData(), buf, 256, &err);
    // ICU's default-data warning is taken as no name, so the identifier is shown instead.
    if (U_FAILURE(err) || err == U_USING_DEFAULT_WARNING || len <= 0) return identifier;
    const QString name = QString::fromUtf16(reinterpret_cast<const char16_t *>(buf), len);
    if (name == QString::fromUtf8(language)) return identifier;
    return name;
}

std::vector<LocaleRow> dictationLocaleRows(const QStringList &supported, const QString &stored,
                                           const QString &systemName, const OnboardingStrings &t,
                                           const std::function<QString(const QString &)> &name) {
    std::vector<LocaleRow> rows;
    // A language without an installed model says so (dictation would fall back to another one).
    auto marked = [&](const QString &label, const QString &id) {
        // An empty supported list marks nothing, since there is then no list to check against.
        return supported.isEmpty() || matchLocale(supported, id) ? label : label + t.noSpeechModelSuffix;
    };
    // The system row is marked by whether the system's own locale has a model.
    rows.push_back({marked(t.systemLanguageOption(name(systemName)), systemName), QString()});
    // Exact string match: a stored choice missing from the list still gets a row of its own, so
    // the current pick stays visible.
    if (!stored.isEmpty() && !supported.contains(stored)) rows.push_back({marked(name(stored), stored), stored});
    std::vector<LocaleRow> list;
    for (const QString &id : supported)
        list.push_back({name(id), id});
    // Plain code-point order of the composed names: no collation, no folding.
    std::stable_sort(list.begin(), list.end(), [](const LocaleRow &a, const LocaleRow &b) {
        const QString x = a.label.normalized(QString::NormalizationForm_C);
        const QString y = b.label.normalized(QString::NormalizationForm_C);
        // Comparing UTF-32 gives true code-point order; plain QString comparison works on UTF-16
        // units and would put characters above U+FFFF before those from U+E000 to U+FFFF.
        return x.toStdU32String() < y.toStdU32String();
    });
    rows.insert(rows.end(), list.begin(), list.end());
    return rows;
}

AgentRowModel agentRowModel(int state, const OnboardingStrings &t) {
    using S = OnboardingStore::AgentInstallState;
    // The int comes from QML unchecked; a value naming no state falls through to the detecting row
    // below.
    switch (S(state)) {
    case S::detecting: return {t.agentDetecting, false, 0.5, false};
    case S::notFound: return {t.agentNotFound, false, 0.35, false};
    // Only a found agent without a hook offers the button; only an installed one is lime and fully
    // opaque.
    case S::found: return {t.agentFoundNoHook, false, 0.5, true};
    case S::installed: return {t.agentInstalled, true, 1.0, false};
    }
    return {t.agentDetecting, false, 0.5, false};
}

std::vector<UsageMeter> usageMeters(std::optional<int> fiveHour, std::optional<int> sevenDay,
                                    const OnboardingStrings &t) {
    std::vector<UsageMeter> out;
    auto meter = [](const QString &label, int pct) {
        // The text shows the raw number while the fill is clamped: 130 reads "130%" with a full
        // bar, -5 reads "-5%" with an empty one.
        return UsageMeter{label, QString::number(pct) + QLatin1Char('%'), std::clamp(pct, 0, 100) / 100.0};
    };
    // A window with no value adds no meter, so both missing gives an empty list.
    if (fiveHour) out.push_back(meter(t.meterSession, *fiveHour));
    if (sevenDay) out.push_back(meter(t.meterWeekly, *sevenDay));
    return out;
}

std::vector<SummaryRow> summaryRows(const SummaryInput &in, const OnboardingStrings &t) {
    // The shape row is always on, whichever shape was picked.
    return {
        {t.summaryShape(in.notch ? t.notchName : t.pillName), true}, {t.summaryMic(in.mic, in.micProblem), in.mic},
        {t.summaryAutomation(in.automation), in.automation},         {t.summaryApprovals(in.approvals), in.approvals},
        {t.summaryStatusLine(in.statusLine), in.statusLine},         {t.summaryGithub(in.github), in.github}};
}

QVariantMap WizardLogic::agentRow(int state, const QString &lang) const {
    const AgentRowModel m = agentRowModel(state, texts(lang));
    return {{QStringLiteral("status"), m.status},
            {QStringLiteral("lime"), m.lime},
            {QStringLiteral("opacity"), m.opacity},
            {QStringLiteral("button"), m.button}};
}

QVariantList WizardLogic::usageMeters(const QVariant &fiveHour, const QVariant &sevenDay, const QString &lang) const {
    auto pct = [](const QVariant &v) -> std::optional<int> {
        // QML's undefined or null means no value; any other value goes through toInt, which gives
        // 0 for non-numbers.
        if (!v.isValid() || v.isNull()) return std::nullopt;
        return v.toInt();
    };
    QVariantList out;
    for (const UsageMeter &m : wenlow::usageMeters(pct(fiveHour), pct(sevenDay), texts(lang)))
        out.append(QVariantMap{{QStringLiteral("label"), m.label},
                               {QStringLiteral("percent"), m.percentText},
                               {QStringLiteral("fill"), m.fill}});
    return out;
}

QVariantList WizardLogic::summaryRows(const QVariantMap &input, const QString &lang) const {
    SummaryInput in;
    // Keys missing from the map read as false, or as an empty problem.
    in.notch = input.value(QStringLiteral("notch")).toBool();
    in.mic = input.value(QStringLiteral("mic")).toBool();
    in.micProblem = input.value(QStringLiteral("micProblem")).toString();
    in.automation = input.value(QStringLiteral("automation")).toBool();
    in.approvals = input.value(QStringLiteral("approvals")).toBool();
    in.statusLine = input.value(QStringLiteral("statusLine")).toBool();
    in.github = input.value(QStringLiteral("github")).toBool();
    QVariantList out;
    for (const SummaryRow &r : wenlow::summaryRows(in, texts(lang)))
        out.append(QVariantMap{{QStringLiteral("text"), r.text}, {QStringLiteral("on"), r.on}});
    return out;
}

QVariantList WizardLogic::localeRows(const QStringList &supported, const QString &stored, const QString &lang) const {
    // Language names are written in the wizard's language, not the dictation locale's.
    const QString ui = wizardNamesLocale(lang, userUiLocaleName());
    const QString system = QLocale::system().name();
    QVariantList out;
    for (const LocaleRow &r : dictationLocaleRows(supported, stored, system, texts(lang),
                                                  [&](const QString &id) { return localeDisplayName(id, ui); }))
        out.append(QVariantMap{{QStringLiteral("label"), r.label}, {QStringLiteral("value"), r.value}});
    return out;
}

QString wizardNamesLocale(const QString &lang, const QString &uiLocale) {
    // Example: "en_GB.UTF-8@euro" with lang "en" gives base "en_GB", whose language matches, so
    // "en_GB" is kept; with lang "pt" it gives "pt_BR".
    const QString base = uiLocale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    const QString wanted = lang == QLatin1String("pt") ? QStringLiteral("pt") : QStringLiteral("en");
    if (base.section(QLatin1Char('_'), 0, 0).toLower() == wanted) return base;
    return wanted == QLatin1String("pt") ? QStringLiteral("pt_BR") : QStringLiteral("en_US");
}

QString dictationNote(const QStringList &supported, const QString &stored, const QString &systemName,
                      const OnboardingStrings &t, const std::function<QString(const QString &)> &name) {
    // An empty stored choice means the system locale; when no locale is found, the note says no
    // model is installed.
    const std::optional<QString> used = dictationLocaleFor(supported, stored.isEmpty() ? systemName : stored);
    return used ? t.dictationWillUse(name(*used)) : t.dictationNoModel;
}

QString WizardLogic::dictationNote(const QStringList &supported, const QString &stored, const QString &lang) const {
    const QString ui = wizardNamesLocale(lang, userUiLocaleName());
    return wenlow::dictationNote(supported, stored, QLocale::system().name(), texts(lang),
                                 [&](const QString &id) { return localeDisplayName(id, ui); });
}

void registerOnboardingStepTypes() {
    // QML cannot create a MicLevelMeter itself; it can only use instances handed to it.
    qmlRegisterUncreatableType<MicLevelMeter>("Wenlow.Onboarding", 1, 0, "MicLevelMeter", "made by the store");
    qmlRegisterSingletonType<WizardLogic>("Wenlow.Onboarding", 1, 0, "WizardLogic",
                                          [](QQmlEngine *, QJSEngine *) -> QObject * { return new WizardLogic; });
}

} // namespace wenlow
