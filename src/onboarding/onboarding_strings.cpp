/*
 * Builds the onboarding wizard's text in English and Portuguese and hands it out as two shared,
 * read-only tables. makeEnglish and makePortuguese fill the fields of an OnboardingStrings and
 * copy the switch failure texts from SwitchReasons through reasons. en() and pt() each build their
 * table once, on first call, and return a reference to it. The summary methods compose the final
 * step's lines at call time, picking the language from the portuguese flag. toMap flattens the
 * table into a QVariantMap keyed by member names, with titles and subtitles as ordered lists.
 */
#include "onboarding/onboarding_strings.h"

#include "integrations/switch_reasons.h"

namespace wenlow {
namespace {

// Shorthand for QStringLiteral, so each text's string data is built at compile time rather than
// converted from a C string at run time; it is undefined again at the end of the namespace, so it
// does not leak past this file's definitions.
#define S(x) QStringLiteral(x)

// The switches' reasons are the ones the preferences show too.
void reasons(OnboardingStrings &s, const SwitchReasons &r) {
    // The eight fields are copied one by one, so a reason added to SwitchReasons reaches the
    // wizard only once it is also assigned here.
    s.approvalsNoAgent = r.approvalsNoAgent;
    s.approvalsRemoveFailedTemplate = r.approvalsRemoveFailedTemplate;
    s.statusLineClaudeNotFound = r.statusLineClaudeNotFound;
    s.statusLineNoClaude = r.statusLineNoClaude;
    s.statusLineOffFailedTemplate = r.statusLineOffFailedTemplate;
    s.statusLineOffNotJsonTemplate = r.statusLineOffNotJsonTemplate;
    s.statusLineOnFailedTemplate = r.statusLineOnFailedTemplate;
    s.statusLineOnNotJsonTemplate = r.statusLineOnNotJsonTemplate;
}

// Fills the English table; a field assigned here needs a Portuguese twin in makePortuguese, since
// a field left out keeps whatever OnboardingStrings initialises it to.
OnboardingStrings makeEnglish() {
    // portuguese is never set in this function, so the summary methods answer in English here only
    // through the member's default value.
    OnboardingStrings s;
    s.windowTitle = S("Welcome to Wenlow");
    s.back = S("Back");
    s.continueLabel = S("Continue");
    s.finish = S("Open Wenlow");
    s.openPreferences = S("Open Preferences");
    // One title per wizard step, in step order: the eleven entries run from the language choice to
    // the final screen. titles[i] pairs with subtitles[i], so adding or moving a step means
    // changing both lists in both languages.
    s.titles = {S("Choose your language."),
                S("Welcome to Wenlow."),
                S("Pick a shape."),
                S("Speech recognition."),
                S("Say something."),
                S("Control your sessions."),
                S("Connect your coding agents."),
                S("Approve actions from the pill."),
                S("See your usage at a glance."),
                S("Connect your tools."),
                S("All set.")};
    // Same eleven steps in the same order as titles; an entry out of place would put one step's
    // subtitle under another step's title.
    s.subtitles = {
        // The choice lasts as long as the wizard: the rest of Wenlow is in English.
        S("Wenlow will use this in these setup screens only; you can come back here to change it until you finish. "
          "The rest of Wenlow is in English."),
        S("Your voice — as a floating pill or notch — over your CLI coding sessions. Let's set a few things up, it "
          "only takes a minute."),
        S("One voice, two shapes — the same loop underneath. You can switch anytime in Preferences."),
        // The languages are the speech packages installed on the system; nothing is downloaded.
        S("Speech recognition runs fully on-device, with the speech packages installed on this computer. Pick the "
          "language Wenlow should listen for."),
        // No system prompt asks for the microphone: the desktop's sound settings decide.
        S("Wenlow listens for your voice to control CLI sessions. Your desktop's sound settings choose the "
          "microphone — make sure it's on so the pill can hear you."),
        // Prompts are typed into tmux panes; no permission is involved.
        S("To send prompts and approvals to Claude Code and other CLIs running in tmux, Wenlow types into their "
          "panes — no extra permission needed."),
        S("We'll look for Claude Code and OpenCode on your computer and set up the hooks so their sessions show up "
          "in the pill."),
        S("Wenlow can install a hook so you can approve or reject CLI actions — file edits, commands — right from "
          "the pill instead of the terminal."),
        S("Show your Claude plan usage — session and weekly limits — directly in your terminal's status line."),
        S("Optional — link your calendar and GitHub so the pill knows more about your day."),
        S("Wenlow is ready. Open a CLI session in your terminal and say something to the pill.")};
    s.pillName = S("Floating pill");
    s.pillDesc = S("Drag it anywhere · any display");
    s.notchName = S("Notch");
    s.notchDesc = S("Docked to the top edge of the screen");
    s.speechBody = S("On-device speech recognition — no audio ever leaves your computer.");
    s.dictationLanguageLabel = S("Dictation language");
    s.dictationLanguageHelper =
        S("Language used to transcribe your voice. The languages are the speech packages installed on this computer.");
    // These three are fragments meant to be joined with other text. systemLanguagePrefix opens a
    // parenthesis it does not close, and noSpeechModelSuffix and dictationWillUsePrefix keep their
    // leading or trailing space so the joined text reads as one phrase.
    s.systemLanguagePrefix = S("System language (");
    s.noSpeechModelSuffix = S(" — no speech model");
    s.dictationWillUsePrefix = S("Dictation will use ");
    // Names a package to install; the Portuguese text names the same package, since a package name
    // is not translated.
    s.dictationNoModel = S("No speech model is installed. Install the pocketsphinx-en-us package.");
    s.enableMic = S("Enable microphone");
    s.listening = S("Listening…");
    s.micGranted = S("Perfect — your mic works.");
    s.micStarting = S("Opening the microphone…");
    s.micDenied = S("Microphone access denied.");
    s.micMeterFailed = S("The microphone could not be opened.");
    s.micNoDevice = S("No microphone found.");
    s.micNoServer = S("No sound server is running.");
    // These sound-server and device texts correspond in meaning to the five problem codes
    // summaryMic recognises, but summaryMic does not read these fields: it has its own shorter
    // wording.
    s.micNoPulseLayer = S("PipeWire is running without its PulseAudio layer. Install or start pipewire-pulse.");
    s.micServerNotAnswering = S("The sound server is not answering. Try again in a moment.");
    s.micServerRestarted = S("The sound server restarted. Try again.");
    s.micTryAgain = S("Try again");
    s.openMicSettings = S("Open Settings");
    s.automationBody = S("Wenlow types prompts into tmux on your behalf.");
    s.enableAutomation = S("Enable Automation");
    // Granted means tmux is installed, unavailable that it is not: tmux is how prompts reach the
    // agents here, and no permission is involved.
    s.automationGranted = S("tmux found — Wenlow types your prompts through it.");
    s.automationDenied = S("Automation access denied.");
    s.automationUnavailable =
        S("tmux isn't installed — Wenlow can't type prompts into Claude Code or Codex until it is.");
    s.openAutomationSettings = S("Open Settings");
    s.installHook = S("Install hook");
    s.agentDetecting = S("Detecting…");
    s.agentFoundNoHook = S("Found — ready to install");
    s.agentInstalled = S("Found · hook installed");
    s.agentNotFound = S("Not found on your computer");
    s.agentComingSoon = S("Support coming soon");
    s.approvalsToggleLabel = S("Install approvals hook");
    s.statusLineToggleLabel = S("Show usage in status line");
    s.toggleHelper = S("You can turn this off anytime in Preferences.");
    // Copies the English switch reasons; makePortuguese passes SwitchReasons::portuguese()
    // instead, so each table stays in one language.
    reasons(s, SwitchReasons::english());
    s.meterSession = S("Session (5h)");
    s.meterWeekly = S("Weekly");
    s.noUsageYet = S("No usage data yet — it'll show up once you use a session.");
    s.sessionsTitle = S("Sessions");
    s.sessionsDesc = S("Automatically shows your running CLI sessions.");
    s.alwaysOn = S("Always on");
    s.calendarDesc = S("See your schedule from the pill.");
    s.calendarDenied = S("Calendar access denied.");
    s.openSettings = S("Open Settings");
    s.githubDesc = S("Paste a personal access token to unlock PR context.");
    s.connect = S("Connect");
    s.githubConnected = S("Token saved in the keyring");
    s.githubWaiting = S("Waiting for the keyring… If it asks for a password, answer it to save the token.");
    s.githubSaveFailed = S("Couldn't save the token in the keyring — GitHub is not connected.");
    // Written in capitals as-is; nothing in this file changes its case.
    s.whatsOn = S("HERE'S WHAT'S ON");
    s.calendarTitle = S("Calendar");
    // %1 and %2 are positional placeholders in the QString::arg style. A translation may reorder
    // the words around them but must keep each placeholder, or the folder or entry it names drops
    // out of the message.
    s.calendarNoFolder = S("No calendar folder at %1.");
    s.calendarNoCalendar = S("%1 holds no calendar.");
    s.calendarNotWritable = S("The calendars in %1 can't be written.");
    s.calendarCannotCreate = S("Couldn't create a calendar in %1.");
    s.calendarNotCalendars = S("%1 can't be the calendar folder: it holds more than calendars.");
    s.calendarStrayEntry = S("%1 can't be the calendar folder: %2 is neither a calendar nor an event file.");
    s.createCalendar = S("Create calendar");
    s.chooseCalendarFolder = S("Choose folder…");
    s.applyingChoices = S("Applying your choices…");
    return s;
}

// Mirrors makeEnglish field for field and in the same order, so the two tables can be compared
// line by line when a text is added.
OnboardingStrings makePortuguese() {
    OnboardingStrings s;
    // The only place portuguese becomes true. Every summary method branches on it, so a table
    // picks its summary language without the caller passing one.
    s.portuguese = true;
    s.windowTitle = S("Bem-vindo ao Wenlow");
    s.back = S("Voltar");
    s.continueLabel = S("Continuar");
    s.finish = S("Abrir Wenlow");
    s.openPreferences = S("Abrir Preferências");
    // Kept at eleven entries in the English step order, so index i names the same step in either
    // language.
    s.titles = {S("Escolha seu idioma."),
                S("Bem-vindo ao Wenlow."),
                S("Escolha um formato."),
                S("Reconhecimento de fala."),
                S("Diga algo."),
                S("Controle suas sessões."),
                S("Conecte seus agentes de código."),
                S("Aprove ações direto da pílula."),
                S("Veja seu uso rapidamente."),
                S("Conecte suas ferramentas."),
                S("Tudo pronto.")};
    // Same eleven-entry order as the Portuguese titles and the English subtitles.
    s.subtitles = {
        S("O Wenlow vai usar esse idioma só nestas telas de configuração; você pode voltar aqui para mudá-lo até "
          "terminar. O resto do Wenlow é em inglês."),
        S("Sua voz — como uma pílula flutuante ou notch — sobre suas sessões de CLI. Vamos configurar algumas coisas, "
          "leva menos de um minuto."),
        S("Uma voz, dois formatos — o mesmo loop por baixo. Você pode trocar quando quiser em Preferências."),
        S("O reconhecimento de fala roda totalmente no dispositivo, com os pacotes de fala instalados neste "
          "computador. "
          "Escolha o idioma que o Wenlow deve ouvir."),
        S("O Wenlow escuta sua voz para controlar sessões de CLI. As configurações de som do seu desktop escolhem o "
          "microfone — verifique se ele está ligado para a pílula te ouvir."),
        S("Para enviar prompts e aprovações para o Claude Code e outras CLIs rodando no tmux, o Wenlow digita nos "
          "painéis delas — sem permissão extra."),
        S("Vamos procurar Claude Code e OpenCode no seu computador e configurar os hooks para as sessões aparecerem "
          "na pílula."),
        S("O Wenlow pode instalar um hook para você aprovar ou recusar ações da CLI — edições, comandos — direto na "
          "pílula em vez do terminal."),
        S("Mostra o uso do seu plano Claude — limites de sessão e semanal — direto na status line do terminal."),
        S("Opcional — conecte sua agenda e o GitHub para a pílula saber mais sobre seu dia."),
        S("O Wenlow está pronto. Abra uma sessão de CLI no terminal e diga algo para a pílula.")};
    s.pillName = S("Pílula flutuante");
    s.pillDesc = S("Arraste para qualquer lugar · qualquer tela");
    s.notchName = S("Notch");
    s.notchDesc = S("Fixo na borda superior da tela");
    s.speechBody = S("Reconhecimento de fala no dispositivo — nenhum áudio sai do seu computador.");
    s.dictationLanguageLabel = S("Idioma do ditado");
    s.dictationLanguageHelper =
        S("Idioma usado para transcrever sua voz. Os idiomas são os pacotes de fala instalados neste computador.");
    s.systemLanguagePrefix = S("Idioma do sistema (");
    s.noSpeechModelSuffix = S(" — sem modelo de fala");
    s.dictationWillUsePrefix = S("O ditado usará ");
    s.dictationNoModel = S("Nenhum modelo de fala instalado. Instale o pacote pocketsphinx-en-us.");
    s.enableMic = S("Ativar microfone");
    s.listening = S("Ouvindo…");
    s.micGranted = S("Perfeito — seu microfone funciona.");
    s.micStarting = S("Abrindo o microfone…");
    s.micDenied = S("Acesso ao microfone negado.");
    s.micMeterFailed = S("Não foi possível abrir o microfone.");
    s.micNoDevice = S("Nenhum microfone encontrado.");
    s.micNoServer = S("Nenhum servidor de som em execução.");
    s.micNoPulseLayer = S("O PipeWire está em execução sem a camada PulseAudio. Instale ou inicie o pipewire-pulse.");
    s.micServerNotAnswering = S("O servidor de som não está respondendo. Tente de novo em instantes.");
    s.micServerRestarted = S("O servidor de som reiniciou. Tente de novo.");
    s.micTryAgain = S("Tentar de novo");
    s.openMicSettings = S("Abrir Ajustes");
    s.automationBody = S("O Wenlow digita prompts no tmux por você.");
    s.enableAutomation = S("Ativar Automação");
    s.automationGranted = S("tmux encontrado — o Wenlow digita seus prompts por ele.");
    s.automationDenied = S("Acesso de Automação negado.");
    s.automationUnavailable =
        S("O tmux não está instalado — o Wenlow não consegue digitar prompts no Claude Code nem no Codex até ele "
          "ser instalado.");
    s.openAutomationSettings = S("Abrir Ajustes");
    s.installHook = S("Instalar hook");
    s.agentDetecting = S("Detectando…");
    s.agentFoundNoHook = S("Encontrado — pronto para instalar");
    s.agentInstalled = S("Encontrado · hook instalado");
    s.agentNotFound = S("Não encontrado no seu computador");
    s.agentComingSoon = S("Suporte em breve");
    s.approvalsToggleLabel = S("Instalar hook de aprovações");
    s.statusLineToggleLabel = S("Mostrar uso na status line");
    s.toggleHelper = S("Você pode desativar isso quando quiser em Preferências.");
    reasons(s, SwitchReasons::portuguese());
    s.meterSession = S("Sessão (5h)");
    s.meterWeekly = S("Semanal");
    s.noUsageYet = S("Ainda sem dados de uso — aparece assim que você usar uma sessão.");
    s.sessionsTitle = S("Sessões");
    s.sessionsDesc = S("Mostra automaticamente suas sessões de CLI em execução.");
    s.alwaysOn = S("Sempre ativo");
    s.calendarDesc = S("Veja sua agenda pela pílula.");
    s.calendarDenied = S("Acesso ao calendário negado.");
    s.openSettings = S("Abrir Ajustes");
    s.githubDesc = S("Cole um token de acesso pessoal para desbloquear contexto de PRs.");
    s.connect = S("Conectar");
    s.githubConnected = S("Token salvo no chaveiro");
    s.githubWaiting = S("Aguardando o chaveiro… Se ele pedir uma senha, responda para salvar o token.");
    s.githubSaveFailed = S("Não foi possível salvar o token no chaveiro — o GitHub não está conectado.");
    s.whatsOn = S("O QUE ESTÁ ATIVO");
    s.calendarTitle = S("Calendário");
    s.calendarNoFolder = S("Nenhuma pasta de calendários em %1.");
    s.calendarNoCalendar = S("%1 não contém nenhum calendário.");
    s.calendarNotWritable = S("Os calendários em %1 não podem ser alterados.");
    s.calendarCannotCreate = S("Não foi possível criar um calendário em %1.");
    s.calendarNotCalendars = S("%1 não pode ser a pasta de calendários: ela contém mais do que calendários.");
    s.calendarStrayEntry =
        S("%1 não pode ser a pasta de calendários: %2 não é um calendário nem um arquivo de evento.");
    s.createCalendar = S("Criar calendário");
    s.chooseCalendarFolder = S("Escolher pasta…");
    s.applyingChoices = S("Aplicando suas escolhas…");
    return s;
}

} // namespace

// Built on the first call only. C++ initialises a function-local static exactly once, even when
// several threads make the first call together, and the returned reference stays valid until the
// program exits.
const OnboardingStrings &OnboardingStrings::en() {
    static const OnboardingStrings s = makeEnglish();
    return s;
}

// Same once-only construction as en(); the two tables are independent, so calling one never builds
// the other.
const OnboardingStrings &OnboardingStrings::pt() {
    static const OnboardingStrings s = makePortuguese();
    return s;
}

// The prefix is picked by language and name is appended untouched. For example, "Notch" gives
// "Shape: Notch" in English or "Formato: Notch" in Portuguese; name itself is not translated here.
QString OnboardingStrings::summaryShape(const QString &name) const {
    return (portuguese ? S("Formato: ") : S("Shape: ")) + name;
}
// on takes precedence over problem. With on true, the problem is ignored and the result is
// "Microphone enabled". With on false and an empty problem, the result is "Microphone pending".
QString OnboardingStrings::summaryMic(bool on, const QString &problem) const {
    if (!on && !problem.isEmpty()) {
        // The problem is matched by exact equality against five fixed codes, so at most one flag
        // is true and the order of the ternary chains below does not change the result. Any other
        // non-empty code falls through to the generic "could not be opened" ending.
        const bool server = problem == QLatin1String("noSoundServer"), layer = problem == QLatin1String("noPulseLayer"),
                   device = problem == QLatin1String("noMicrophone"),
                   silent = problem == QLatin1String("soundServerNotAnswering"),
                   restarted = problem == QLatin1String("soundServerRestarted");
        // For example, on false with problem "noPulseLayer" yields "Microfone não grava — o
        // PipeWire está sem a camada PulseAudio".
        if (portuguese)
            return S("Microfone não grava — ") + (server   ? S("nenhum servidor de som em execução")
                                                  : layer  ? S("o PipeWire está sem a camada PulseAudio")
                                                  : silent ? S("o servidor de som não está respondendo")
                                                  : restarted ? S("o servidor de som reiniciou")
                                                  : device ? S("nenhum microfone encontrado")
                                                           : S("não foi possível abri-lo"));
        // English twin of the chain above, with the same branch order. For example, problem
        // "soundServerRestarted" yields "Microphone can't record — the sound server restarted".
        return S("Microphone can't record — ") + (server   ? S("no sound server is running")
                                                  : layer  ? S("PipeWire has no PulseAudio layer")
                                                  : silent ? S("the sound server is not answering")
                                                  : restarted ? S("the sound server restarted")
                                                  : device ? S("no microphone found")
                                                           : S("it could not be opened"));
    }
    // Reached either with on true or with on false and no problem code.
    if (portuguese) return on ? S("Microfone ativado") : S("Microfone pendente");
    return on ? S("Microphone enabled") : S("Microphone pending");
}
// The same thing the Automation step says: whether tmux, the way prompts reach the agents, is there.
QString OnboardingStrings::summaryAutomation(bool on) const {
    // Off means tmux was not found rather than that a permission was refused, so the text names
    // the missing tool.
    if (portuguese) return on ? S("Prompts passam pelo tmux") : S("tmux não instalado — sem envio de prompts");
    return on ? S("Prompts go through tmux") : S("tmux not installed — prompts can't be sent");
}
// Like the status-line and GitHub summaries, this returns one finished line in the table's
// language and looks only at the on flag.
QString OnboardingStrings::summaryApprovals(bool on) const {
    if (portuguese) return on ? S("Hook de aprovações instalado") : S("Hook de aprovações desativado");
    return on ? S("Approvals hook installed") : S("Approvals hook off");
}
QString OnboardingStrings::summaryStatusLine(bool on) const {
    if (portuguese) return on ? S("Status line ativada") : S("Status line desativada");
    return on ? S("Status line enabled") : S("Status line off");
}
QString OnboardingStrings::summaryGithub(bool on) const {
    // Saved is all that is known: nothing asks GitHub whether the token works.
    if (portuguese) return on ? S("Token do GitHub salvo") : S("GitHub não conectado");
    return on ? S("GitHub token saved") : S("GitHub not connected");
}

// Flattens the table into name-to-text pairs keyed by the C++ member name, so renaming a member
// also changes the key any consumer of the map looks up.
QVariantMap OnboardingStrings::toMap() const {
    QVariantMap m;
// #name stringizes the argument, so F(back) inserts the key "back" with the value of the member
// back. The macro is local to this method and is undefined right after the list.
#define F(name) m.insert(QStringLiteral(#name), name)
    F(back);
    F(continueLabel);
    F(finish);
    F(openPreferences);
    F(pillName);
    F(pillDesc);
    F(notchName);
    F(notchDesc);
    F(speechBody);
    F(dictationLanguageLabel);
    F(dictationLanguageHelper);
    F(noSpeechModelSuffix);
    F(dictationNoModel);
    F(enableMic);
    F(listening);
    F(micGranted);
    F(micStarting);
    F(micDenied);
    F(micMeterFailed);
    F(micNoDevice);
    F(micNoServer);
    F(micNoPulseLayer);
    F(micServerNotAnswering);
    F(micServerRestarted);
    F(micTryAgain);
    F(openMicSettings);
    F(automationBody);
    F(enableAutomation);
    F(automationGranted);
    F(automationDenied);
    F(automationUnavailable);
    F(openAutomationSettings);
    F(installHook);
    F(agentDetecting);
    F(agentFoundNoHook);
    F(agentInstalled);
    F(agentNotFound);
    F(agentComingSoon);
    F(approvalsToggleLabel);
    F(statusLineToggleLabel);
    F(toggleHelper);
    // Only three of the eight reasons copied from SwitchReasons are exported. The template
    // reasons, windowTitle, systemLanguagePrefix, dictationWillUsePrefix and the portuguese flag
    // never reach the map.
    F(approvalsNoAgent);
    F(statusLineNoClaude);
    F(statusLineClaudeNotFound);
    F(meterSession);
    F(meterWeekly);
    F(noUsageYet);
    F(sessionsTitle);
    F(sessionsDesc);
    F(alwaysOn);
    F(calendarDesc);
    F(calendarDenied);
    F(openSettings);
    F(githubDesc);
    F(connect);
    F(githubConnected);
    F(githubSaveFailed);
    F(githubWaiting);
    F(whatsOn);
    F(calendarTitle);
    F(calendarNoFolder);
    F(calendarNoCalendar);
    F(calendarNotWritable);
    F(calendarCannotCreate);
    F(calendarNotCalendars);
    F(calendarStrayEntry);
    F(createCalendar);
    F(chooseCalendarFolder);
    F(applyingChoices);
#undef F
    // titles and subtitles are copied entry by entry into QVariantLists, keeping step order. An
    // empty source list still produces its key, holding an empty list.
    QVariantList t, st;
    for (const auto &x : titles)
        t.append(x);
    for (const auto &x : subtitles)
        st.append(x);
    m.insert(QStringLiteral("titles"), t);
    m.insert(QStringLiteral("subtitles"), st);
    return m;
}

#undef S

} // namespace wenlow
