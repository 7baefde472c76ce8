/*
 * Checks the onboarding wizard's English and Portuguese texts, and the small models that turn
 * wizard state into rows, meters and notes. The first tests probe OnboardingStrings and the
 * step-model functions with worked cases. The last test compares every text with two tables
 * written as the product has them. Two lists adjust that comparison: Linux replacements and
 * Linux-only additions, each entry with a reason. textOf turns a field name, including
 * "title.<step>" or a built call such as "summaryMic(true)", into the text of a given
 * OnboardingStrings, and a final pass over toMap's keys fails any text the views can read that no
 * list names.
 */
#include "onboarding/onboarding_strings.h"
#include "onboarding/step_models.h"

#include <QSet>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace wenlow {
namespace {

// Bound once at file scope to the object en() returns. Further down, pt() is checked to be the
// very object forLanguage hands out.
const OnboardingStrings &en = OnboardingStrings::en();
const OnboardingStrings &pt = OnboardingStrings::pt();

// Every step index from 0 to kOnboardingStepCount-1 needs a non-empty title and a one-line
// subtitle in both languages; the streamed index names the failing step.
TEST(StringsTest, EveryStepHasATitleAndSubtitleInBothLanguages) {
    for (const OnboardingStrings *s : {&en, &pt})
        for (int i = 0; i < kOnboardingStepCount; ++i) {
            EXPECT_FALSE(s->titles[i].isEmpty()) << i;
            EXPECT_FALSE(s->subtitles[i].isEmpty()) << i;
            // A subtitle must stay on one line, so a newline inside it fails here.
            EXPECT_FALSE(s->subtitles[i].contains(QLatin1Char('\n'))) << i;
        }
    // Index 0 is the language step and index 10 the done step, the same order kStepNames uses
    // further down.
    EXPECT_EQ(en.titles[0], "Choose your language.");
    EXPECT_EQ(pt.titles[10], "Tudo pronto.");
    // Compares addresses, not texts: forLanguage must return the same object pt() returns.
    EXPECT_EQ(&OnboardingStrings::forLanguage(OnboardingLanguage::pt), &pt);
    // The map the views read holds every field and both lists.
    const QVariantMap m = pt.toMap();
    // toMap exposes each plain field under its own name, which textOf relies on further down.
    EXPECT_EQ(m.value("continueLabel").toString(), "Continuar");
    // The titles list travels as one map entry whose length must equal the step count.
    EXPECT_EQ(m.value("titles").toList().size(), kOnboardingStepCount);
}

// Checks texts that must be equal across fields, then the built texts with empty and padded
// arguments and with both values of their flag.
TEST(StringsTest, EqualitiesAndBuiltTexts) {
    for (const OnboardingStrings *s : {&en, &pt}) {
        // The notch keeps its English name in Portuguese as well.
        EXPECT_EQ(s->notchName, "Notch");
        // openMicSettings, openAutomationSettings and openSettings must be equal within each
        // language; the table rows further down give "Open Settings" / "Abrir Ajustes" for all
        // three.
        EXPECT_EQ(s->openMicSettings, s->openAutomationSettings);
        EXPECT_EQ(s->openMicSettings, s->openSettings);
    }
    // An empty shape leaves only the prefix, trailing space included.
    EXPECT_EQ(en.summaryShape(""), "Shape: ");
    EXPECT_EQ(pt.summaryShape(""), "Formato: ");
    EXPECT_EQ(en.systemLanguageOption(""), "System language ()");
    // The argument goes between the parentheses exactly as given, so " x " keeps both its spaces.
    EXPECT_EQ(pt.systemLanguageOption(" x "), "Idioma do sistema ( x )");
    // Each tuple holds one builder's four results in the order en true, en false, pt true, pt
    // false, lining up field by field with the matching tuple of expected.
    const std::tuple<QString, QString, QString, QString> functions[] = {
        {en.summaryMic(true), en.summaryMic(false), pt.summaryMic(true), pt.summaryMic(false)},
        {en.summaryAutomation(true), en.summaryAutomation(false), pt.summaryAutomation(true),
         pt.summaryAutomation(false)},
        {en.summaryApprovals(true), en.summaryApprovals(false), pt.summaryApprovals(true), pt.summaryApprovals(false)},
        {en.summaryStatusLine(true), en.summaryStatusLine(false), pt.summaryStatusLine(true),
         pt.summaryStatusLine(false)},
        {en.summaryGithub(true), en.summaryGithub(false), pt.summaryGithub(true), pt.summaryGithub(false)}};
    // The automation and GitHub rows hold the Linux wording (tmux, a saved token), the same texts
    // kLinuxChanges lists for those summaries.
    const std::tuple<QString, QString, QString, QString> expected[] = {
        {"Microphone enabled", "Microphone pending", "Microfone ativado", "Microfone pendente"},
        {"Prompts go through tmux", "tmux not installed — prompts can't be sent", "Prompts passam pelo tmux",
         "tmux não instalado — sem envio de prompts"},
        {"Approvals hook installed", "Approvals hook off", "Hook de aprovações instalado",
         "Hook de aprovações desativado"},
        {"Status line enabled", "Status line off", "Status line ativada", "Status line desativada"},
        {"GitHub token saved", "GitHub not connected", "Token do GitHub salvo", "GitHub não conectado"}};
    // Comparing whole tuples reports all four texts of a builder at once; the index names the
    // builder.
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(functions[i], expected[i]) << i;
}

// A microphone that could not record says why in Done's row; a skipped step stays pending.
TEST(StringsTest, TheMicrophoneRowSaysWhyRecordingCouldNotStart) {
    const OnboardingStrings &en = OnboardingStrings::en(), &pt = OnboardingStrings::pt();
    // Each case pairs a problem code with the English and Portuguese row it must give. The empty
    // code gives the plain pending row, so a skipped step reads as pending, not as a failure.
    const std::tuple<QString, QString, QString> cases[] = {
        {"", "Microphone pending", "Microfone pendente"},
        {"noSoundServer", "Microphone can't record — no sound server is running",
         "Microfone não grava — nenhum servidor de som em execução"},
        {"noPulseLayer", "Microphone can't record — PipeWire has no PulseAudio layer",
         "Microfone não grava — o PipeWire está sem a camada PulseAudio"},
        {"soundServerNotAnswering", "Microphone can't record — the sound server is not answering",
         "Microfone não grava — o servidor de som não está respondendo"},
        {"soundServerRestarted", "Microphone can't record — the sound server restarted",
         "Microfone não grava — o servidor de som reiniciou"},
        {"noMicrophone", "Microphone can't record — no microphone found",
         "Microfone não grava — nenhum microfone encontrado"},
        {"openFailed", "Microphone can't record — it could not be opened",
         "Microfone não grava — não foi possível abri-lo"},
    };
    // Each case runs in both languages, and a third check confirms that the code is ignored once
    // recording works.
    for (const auto &[problem, english, portuguese] : cases) {
        // With recording off, the problem code passed as second argument picks the reason that
        // follows "Microphone can't record —".
        EXPECT_EQ(en.summaryMic(false, problem), english);
        EXPECT_EQ(pt.summaryMic(false, problem), portuguese);
        // Every case, including one whose code names a failure, must give the same enabled row
        // here.
        EXPECT_EQ(en.summaryMic(true, problem), "Microphone enabled") << "recording works: no reason to give";
    }
}

// The typographic characters must be exact code points: em dash U+2014, middle dot U+00B7 and
// ellipsis U+2026, not ASCII look-alikes.
TEST(StringsTest, SpecialCharactersAreTheExactCodePoints) {
    // Wraps the char16_t in a QChar, so the search is for that one UTF-16 unit.
    auto has = [](const QString &s, char16_t c) { return s.contains(QChar(c)); };
    EXPECT_TRUE(has(en.micGranted, u'\u2014'));
    EXPECT_TRUE(has(pt.subtitles[1], u'\u2014'));
    EXPECT_TRUE(has(en.pillDesc, u'\u00B7'));
    EXPECT_TRUE(has(pt.agentInstalled, u'\u00B7'));
    EXPECT_TRUE(has(en.listening, u'\u2026'));
    EXPECT_TRUE(has(pt.agentDetecting, u'\u2026'));
    // The ellipsis in "Listening…" must not be written as three ASCII dots.
    EXPECT_FALSE(en.listening.contains("..."));
    // Apostrophes in the English texts are the plain ASCII quote, as in "HERE'S WHAT'S ON" and
    // "it'll".
    EXPECT_TRUE(en.whatsOn.contains(QLatin1Char('\'')));
    EXPECT_TRUE(en.noUsageYet.contains("it'll"));
    // No text claims a Mac or macOS.
    for (const OnboardingStrings *s : {&en, &pt})
        for (const auto &[key, value] : s->toMap().toStdMap()) {
            // Joins a list value's items and appends a string value's text, so one search covers
            // whichever kind the map entry holds, titles and subtitles included.
            const QString text = value.toStringList().join(' ') + value.toString();
            // No wizard text may name a Mac, iTerm2 or a camera. The table rows that do are the
            // ones kLinuxChanges replaces, and the streamed key names the offending field.
            EXPECT_FALSE(text.contains("Mac")) << key.toStdString();
            EXPECT_FALSE(text.contains("iTerm2")) << key.toStdString();
            // The Portuguese word is built with fromUtf8, so its accented letter is searched as
            // one code point.
            EXPECT_FALSE(text.contains("camera") || text.contains(QString::fromUtf8("câmera"))) << key.toStdString();
        }
}

// Seven bars are checked against fixed heights. Inactive, every bar has the same height whatever
// the level (0.7 here). Active, level 0 and level 1 give each bar its own silent and full height.
TEST(StepModelsTest, MicBarHeights) {
    // silent[i] and full[i] are bar i's expected heights at level 0 and level 1.
    const std::vector<double> silent = {22, 30, 34, 26, 32, 24, 20}, full = {34, 54, 64, 44, 59, 39, 29};
    for (int i = 0; i < 7; ++i) {
        // EXPECT_DOUBLE_EQ allows only a few ulps, so the inactive height must come out as 24.96
        // itself.
        EXPECT_DOUBLE_EQ(micBarHeight(i, false, 0.7), 24.96) << i;
        // The active heights allow 1e-9, so a height computed from the level need not match the
        // listed value bit for bit.
        EXPECT_NEAR(micBarHeight(i, true, 0), silent[i], 1e-9) << i;
        EXPECT_NEAR(micBarHeight(i, true, 1), full[i], 1e-9) << i;
    }
}

// dictationLocaleRows takes the installed locales, the stored choice, the system locale, the texts
// and a naming function. It returns labelled rows whose value is the locale to store, and the
// system row comes first, with an empty value, in every case here.
TEST(StepModelsTest, LocaleRowsAndOrder) {
    // Names locales from a fixed map; an id the map lacks comes back unchanged, as "pt-BR" does in
    // the second case.
    auto name = [](const QString &id) {
        // Capitals, lower-case initials and an accented capital let the first case show the sort
        // order; en_US and en_GB share a name to show that ties keep list order.
        static const std::map<QString, QString> names = {
            {"de_DE", "alemão"},  {"pt_BR", "português"}, {"es_ES", "Espanhol"},
            {"fr_FR", "Francês"}, {"en_US", "inglês"},    {"ar", QString::fromUtf16(u"\u00C1rabe")},
            {"sys", "Sistema"},   {"en_GB", "inglês"},    {"xx", "xx"}};
        auto it = names.find(id);
        return it == names.end() ? id : it->second;
    };
    // Flattens each row to "label=value" so a whole list compares in one EXPECT_EQ; the system row
    // ends in "=" because its value is empty.
    auto labels = [](const std::vector<LocaleRow> &rows) {
        QStringList out;
        for (const auto &r : rows)
            out << r.label + "=" + r.value;
        return out;
    };
    const OnboardingStrings &pt = OnboardingStrings::pt();
    // Capitals first, then lower case, an accented capital after every unaccented letter; equal names in list order.
    EXPECT_EQ(labels(dictationLocaleRows({"en_US", "de_DE", "ar", "es_ES", "en_GB", "fr_FR"}, "", "pt_BR", pt, name)),
              QStringList({"Idioma do sistema (português) — sem modelo de fala=", "Espanhol=es_ES", "Francês=fr_FR",
                           "alemão=de_DE", "inglês=en_US", "inglês=en_GB", QString::fromUtf16(u"\u00C1rabe=ar")}));
    // A stored locale the list lacks keeps its own row; one the list has does not. A language with
    // no installed model says so (another form of an installed one has its model).
    EXPECT_EQ(labels(dictationLocaleRows({"pt_BR"}, "xx", "pt-BR", pt, name)),
              QStringList({"Idioma do sistema (pt-BR)=", "xx — sem modelo de fala=xx", "português=pt_BR"}));
    // Stored pt_BR is installed, so it adds no row of its own; the system "sys" has no installed
    // model and is marked.
    EXPECT_EQ(labels(dictationLocaleRows({"pt_BR"}, "pt_BR", "sys", pt, name)),
              QStringList({"Idioma do sistema (Sistema) — sem modelo de fala=", "português=pt_BR"}));
    // With nothing installed no row is marked, and the stored pt_BR still keeps a row.
    EXPECT_EQ(labels(dictationLocaleRows({}, "pt_BR", "sys", pt, name)),
              QStringList({"Idioma do sistema (Sistema)=", "português=pt_BR"}));
    // Nothing installed and nothing stored leaves only the system row.
    EXPECT_EQ(dictationLocaleRows({}, "", "sys", pt, name).size(), 1u);
}

// The note under the picker says which language will really be used, or that the package is missing.
TEST(StepModelsTest, DictationNoteSaysWhichLanguageIsUsed) {
    // Names come from localeDisplayName in en_US, so every language name is English even with the
    // Portuguese texts, as the first case shows.
    auto name = [](const QString &id) { return localeDisplayName(id, "en_US"); };
    const OnboardingStrings &en = OnboardingStrings::en(), &pt = OnboardingStrings::pt();
    // One case: the installed locales, stored choice, system locale, texts to use and the note
    // expected.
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
    // With only en_US installed, a pt_BR system falls back to en_US. "pt_BR.UTF-8" matches the
    // installed pt_BR once its encoding is dropped. A stored "en-US" matches en_US and wins over
    // the system locale. With only de_DE installed, or nothing, the note names the missing package
    // instead of a language.
    for (const Case &c : cases)
        EXPECT_EQ(dictationNote(c.installed, c.stored, c.system, c.t, name), QString::fromUtf8(c.note))
            << c.stored << " / " << c.system;
}

// The wizard names languages in its own language: a Portuguese wizard on an English desktop says
// "inglês", and a user whose own locale speaks the wizard's language keeps their variant's names.
TEST(StepModelsTest, TheWizardNamesLanguagesInItsOwnLanguage) {
    // Each case pairs the wizard's language and a desktop locale string with the locale whose
    // language names the wizard must use.
    const struct {
        const char *lang, *ui, *names;
    } cases[] = {{"pt", "en_US.UTF-8", "pt_BR"},      {"en", "pt_BR.UTF-8", "en_US"}, {"en", "en_GB.UTF-8", "en_GB"},
                 {"pt", "pt_PT.UTF-8@euro", "pt_PT"}, {"en", "C", "en_US"},           {"pt", "", "pt_BR"}};
    // A Portuguese wizard on en_US gets pt_BR, and an English one on pt_BR gets en_US. An en_GB
    // desktop keeps en_GB for an English wizard, and "pt_PT.UTF-8@euro" drops its encoding and
    // modifier to keep pt_PT. "C" and an empty string fall back to en_US and pt_BR.
    for (const auto &c : cases)
        EXPECT_EQ(wizardNamesLocale(c.lang, c.ui), c.names) << c.lang << " " << c.ui;

    // Saves LC_ALL to put it back at the end; a null result means it was unset, which differs from
    // set to an empty string.
    const QByteArray saved = qgetenv("LC_ALL");
    // Pins the desktop locale to US English before WizardLogic is made, so the names below do not
    // depend on the machine running the test.
    qputenv("LC_ALL", "en_US.UTF-8");
    WizardLogic logic;
    // A Portuguese wizard on that English desktop names en_US in Portuguese, "inglês (Estados
    // Unidos)", while the English wizard uses the English name.
    EXPECT_EQ(logic.dictationNote({"en_US"}, "", "pt"), QString::fromUtf8("O ditado usará inglês (Estados Unidos)."));
    EXPECT_EQ(logic.dictationNote({"en_US"}, "", "en"), "Dictation will use English (United States).");
    QStringList labels;
    // localeRows hands the views a list of maps; only their "label" entries are collected.
    for (const QVariant &row : logic.localeRows({"en_US"}, "", "pt"))
        labels << row.toMap().value("label").toString();
    // On failure the joined labels are streamed, so the actual names can be seen.
    EXPECT_TRUE(labels.contains(QString::fromUtf8("inglês (Estados Unidos)"))) << labels.join("|").toStdString();
    // Only EXPECTs come before this point, so the restore runs even when one of them fails; when
    // nothing was saved, unsetting leaves the environment as it was found.
    if (saved.isNull())
        qunsetenv("LC_ALL");
    else
        qputenv("LC_ALL", saved);
}

// The display name is given in the language of the second argument: English for en_US and for "C",
// Portuguese for pt_BR. A hyphenated id is accepted, and an id with no known name comes back
// unchanged.
TEST(StepModelsTest, LocaleNamesComeFromIcuInTheUsersLanguage) {
    EXPECT_EQ(localeDisplayName("pt_BR", "en_US.UTF-8"), "Portuguese (Brazil)");
    EXPECT_EQ(localeDisplayName("pt_BR", "pt_BR.UTF-8"), QString::fromUtf8("português (Brasil)"));
    EXPECT_EQ(localeDisplayName("de-DE", "C"), "German (Germany)");
    EXPECT_EQ(localeDisplayName("qq_ZZ", "en_US"), "qq_ZZ");
}

// Each case is an agent state with its status text, whether the row is lime and whether it offers
// a button: only state 3 is lime and only state 2 has a button.
TEST(StepModelsTest, AgentRows) {
    const OnboardingStrings &en = OnboardingStrings::en();
    const std::tuple<int, QString, bool, bool> cases[] = {{0, en.agentDetecting, false, false},
                                                          {1, en.agentNotFound, false, false},
                                                          {2, en.agentFoundNoHook, false, true},
                                                          {3, en.agentInstalled, true, false}};
    for (const auto &[state, text, lime, button] : cases) {
        // The model comes from the state and the English texts alone.
        const AgentRowModel m = agentRowModel(state, en);
        EXPECT_EQ(m.status, text);
        EXPECT_EQ(m.lime, lime);
        EXPECT_EQ(m.button, button);
    }
    // The Portuguese not-found text is the Linux wording from kLinuxChanges, not the table's "no
    // seu Mac".
    EXPECT_EQ(agentRowModel(1, OnboardingStrings::pt()).status, "Não encontrado no seu computador");
}

// One meter is made per value present, session before weekly, labelled from the texts; with no
// value present there are no meters.
TEST(StepModelsTest, UsageMeters) {
    const OnboardingStrings &en = OnboardingStrings::en();
    EXPECT_TRUE(usageMeters(std::nullopt, std::nullopt, en).empty());
    auto weekly = usageMeters(std::nullopt, 104, en);
    // ASSERT stops the test before weekly[0] is read from an empty list.
    ASSERT_EQ(weekly.size(), 1u);
    EXPECT_EQ(weekly[0].label, "Weekly");
    // The percent text shows the value as given, while fill is clamped: 104 gives "104%" with fill
    // 1.0.
    EXPECT_EQ(weekly[0].percentText, "104%");
    EXPECT_DOUBLE_EQ(weekly[0].fill, 1.0);
    auto both = usageMeters(-5, 42, OnboardingStrings::pt());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].label, "Sessão (5h)");
    // Likewise -5 gives "-5%" with fill 0.0, and 42, in range, gives fill 0.42, the value divided
    // by 100.
    EXPECT_EQ(both[0].percentText, "-5%");
    EXPECT_DOUBLE_EQ(both[0].fill, 0.0);
    EXPECT_DOUBLE_EQ(both[1].fill, 0.42);
}

// summaryRows gives six rows in the order shape, microphone, automation, approvals, status line,
// GitHub; each row's on flag decides its check mark.
TEST(StepModelsTest, SummaryRowsInBothLanguages) {
    SummaryInput in;
    // Only the notch, approvals and GitHub are set, so the other three rows give their pending or
    // off texts.
    in.notch = true;
    in.approvals = true;
    in.github = true;
    auto rows = summaryRows(in, OnboardingStrings::en());
    // ASSERT rather than EXPECT, since the loop below indexes all six rows.
    ASSERT_EQ(rows.size(), 6u);
    const std::vector<std::pair<QString, bool>> en = {{"Shape: Notch", true},
                                                      {"Microphone pending", false},
                                                      {"tmux not installed — prompts can't be sent", false},
                                                      {"Approvals hook installed", true},
                                                      {"Status line off", false},
                                                      {"GitHub token saved", true}};
    for (size_t i = 0; i < en.size(); ++i) {
        EXPECT_EQ(rows[i].text, en[i].first);
        EXPECT_EQ(rows[i].on, en[i].second) << "a pending or off row gets no check mark";
    }
    in = SummaryInput{};
    // A fresh SummaryInput with only the microphone and status line set; with the notch unset, the
    // shape row names the floating pill.
    in.mic = in.statusLine = true;
    rows = summaryRows(in, OnboardingStrings::pt());
    // The shape row joins the summaryShape prefix with the pill's name.
    EXPECT_EQ(rows[0].text, "Formato: Pílula flutuante");
    EXPECT_EQ(rows[1].text, "Microfone ativado");
    EXPECT_EQ(rows[4].text, "Status line ativada");
    EXPECT_EQ(rows[5].text, "GitHub não conectado");
}

// ---- every wizard text against the product's text tables ----

namespace {

// One text in both languages. `field` names a text of OnboardingStrings: a plain field by its
// name, a step's title or subtitle as "title.<step>" / "subtitle.<step>", a built text as the
// call that builds it.
struct TextRow {
    // The texts are UTF-8 literals and are read with fromUtf8 before comparing.
    const char *field, *en, *pt;
};

// The tables as the product writes them, except the microphone and speech rows below.
const TextRow kTexts[] = {
    {"back", "Back", "Voltar"},
    {"continueLabel", "Continue", "Continuar"},
    {"finish", "Open Wenlow", "Abrir Wenlow"},
    {"openPreferences", "Open Preferences", "Abrir Preferências"},
    {"pillName", "Floating pill", "Pílula flutuante"},
    {"pillDesc", "Drag it anywhere · any display", "Arraste para qualquer lugar · qualquer tela"},
    {"notchName", "Notch", "Notch"},
    {"notchDesc", "Docked under the camera housing", "Fixo sob a câmera"},
    {"automationBody", "Wenlow needs Automation access to control iTerm2 on your behalf.",
     "O Wenlow precisa de acesso de Automação para controlar o iTerm2 por você."},
    {"enableAutomation", "Enable Automation", "Ativar Automação"},
    {"automationGranted", "Automation enabled", "Automação ativada"},
    {"automationDenied", "Automation access denied.", "Acesso de Automação negado."},
    {"automationUnavailable", "iTerm2 isn't installed — we'll ask when needed.",
     "O iTerm2 não está instalado — vamos pedir quando for preciso."},
    {"openAutomationSettings", "Open Settings", "Abrir Ajustes"},
    {"installHook", "Install hook", "Instalar hook"},
    {"agentDetecting", "Detecting…", "Detectando…"},
    {"agentFoundNoHook", "Found — ready to install", "Encontrado — pronto para instalar"},
    {"agentInstalled", "Found · hook installed", "Encontrado · hook instalado"},
    {"agentNotFound", "Not found on your Mac", "Não encontrado no seu Mac"},
    {"agentComingSoon", "Support coming soon", "Suporte em breve"},
    {"approvalsToggleLabel", "Install approvals hook", "Instalar hook de aprovações"},
    {"statusLineToggleLabel", "Show usage in status line", "Mostrar uso na status line"},
    {"toggleHelper", "You can turn this off anytime in Preferences.",
     "Você pode desativar isso quando quiser em Preferências."},
    {"meterSession", "Session (5h)", "Sessão (5h)"},
    {"meterWeekly", "Weekly", "Semanal"},
    {"noUsageYet", "No usage data yet — it'll show up once you use a session.",
     "Ainda sem dados de uso — aparece assim que você usar uma sessão."},
    {"sessionsTitle", "Sessions", "Sessões"},
    {"sessionsDesc", "Automatically shows your running CLI sessions.",
     "Mostra automaticamente suas sessões de CLI em execução."},
    {"alwaysOn", "Always on", "Sempre ativo"},
    {"calendarDesc", "See your schedule from the pill.", "Veja sua agenda pela pílula."},
    {"calendarDenied", "Calendar access denied.", "Acesso ao calendário negado."},
    {"openSettings", "Open Settings", "Abrir Ajustes"},
    {"githubDesc", "Paste a personal access token to unlock PR context.",
     "Cole um token de acesso pessoal para desbloquear contexto de PRs."},
    {"connect", "Connect", "Conectar"},
    {"githubConnected", "GitHub connected", "GitHub conectado"},
    {"whatsOn", "HERE'S WHAT'S ON", "O QUE ESTÁ ATIVO"},
    {"title.language", "Choose your language.", "Escolha seu idioma."},
    {"title.welcome", "Welcome to Wenlow.", "Bem-vindo ao Wenlow."},
    {"title.shape", "Pick a shape.", "Escolha um formato."},
    {"title.automation", "Control your sessions.", "Controle suas sessões."},
    {"title.agents", "Connect your coding agents.", "Conecte seus agentes de código."},
    {"title.approvals", "Approve actions from the pill.", "Aprove ações direto da pílula."},
    {"title.statusLine", "See your usage at a glance.", "Veja seu uso rapidamente."},
    {"title.integrations", "Connect your tools.", "Conecte suas ferramentas."},
    {"title.done", "All set.", "Tudo pronto."},
    {"subtitle.language",
     "Wenlow will use this across the onboarding. You can change it anytime — this only affects these setup screens.",
     "O Wenlow vai usar esse idioma nestas telas de configuração. Você pode mudar quando quiser — afeta só esse "
     "onboarding."},
    {"subtitle.welcome",
     "Your voice — as a floating pill or notch — over your CLI coding sessions. Let's set a few things up, it only "
     "takes a minute.",
     "Sua voz — como uma pílula flutuante ou notch — sobre suas sessões de CLI. Vamos configurar algumas coisas, leva "
     "menos de um minuto."},
    {"subtitle.shape", "One voice, two shapes — the same loop underneath. You can switch anytime in Preferences.",
     "Uma voz, dois formatos — o mesmo loop por baixo. Você pode trocar quando quiser em Preferências."},
    {"subtitle.automation",
     "To send prompts and approvals to Claude Code and other CLIs running in iTerm2, Wenlow needs Automation "
     "permission from macOS.",
     "Para enviar prompts e aprovações para o Claude Code e outras CLIs rodando no iTerm2, o Wenlow precisa de "
     "permissão de Automação do macOS."},
    {"subtitle.agents",
     "We'll look for Claude Code and OpenCode on your Mac and set up the hooks so their sessions show up in the pill.",
     "Vamos procurar Claude Code e OpenCode no seu Mac e configurar os hooks para as sessões aparecerem na pílula."},
    {"subtitle.approvals",
     "Wenlow can install a hook so you can approve or reject CLI actions — file edits, commands — right from the pill "
     "instead of the terminal.",
     "O Wenlow pode instalar um hook para você aprovar ou recusar ações da CLI — edições, comandos — direto na pílula "
     "em vez do terminal."},
    {"subtitle.statusLine",
     "Show your Claude plan usage — session and weekly limits — directly in your terminal's status line.",
     "Mostra o uso do seu plano Claude — limites de sessão e semanal — direto na status line do terminal."},
    {"subtitle.integrations", "Optional — link your calendar and GitHub so the pill knows more about your day.",
     "Opcional — conecte sua agenda e o GitHub para a pílula saber mais sobre seu dia."},
    {"subtitle.done", "Wenlow is ready. Open a CLI session in your terminal and say something to the pill.",
     "O Wenlow está pronto. Abra uma sessão de CLI no terminal e diga algo para a pílula."},
    {"systemLanguageOption(Deutsch)", "System language (Deutsch)", "Idioma do sistema (Deutsch)"},
    {"systemLanguageOption()", "System language ()", "Idioma do sistema ()"},
    {"summaryShape(Notch)", "Shape: Notch", "Formato: Notch"},
    {"summaryShape()", "Shape: ", "Formato: "},
    {"summaryMic(true)", "Microphone enabled", "Microfone ativado"},
    {"summaryMic(false)", "Microphone pending", "Microfone pendente"},
    {"summaryAutomation(true)", "Automation enabled", "Automação ativada"},
    {"summaryAutomation(false)", "Automation pending", "Automação pendente"},
    {"summaryApprovals(true)", "Approvals hook installed", "Hook de aprovações instalado"},
    {"summaryApprovals(false)", "Approvals hook off", "Hook de aprovações desativado"},
    {"summaryStatusLine(true)", "Status line enabled", "Status line ativada"},
    {"summaryStatusLine(false)", "Status line off", "Status line desativada"},
    {"summaryGithub(true)", "GitHub connected", "GitHub conectado"},
    {"summaryGithub(false)", "GitHub not connected", "GitHub não conectado"},
};

// The microphone and speech steps' rows, kept apart: the texts of those two steps change together
// with their own work.
const TextRow kMicAndSpeechTexts[] = {
    {"speechBody", "On-device speech recognition — no audio ever leaves your Mac.",
     "Reconhecimento de fala no dispositivo — nenhum áudio sai do seu Mac."},
    {"dictationLanguageLabel", "Dictation language", "Idioma do ditado"},
    {"dictationLanguageHelper", "Language used to transcribe your voice. The model downloads on first use.",
     "Idioma usado para transcrever sua voz. O modelo baixa no primeiro uso."},
    {"enableMic", "Enable microphone", "Ativar microfone"},
    {"listening", "Listening…", "Ouvindo…"},
    {"micGranted", "Perfect — your mic works.", "Perfeito — seu microfone funciona."},
    {"micDenied", "Microphone access denied.", "Acesso ao microfone negado."},
    {"openMicSettings", "Open Settings", "Abrir Ajustes"},
    {"title.speech", "Speech recognition.", "Reconhecimento de fala."},
    {"title.mic", "Say something.", "Diga algo."},
    {"subtitle.speech",
     "Speech recognition runs fully on-device, managed by macOS — there's nothing to download by hand. Pick the "
     "language Wenlow should listen for.",
     "O reconhecimento de fala roda totalmente no dispositivo, gerenciado pelo macOS — não tem nada pra baixar "
     "manualmente. Escolha o idioma que o Wenlow deve escutar."},
    {"subtitle.mic",
     "Wenlow listens for your voice to control CLI sessions. macOS will ask for microphone permission — allow it so "
     "the pill can hear you.",
     "O Wenlow escuta sua voz para controlar sessões de CLI. O macOS vai pedir permissão de microfone — permita para a "
     "pílula te ouvir."},
};

// What this platform says differently, one row per text and language, each with its reason. A text
// listed here is compared with this text instead of the table's.
struct Change {
    // field and lang pick one text. In kLinuxChanges, text replaces the table's entry for that
    // language; in kLinuxAdditions it is the only expected value. The test asserts that reason is
    // not empty for every entry.
    const char *field, *lang, *text, *reason;
};
// The test checks three rules for this list: each field must also appear in kTexts or
// kMicAndSpeechTexts, each (field, lang) pair at most once, and each text must differ from the
// table's.
const Change kLinuxChanges[] = {
    // Prompts go through tmux here; there is no Automation permission and no iTerm2.
    {"subtitle.automation", "en",
     "To send prompts and approvals to Claude Code and other CLIs running in tmux, Wenlow types into their panes — "
     "no extra permission needed.",
     "prompts are typed into tmux panes; no permission is involved"},
    {"subtitle.automation", "pt",
     "Para enviar prompts e aprovações para o Claude Code e outras CLIs rodando no tmux, o Wenlow digita nos painéis "
     "delas — sem permissão extra.",
     "prompts are typed into tmux panes; no permission is involved"},
    {"automationBody", "en", "Wenlow types prompts into tmux on your behalf.", "tmux in place of iTerm2"},
    {"automationBody", "pt", "O Wenlow digita prompts no tmux por você.", "tmux in place of iTerm2"},
    {"automationGranted", "en", "tmux found — Wenlow types your prompts through it.",
     "granted means tmux is installed"},
    {"automationGranted", "pt", "tmux encontrado — o Wenlow digita seus prompts por ele.",
     "granted means tmux is installed"},
    {"automationUnavailable", "en",
     "tmux isn't installed — Wenlow can't type prompts into Claude Code or Codex until it is.",
     "unavailable means tmux is missing, the only way prompts reach Claude Code and Codex"},
    {"automationUnavailable", "pt",
     "O tmux não está instalado — o Wenlow não consegue digitar prompts no Claude Code nem no Codex até ele ser "
     "instalado.",
     "unavailable means tmux is missing, the only way prompts reach Claude Code and Codex"},
    {"summaryAutomation(true)", "en", "Prompts go through tmux", "the summary says what the Automation step says"},
    {"summaryAutomation(true)", "pt", "Prompts passam pelo tmux", "the summary says what the Automation step says"},
    {"summaryAutomation(false)", "en", "tmux not installed — prompts can't be sent",
     "the summary says what the Automation step says"},
    {"summaryAutomation(false)", "pt", "tmux não instalado — sem envio de prompts",
     "the summary says what the Automation step says"},
    // Not a Mac.
    {"subtitle.agents", "en",
     "We'll look for Claude Code and OpenCode on your computer and set up the hooks so their sessions show up in the "
     "pill.",
     "not a Mac"},
    {"subtitle.agents", "pt",
     "Vamos procurar Claude Code e OpenCode no seu computador e configurar os hooks para as sessões aparecerem na "
     "pílula.",
     "not a Mac"},
    {"agentNotFound", "en", "Not found on your computer", "not a Mac"},
    {"agentNotFound", "pt", "Não encontrado no seu computador", "not a Mac"},
    // Words true on a Linux desktop.
    {"notchDesc", "en", "Docked to the top edge of the screen", "no camera housing on a Linux desktop"},
    {"notchDesc", "pt", "Fixo na borda superior da tela", "no camera housing on a Linux desktop"},
    {"subtitle.language", "en",
     "Wenlow will use this in these setup screens only; you can come back here to change it until you finish. The "
     "rest of Wenlow is in English.",
     "the choice is not kept and nothing else can change it"},
    {"subtitle.language", "pt",
     "O Wenlow vai usar esse idioma só nestas telas de configuração; você pode voltar aqui para mudá-lo até terminar. "
     "O resto do Wenlow é em inglês.",
     "the choice is not kept and nothing else can change it"},
    {"githubConnected", "en", "Token saved in the keyring", "the token is stored, never checked with GitHub"},
    {"githubConnected", "pt", "Token salvo no chaveiro", "the token is stored, never checked with GitHub"},
    {"summaryGithub(true)", "en", "GitHub token saved", "the token is stored, never checked with GitHub"},
    {"summaryGithub(true)", "pt", "Token do GitHub salvo", "the token is stored, never checked with GitHub"},

    // Microphone and speech steps.
    {"speechBody", "en", "On-device speech recognition — no audio ever leaves your computer.", "not a Mac"},
    {"speechBody", "pt", "Reconhecimento de fala no dispositivo — nenhum áudio sai do seu computador.", "not a Mac"},
    {"subtitle.speech", "en",
     "Speech recognition runs fully on-device, with the speech packages installed on this computer. Pick the "
     "language Wenlow should listen for.",
     "the languages are the installed speech packages; nothing downloads"},
    {"subtitle.speech", "pt",
     "O reconhecimento de fala roda totalmente no dispositivo, com os pacotes de fala instalados neste computador. "
     "Escolha o idioma que o Wenlow deve ouvir.",
     "the languages are the installed speech packages; nothing downloads"},
    {"dictationLanguageHelper", "en",
     "Language used to transcribe your voice. The languages are the speech packages installed on this computer.",
     "no model downloads on first use"},
    {"dictationLanguageHelper", "pt",
     "Idioma usado para transcrever sua voz. Os idiomas são os pacotes de fala instalados neste computador.",
     "no model downloads on first use"},
    {"subtitle.mic", "en",
     "Wenlow listens for your voice to control CLI sessions. Your desktop's sound settings choose the microphone — "
     "make sure it's on so the pill can hear you.",
     "no system prompt asks for the microphone here"},
    {"subtitle.mic", "pt",
     "O Wenlow escuta sua voz para controlar sessões de CLI. As configurações de som do seu desktop escolhem o "
     "microfone — verifique se ele está ligado para a pílula te ouvir.",
     "no system prompt asks for the microphone here"},
};

// Texts the tables do not have, each with why it exists.
const Change kLinuxAdditions[] = {
    {"calendarTitle", "en", "Calendar",
     "the card names the vdir calendars, not Apple Calendar, in the wizard's language"},
    {"calendarTitle", "pt", "Calendário",
     "the card names the vdir calendars, not Apple Calendar, in the wizard's language"},
    {"calendarNoFolder", "en", "No calendar folder at %1.",
     "access is the calendar folder, so what is missing is named"},
    {"calendarNoFolder", "pt", "Nenhuma pasta de calendários em %1.",
     "access is the calendar folder, so what is missing is named"},
    {"calendarNoCalendar", "en", "%1 holds no calendar.", "access is the calendar folder, so what is missing is named"},
    {"calendarNoCalendar", "pt", "%1 não contém nenhum calendário.",
     "access is the calendar folder, so what is missing is named"},
    {"calendarNotWritable", "en", "The calendars in %1 can't be written.",
     "access is the calendar folder, so what is missing is named"},
    {"calendarNotWritable", "pt", "Os calendários em %1 não podem ser alterados.",
     "access is the calendar folder, so what is missing is named"},
    {"calendarCannotCreate", "en", "Couldn't create a calendar in %1.",
     "a failed creation is reported, not taken as access"},
    {"calendarCannotCreate", "pt", "Não foi possível criar um calendário em %1.",
     "a failed creation is reported, not taken as access"},
    {"calendarNotCalendars", "en", "%1 can't be the calendar folder: it holds more than calendars.",
     "a chosen folder whose other folders would become calendars (the home folder) is refused, and says why"},
    {"calendarNotCalendars", "pt", "%1 não pode ser a pasta de calendários: ela contém mais do que calendários.",
     "a chosen folder whose other folders would become calendars (the home folder) is refused, and says why"},
    {"calendarStrayEntry", "en", "%1 can't be the calendar folder: %2 is neither a calendar nor an event file.",
     "a refused folder names the entry that stands in the way"},
    {"calendarStrayEntry", "pt",
     "%1 não pode ser a pasta de calendários: %2 não é um calendário nem um arquivo de evento.",
     "a refused folder names the entry that stands in the way"},
    {"createCalendar", "en", "Create calendar", "offers to make the missing calendar folder"},
    {"createCalendar", "pt", "Criar calendário", "offers to make the missing calendar folder"},
    {"chooseCalendarFolder", "en", "Choose folder…", "offers an existing vdir folder instead"},
    {"chooseCalendarFolder", "pt", "Escolher pasta…", "offers an existing vdir folder instead"},
    {"applyingChoices", "en", "Applying your choices…", "Finish shows that it is still applying the switches"},
    {"applyingChoices", "pt", "Aplicando suas escolhas…", "Finish shows that it is still applying the switches"},
    {"noSpeechModelSuffix", "en", " — no speech model", "a language without an installed model is marked"},
    {"noSpeechModelSuffix", "pt", " — sem modelo de fala", "a language without an installed model is marked"},
    {"dictationNoModel", "en", "No speech model is installed. Install the pocketsphinx-en-us package.",
     "a missing speech package is named, not blamed on the language"},
    {"dictationNoModel", "pt", "Nenhum modelo de fala instalado. Instale o pacote pocketsphinx-en-us.",
     "a missing speech package is named, not blamed on the language"},
    {"micNoDevice", "en", "No microphone found.", "Linux has no per-application refusal: the real cause is shown"},
    {"micNoDevice", "pt", "Nenhum microfone encontrado.",
     "Linux has no per-application refusal: the real cause is shown"},
    {"micNoServer", "en", "No sound server is running.",
     "Linux has no per-application refusal: the real cause is shown"},
    {"micNoServer", "pt", "Nenhum servidor de som em execução.",
     "Linux has no per-application refusal: the real cause is shown"},
    {"micServerNotAnswering", "en", "The sound server is not answering. Try again in a moment.",
     "a server that takes the connection and never answers is not blamed on the microphone"},
    {"micServerNotAnswering", "pt", "O servidor de som não está respondendo. Tente de novo em instantes.",
     "a server that takes the connection and never answers is not blamed on the microphone"},
    {"micServerRestarted", "en", "The sound server restarted. Try again.",
     "a server that ended under the test and runs again is not said to be missing"},
    {"micServerRestarted", "pt", "O servidor de som reiniciou. Tente de novo.",
     "a server that ended under the test and runs again is not said to be missing"},
    {"micNoPulseLayer", "en", "PipeWire is running without its PulseAudio layer. Install or start pipewire-pulse.",
     "PipeWire alone cannot be recorded from: the missing layer is named"},
    {"micNoPulseLayer", "pt",
     "O PipeWire está em execução sem a camada PulseAudio. Instale ou inicie o pipewire-pulse.",
     "PipeWire alone cannot be recorded from: the missing layer is named"},
    {"micTryAgain", "en", "Try again", "a device or sound server that appears later is found again"},
    {"micTryAgain", "pt", "Tentar de novo", "a device or sound server that appears later is found again"},
    {"micMeterFailed", "en", "The microphone could not be opened.", "the level meter's failure is shown, not hidden"},
    {"micMeterFailed", "pt", "Não foi possível abrir o microfone.", "the level meter's failure is shown, not hidden"},
    {"micStarting", "en", "Opening the microphone…",
     "the sound server may answer late: neither working nor failed is said before it does"},
    {"micStarting", "pt", "Abrindo o microfone…",
     "the sound server may answer late: neither working nor failed is said before it does"},
    {"githubSaveFailed", "en", "Couldn't save the token in the keyring — GitHub is not connected.",
     "a failed keyring write is not reported as a connection"},
    {"githubSaveFailed", "pt", "Não foi possível salvar o token no chaveiro — o GitHub não está conectado.",
     "a failed keyring write is not reported as a connection"},
    {"approvalsNoAgent", "en", "No coding agent found — there's nothing to install the hook into.",
     "the approvals switch shows off, and says why, when no agent is found"},
    {"approvalsNoAgent", "pt", "Nenhum agente de código encontrado — não há onde instalar o hook.",
     "the approvals switch shows off, and says why, when no agent is found"},
    {"approvalsRemoveFailed(~/.claude/settings.json)", "en",
     "Couldn't turn the hook off — ~/.claude/settings.json can't be changed, so the hook stays on.",
     "a hook that could not be taken out is reported where the switch was turned"},
    {"approvalsRemoveFailed(~/.claude/settings.json)", "pt",
     "Não foi possível desativar o hook — ~/.claude/settings.json não pode ser alterado, então o hook continua ativo.",
     "a hook that could not be taken out is reported where the switch was turned"},
    {"statusLineOffFailed(~/.claude/settings.json)", "en",
     "Couldn't turn the status line off — ~/.claude/settings.json can't be changed, so it stays on.",
     "a status line that could not be taken out is reported where the switch was turned"},
    {"statusLineOffFailed(~/.claude/settings.json)", "pt",
     "Não foi possível desativar a status line — ~/.claude/settings.json não pode ser alterado, então ela continua "
     "ativa.",
     "a status line that could not be taken out is reported where the switch was turned"},
    {"statusLineOffNotJson(~/.claude/settings.json)", "en",
     "Couldn't turn the status line off — ~/.claude/settings.json isn't valid JSON, so it stays on.",
     "settings that cannot be parsed are never written over, and the switch says so"},
    {"statusLineOffNotJson(~/.claude/settings.json)", "pt",
     "Não foi possível desativar a status line — ~/.claude/settings.json não é um JSON válido, então ela continua "
     "ativa.",
     "settings that cannot be parsed are never written over, and the switch says so"},
    {"statusLineOnFailed(~/.claude/settings.json)", "en",
     "Couldn't turn the status line on — ~/.claude/settings.json can't be changed.",
     "a failed install turns the switch back off and says why, not shown as installed"},
    {"statusLineOnFailed(~/.claude/settings.json)", "pt",
     "Não foi possível ativar a status line — ~/.claude/settings.json não pode ser alterado.",
     "a failed install turns the switch back off and says why, not shown as installed"},
    {"statusLineOnNotJson(~/.claude/settings.json)", "en",
     "Couldn't turn the status line on — ~/.claude/settings.json isn't valid JSON.",
     "settings that cannot be parsed are never written over, and the switch says so"},
    {"statusLineOnNotJson(~/.claude/settings.json)", "pt",
     "Não foi possível ativar a status line — ~/.claude/settings.json não é um JSON válido.",
     "settings that cannot be parsed are never written over, and the switch says so"},
    {"statusLineClaudeNotFound", "en",
     "Claude Code wasn't found on your computer — there's no status line to show usage in.",
     "the status-line switch shows off, and says why, when Claude Code is not found"},
    {"statusLineClaudeNotFound", "pt",
     "O Claude Code não foi encontrado no seu computador — não há status line onde mostrar o uso.",
     "the status-line switch shows off, and says why, when Claude Code is not found"},
    {"githubWaiting", "en", "Waiting for the keyring… If it asks for a password, answer it to save the token.",
     "the keyring may ask the user first; Connect shows that it waits for that answer"},
    {"githubWaiting", "pt", "Aguardando o chaveiro… Se ele pedir uma senha, responda para salvar o token.",
     "the keyring may ask the user first; Connect shows that it waits for that answer"},
    {"statusLineNoClaude", "en", "Couldn't turn the status line on — run Claude Code once to create ~/.claude.",
     "Claude Code's folder is its own to create: the switch says what to do"},
    {"statusLineNoClaude", "pt",
     "Não foi possível ativar a status line — execute o Claude Code uma vez para criar ~/.claude.",
     "Claude Code's folder is its own to create: the switch says what to do"},
};

// Step names in step order, so index i pairs with titles[i] and subtitles[i]; "title.done"
// resolves to titles[10].
const char *const kStepNames[] = {"language", "welcome",   "shape",      "speech",       "mic", "automation",
                                  "agents",   "approvals", "statusLine", "integrations", "done"};

// The text `field` names in `s`; a null QString when it names nothing.
QString textOf(const OnboardingStrings &s, const QString &field) {
    // Step fields are tried first, so "title.<step>" and "subtitle.<step>" never reach the map
    // lookup.
    for (int i = 0; i < kOnboardingStepCount; ++i) {
        if (field == QLatin1String("title.") + QLatin1String(kStepNames[i])) return s.titles[i];
        if (field == QLatin1String("subtitle.") + QLatin1String(kStepNames[i])) return s.subtitles[i];
    }
    // A field with no parenthesis is a plain field; one with a parenthesis is a call to rebuild.
    const int open = field.indexOf(QLatin1Char('('));
    if (open < 0) {
        const QVariantMap map = s.toMap();
        // For an unknown name the contains check gives a null QString, which the caller tells
        // apart from a field holding an empty text.
        return map.contains(field) ? map.value(field).toString() : QString();
    }
    // Takes the text between "(" and the last character, which must be ")". For
    // "summaryMic(true)", 16 characters with "(" at 10, name is "summaryMic" and arg is mid(11,
    // 4), "true"; "systemLanguageOption()" gives an empty arg.
    const QString name = field.left(open), arg = field.mid(open + 1, field.size() - open - 2);
    // Only the exact argument "true" turns the flag on; "false" or any other text gives off.
    const bool on = arg == QLatin1String("true");
    if (name == QLatin1String("systemLanguageOption")) return s.systemLanguageOption(arg);
    if (name == QLatin1String("summaryShape")) return s.summaryShape(arg);
    // Uses the one-argument summaryMic, the form that gives the enabled or pending row.
    if (name == QLatin1String("summaryMic")) return s.summaryMic(on);
    if (name == QLatin1String("summaryAutomation")) return s.summaryAutomation(on);
    if (name == QLatin1String("summaryApprovals")) return s.summaryApprovals(on);
    if (name == QLatin1String("summaryStatusLine")) return s.summaryStatusLine(on);
    if (name == QLatin1String("summaryGithub")) return s.summaryGithub(on);
    // These builders take the path from the field, such as "~/.claude/settings.json", and put it
    // into their text.
    if (name == QLatin1String("approvalsRemoveFailed")) return s.approvalsRemoveFailed(arg);
    if (name == QLatin1String("statusLineOffFailed")) return s.statusLineOffFailed(arg);
    if (name == QLatin1String("statusLineOffNotJson")) return s.statusLineOffNotJson(arg);
    if (name == QLatin1String("statusLineOnFailed")) return s.statusLineOnFailed(arg);
    if (name == QLatin1String("statusLineOnNotJson")) return s.statusLineOnNotJson(arg);
    // An unknown builder name gives a null QString, which the caller reports as "no such text".
    return QString();
}

} // namespace

// Compares every wizard text with the tables, using the listed Linux change where one exists. It
// then checks each addition, and finally that the lists cover every key toMap exposes.
TEST(StringsTest, EveryTextMatchesTheTablesWithTheLinuxChangesListed) {
    std::map<std::pair<QString, QString>, QString> changed;
    // Builds the replacement map keyed by field and language; emplace's second member is false for
    // a key already present, so an entry listed twice fails.
    for (const Change &c : kLinuxChanges) {
        // *c.reason is the first character, so an empty reason fails the assertion.
        ASSERT_TRUE(*c.reason) << c.field;
        ASSERT_TRUE(
            changed
                .emplace(std::pair{QString::fromUtf8(c.field), QString::fromLatin1(c.lang)}, QString::fromUtf8(c.text))
                .second)
            << "listed twice: " << c.field << " " << c.lang;
    }
    // covered collects every field name any list checks; compared counts the text comparisons
    // made.
    QSet<QString> covered;
    int compared = 0;
    // Checks one row in both languages: the expected text is the listed change if one exists,
    // otherwise the table's text.
    auto check = [&](const TextRow &row) {
        const QString field = QString::fromUtf8(row.field);
        covered.insert(field);
        for (const auto &[lang, strings, table] :
             {std::tuple{"en", &OnboardingStrings::en(), row.en}, std::tuple{"pt", &OnboardingStrings::pt(), row.pt}}) {
            const auto change = changed.find({field, QString::fromLatin1(lang)});
            const QString expected = change != changed.end() ? change->second : QString::fromUtf8(table);
            const QString actual = textOf(*strings, field);
            // A null result means textOf could not resolve the field, so the row names a text that
            // does not exist.
            EXPECT_FALSE(actual.isNull()) << "no such text: " << row.field;
            EXPECT_EQ(actual, expected) << row.field << " (" << lang << ")";
            if (change != changed.end()) {
                // A change equal to the table's text would change nothing, so it is reported.
                EXPECT_NE(expected, QString::fromUtf8(table))
                    << "listed as changed but equal to the table: " << row.field;
            }
            // Each row adds two comparisons, one per language.
            ++compared;
        }
    };
    for (const TextRow &row : kTexts)
        check(row);
    for (const TextRow &row : kMicAndSpeechTexts)
        check(row);
    // A change whose field no row names would never be compared, so every change must match some
    // row.
    for (const Change &c : kLinuxChanges)
        EXPECT_TRUE(covered.contains(QString::fromUtf8(c.field))) << "no such row: " << c.field;
    for (const Change &c : kLinuxAdditions) {
        ASSERT_TRUE(*c.reason) << c.field;
        // Any language other than "pt" is compared with the English texts.
        const OnboardingStrings &s =
            QLatin1String(c.lang) == QLatin1String("pt") ? OnboardingStrings::pt() : OnboardingStrings::en();
        EXPECT_EQ(textOf(s, QString::fromUtf8(c.field)), QString::fromUtf8(c.text)) << c.field << " (" << c.lang << ")";
        // Additions count as covered, so their map keys pass the check below.
        covered.insert(QString::fromUtf8(c.field));
        ++compared;
    }
    // Every text the views can show is in one of the lists: none slips in unchecked.
    for (const QString &key : OnboardingStrings::en().toMap().keys()) {
        // The titles and subtitles lists are left out here, since their entries are checked
        // through the "title.<step>" and "subtitle.<step>" rows.
        if (key != QLatin1String("titles") && key != QLatin1String("subtitles")) {
            EXPECT_TRUE(covered.contains(key)) << "not in any list: " << key.toStdString();
        }
    }
    // Each row counts twice and each addition once, so this floor fails the test if the lists
    // shrink below 140 comparisons.
    EXPECT_GE(compared, 140);
}

} // namespace
} // namespace wenlow
