#include "onboarding/onboarding_strings.h"
#include "onboarding/step_models.h"

#include <gtest/gtest.h>

namespace wenlow {
namespace {

const OnboardingStrings &en = OnboardingStrings::en();
const OnboardingStrings &pt = OnboardingStrings::pt();

TEST(StringsTest, EveryStepHasATitleAndSubtitleInBothLanguages) {
    for (const OnboardingStrings *s : {&en, &pt})
        for (int i = 0; i < kOnboardingStepCount; ++i) {
            EXPECT_FALSE(s->titles[i].isEmpty()) << i;
            EXPECT_FALSE(s->subtitles[i].isEmpty()) << i;
            EXPECT_FALSE(s->subtitles[i].contains(QLatin1Char('\n'))) << i;
        }
    EXPECT_EQ(en.titles[0], "Choose your language.");
    EXPECT_EQ(pt.titles[10], "Tudo pronto.");
    EXPECT_EQ(&OnboardingStrings::forLanguage(OnboardingLanguage::pt), &pt);
    // The map the views read holds every field and both lists.
    const QVariantMap m = pt.toMap();
    EXPECT_EQ(m.value("continueLabel").toString(), "Continuar");
    EXPECT_EQ(m.value("titles").toList().size(), kOnboardingStepCount);
}

TEST(StringsTest, EqualitiesAndBuiltTexts) {
    for (const OnboardingStrings *s : {&en, &pt}) {
        EXPECT_EQ(s->notchName, "Notch");
        EXPECT_EQ(s->openMicSettings, s->openAutomationSettings);
        EXPECT_EQ(s->openMicSettings, s->openSettings);
    }
    EXPECT_EQ(en.summaryShape(""), "Shape: ");
    EXPECT_EQ(pt.summaryShape(""), "Formato: ");
    EXPECT_EQ(en.systemLanguageOption(""), "System language ()");
    EXPECT_EQ(pt.systemLanguageOption(" x "), "Idioma do sistema ( x )");
    const std::tuple<QString, QString, QString, QString> functions[] = {
        {en.summaryMic(true), en.summaryMic(false), pt.summaryMic(true), pt.summaryMic(false)},
        {en.summaryAutomation(true), en.summaryAutomation(false), pt.summaryAutomation(true), pt.summaryAutomation(false)},
        {en.summaryApprovals(true), en.summaryApprovals(false), pt.summaryApprovals(true), pt.summaryApprovals(false)},
        {en.summaryStatusLine(true), en.summaryStatusLine(false), pt.summaryStatusLine(true), pt.summaryStatusLine(false)},
        {en.summaryGithub(true), en.summaryGithub(false), pt.summaryGithub(true), pt.summaryGithub(false)}};
    const std::tuple<QString, QString, QString, QString> expected[] = {
        {"Microphone enabled", "Microphone pending", "Microfone ativado", "Microfone pendente"},
        {"Automation enabled", "Automation pending", "Automação ativada", "Automação pendente"},
        {"Approvals hook installed", "Approvals hook off", "Hook de aprovações instalado", "Hook de aprovações desativado"},
        {"Status line enabled", "Status line off", "Status line ativada", "Status line desativada"},
        {"GitHub connected", "GitHub not connected", "GitHub conectado", "GitHub não conectado"}};
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(functions[i], expected[i]) << i;
}

TEST(StringsTest, SpecialCharactersAreTheExactCodePoints) {
    auto has = [](const QString &s, char16_t c) { return s.contains(QChar(c)); };
    EXPECT_TRUE(has(en.micGranted, u'\u2014'));
    EXPECT_TRUE(has(pt.subtitles[0], u'\u2014'));
    EXPECT_TRUE(has(en.pillDesc, u'\u00B7'));
    EXPECT_TRUE(has(pt.agentInstalled, u'\u00B7'));
    EXPECT_TRUE(has(en.listening, u'\u2026'));
    EXPECT_TRUE(has(pt.agentDetecting, u'\u2026'));
    EXPECT_FALSE(en.listening.contains("..."));
    EXPECT_TRUE(en.whatsOn.contains(QLatin1Char('\'')));
    EXPECT_TRUE(en.noUsageYet.contains("it'll"));
    // No text claims a Mac or macOS.
    for (const OnboardingStrings *s : {&en, &pt})
        for (const auto &[key, value] : s->toMap().toStdMap()) {
            const QString text = value.toStringList().join(' ') + value.toString();
            EXPECT_FALSE(text.contains("Mac")) << key.toStdString();
            EXPECT_FALSE(text.contains("iTerm2")) << key.toStdString();
        }
}

TEST(StepModelsTest, MicBarHeights) {
    const std::vector<double> silent = {22, 30, 34, 26, 32, 24, 20}, full = {34, 54, 64, 44, 59, 39, 29};
    for (int i = 0; i < 7; ++i) {
        EXPECT_DOUBLE_EQ(micBarHeight(i, false, 0.7), 24.96) << i;
        EXPECT_NEAR(micBarHeight(i, true, 0), silent[i], 1e-9) << i;
        EXPECT_NEAR(micBarHeight(i, true, 1), full[i], 1e-9) << i;
    }
}

TEST(StepModelsTest, LocaleRowsAndOrder) {
    auto name = [](const QString &id) {
        static const std::map<QString, QString> names = {{"de_DE", "alemão"},       {"pt_BR", "português"},
                                                         {"es_ES", "Espanhol"},     {"fr_FR", "Francês"},
                                                         {"en_US", "inglês"},       {"ar", QString::fromUtf16(u"\u00C1rabe")},
                                                         {"sys", "Sistema"},        {"en_GB", "inglês"},
                                                         {"xx", "xx"}};
        auto it = names.find(id);
        return it == names.end() ? id : it->second;
    };
    auto labels = [](const std::vector<LocaleRow> &rows) {
        QStringList out;
        for (const auto &r : rows) out << r.label + "=" + r.value;
        return out;
    };
    const OnboardingStrings &pt = OnboardingStrings::pt();
    // Capitals first, then lower case, an accented capital after every unaccented letter; equal names in list order.
    EXPECT_EQ(labels(dictationLocaleRows({"en_US", "de_DE", "ar", "es_ES", "en_GB", "fr_FR"}, "", "pt_BR", pt, name)),
              QStringList({"Idioma do sistema (português) — sem modelo de fala=", "Espanhol=es_ES", "Francês=fr_FR", "alemão=de_DE",
                           "inglês=en_US", "inglês=en_GB", QString::fromUtf16(u"\u00C1rabe=ar")}));
    // A stored locale the list lacks keeps its own row; one the list has does not. A language with
    // no installed model says so (another form of an installed one has its model).
    EXPECT_EQ(labels(dictationLocaleRows({"pt_BR"}, "xx", "pt-BR", pt, name)),
              QStringList({"Idioma do sistema (pt-BR)=", "xx — sem modelo de fala=xx", "português=pt_BR"}));
    EXPECT_EQ(labels(dictationLocaleRows({"pt_BR"}, "pt_BR", "sys", pt, name)),
              QStringList({"Idioma do sistema (Sistema) — sem modelo de fala=", "português=pt_BR"}));
    EXPECT_EQ(labels(dictationLocaleRows({}, "pt_BR", "sys", pt, name)),
              QStringList({"Idioma do sistema (Sistema)=", "português=pt_BR"}));
    EXPECT_EQ(dictationLocaleRows({}, "", "sys", pt, name).size(), 1u);
}

// The note under the picker says which language will really be used, or that the package is missing.
TEST(StepModelsTest, DictationNoteSaysWhichLanguageIsUsed) {
    auto name = [](const QString &id) { return localeDisplayName(id, "en_US"); };
    const OnboardingStrings &en = OnboardingStrings::en(), &pt = OnboardingStrings::pt();
    struct Case {
        QStringList installed;
        const char *stored, *system;
        const OnboardingStrings &t;
        const char *note;
    } cases[] = {
        {{"en_US"}, "", "pt_BR", pt, "O ditado usará English (United States)."},
        {{"en_US"}, "", "pt_BR", en, "Dictation will use English (United States)."},
        {{"en_US", "pt_BR"}, "", "pt_BR.UTF-8", en, "Dictation will use Portuguese (Brazil)."},
        {{"en_US", "pt_BR"}, "en-US", "pt_BR", en, "Dictation will use English (United States)."},
        {{"de_DE"}, "fr_FR", "fr_FR", en, "No speech model is installed. Install the pocketsphinx-en-us package."},
        {{}, "", "en_US", pt, "Nenhum modelo de fala instalado. Instale o pacote pocketsphinx-en-us."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dictationNote(c.installed, c.stored, c.system, c.t, name), QString::fromUtf8(c.note))
            << c.stored << " / " << c.system;
}

TEST(StepModelsTest, LocaleNamesComeFromIcuInTheUsersLanguage) {
    EXPECT_EQ(localeDisplayName("pt_BR", "en_US.UTF-8"), "Portuguese (Brazil)");
    EXPECT_EQ(localeDisplayName("pt_BR", "pt_BR.UTF-8"), QString::fromUtf8("português (Brasil)"));
    EXPECT_EQ(localeDisplayName("de-DE", "C"), "German (Germany)");
    EXPECT_EQ(localeDisplayName("qq_ZZ", "en_US"), "qq_ZZ");
}

TEST(StepModelsTest, AgentRows) {
    const OnboardingStrings &en = OnboardingStrings::en();
    const std::tuple<int, QString, bool, bool> cases[] = {{0, en.agentDetecting, false, false},
                                                          {1, en.agentNotFound, false, false},
                                                          {2, en.agentFoundNoHook, false, true},
                                                          {3, en.agentInstalled, true, false}};
    for (const auto &[state, text, lime, button] : cases) {
        const AgentRowModel m = agentRowModel(state, en);
        EXPECT_EQ(m.status, text);
        EXPECT_EQ(m.lime, lime);
        EXPECT_EQ(m.button, button);
    }
    EXPECT_EQ(agentRowModel(1, OnboardingStrings::pt()).status, "Não encontrado no seu computador");
}

TEST(StepModelsTest, UsageMeters) {
    const OnboardingStrings &en = OnboardingStrings::en();
    EXPECT_TRUE(usageMeters(std::nullopt, std::nullopt, en).empty());
    auto weekly = usageMeters(std::nullopt, 104, en);
    ASSERT_EQ(weekly.size(), 1u);
    EXPECT_EQ(weekly[0].label, "Weekly");
    EXPECT_EQ(weekly[0].percentText, "104%");
    EXPECT_DOUBLE_EQ(weekly[0].fill, 1.0);
    auto both = usageMeters(-5, 42, OnboardingStrings::pt());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].label, "Sessão (5h)");
    EXPECT_EQ(both[0].percentText, "-5%");
    EXPECT_DOUBLE_EQ(both[0].fill, 0.0);
    EXPECT_DOUBLE_EQ(both[1].fill, 0.42);
}

TEST(StepModelsTest, SummaryRowsInBothLanguages) {
    SummaryInput in;
    in.notch = true;
    in.approvals = true;
    in.github = true;
    auto rows = summaryRows(in, OnboardingStrings::en());
    ASSERT_EQ(rows.size(), 6u);
    const std::vector<std::pair<QString, bool>> en = {{"Shape: Notch", true},           {"Microphone pending", false},
                                                      {"Automation pending", false},    {"Approvals hook installed", true},
                                                      {"Status line off", false},       {"GitHub connected", true}};
    for (size_t i = 0; i < en.size(); ++i) {
        EXPECT_EQ(rows[i].text, en[i].first);
        EXPECT_EQ(rows[i].on, en[i].second) << "a pending or off row gets no check mark";
    }
    in = SummaryInput{};
    in.mic = in.statusLine = true;
    rows = summaryRows(in, OnboardingStrings::pt());
    EXPECT_EQ(rows[0].text, "Formato: Pílula flutuante");
    EXPECT_EQ(rows[1].text, "Microfone ativado");
    EXPECT_EQ(rows[4].text, "Status line ativada");
    EXPECT_EQ(rows[5].text, "GitHub não conectado");
}

} // namespace
} // namespace wenlow
