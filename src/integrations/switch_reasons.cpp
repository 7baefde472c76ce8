/*
 * Holds the English and Portuguese texts shown when turning a hook or status-line switch fails,
 * and fills a file into their templates. Each language is one function-local static SwitchReasons,
 * built on first use and shared after that. statusLine picks a text from a StatusLineFailure's
 * reason and from whether the switch was being turned on. Files go through paths::homeRelative
 * before they replace the %1.
 */
#include "integrations/switch_reasons.h"

#include "platform/paths.h"

namespace wenlow {

#define S(x) QStringLiteral(x)

const SwitchReasons &SwitchReasons::english() {
    // The strings fill the struct's fields by position, so a new text must take the same place in
    // both languages.
    static const SwitchReasons r{
        S("No coding agent found — there's nothing to install the hook into."),
        S("Couldn't turn the hook off — %1 can't be changed, so the hook stays on."),
        S("Claude Code wasn't found on your computer — there's no status line to show usage in."),
        S("Couldn't turn the status line on — run Claude Code once to create ~/.claude."),
        S("Couldn't turn the status line off — %1 can't be changed, so it stays on."),
        S("Couldn't turn the status line off — %1 isn't valid JSON, so it stays on."),
        S("Couldn't turn the status line on — %1 can't be changed."),
        S("Couldn't turn the status line on — %1 isn't valid JSON."),
    };
    return r;
}

const SwitchReasons &SwitchReasons::portuguese() {
    static const SwitchReasons r{
        S("Nenhum agente de código encontrado — não há onde instalar o hook."),
        S("Não foi possível desativar o hook — %1 não pode ser alterado, então o hook continua ativo."),
        S("O Claude Code não foi encontrado no seu computador — não há status line onde mostrar o uso."),
        S("Não foi possível ativar a status line — execute o Claude Code uma vez para criar ~/.claude."),
        S("Não foi possível desativar a status line — %1 não pode ser alterado, então ela continua ativa."),
        S("Não foi possível desativar a status line — %1 não é um JSON válido, então ela continua ativa."),
        S("Não foi possível ativar a status line — %1 não pode ser alterado."),
        S("Não foi possível ativar a status line — %1 não é um JSON válido."),
    };
    return r;
}

#undef S

QString SwitchReasons::approvalsRemoveFailed(const QString &file) const {
    return approvalsRemoveFailedTemplate.arg(paths::homeRelative(file));
}

QString SwitchReasons::statusLine(const StatusLineFailure &failure, bool on) const {
    const QString file = paths::homeRelative(failure.file);
    using Reason = StatusLineFailure::Reason;
    switch (failure.reason) {
    case Reason::none: return QString();
    case Reason::noClaude: return statusLineNoClaude;
    // Example: a settings file that is not a JSON object, met while turning off, gives the "isn't
    // valid JSON, so it stays on" text; noClaude above uses no file.
    case Reason::notJson: return (on ? statusLineOnNotJsonTemplate : statusLineOffNotJsonTemplate).arg(file);
    case Reason::cannotChange: return (on ? statusLineOnFailedTemplate : statusLineOffFailedTemplate).arg(file);
    }
    // Reached only for a value outside the enum's four reasons.
    return QString();
}

} // namespace wenlow
