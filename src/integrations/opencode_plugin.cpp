/*
 * Returns the text of two JavaScript plugins for OpenCode, each kept in a function-local static
 * string. The server plugin sends OpenCode's permission requests to the application's socket and
 * posts the decision back. It also serves the per-process control socket used by
 * sendControlMessage, and records which sessions the process works on in oc-<pid>.json. The view
 * plugin runs in OpenCode's terminal interface and writes the conversation on screen to
 * oc-<pid>.view, which the server plugin polls. Both files carry the kernel's process start time,
 * so a later process given the same pid is not mistaken for this one.
 */
#include "integrations/opencode_plugin.h"

namespace wenlow {

// The tests under tests/integrations/plugin load the module straight out of this raw string, so it
// stays the one copy of the text.
const std::string &openCodePluginText() {
    // Each control connection carries one request of at most 1 MiB, read to the end of the stream.
    // A prompt or compact request gets a JSON object back. Anything else, a compact without a
    // session id, or a handler that throws, ends the connection with no answer. A prompt is tried
    // through the SDK's session prompt, then the prompt_async route, then typed into the terminal.
    // A call still running after 1500 ms counts as taken, the margin kControlAcceptanceWait adds.
    // Permission requests go to ci.sock (or WENLOW_SOCKET) and wait up to 300 s for a decision.
    static const std::string text =
        R"WENLOWJS(// Wenlow — aprova/recusa permissoes, recebe prompts e compacta contexto da pill.
// Gerado automaticamente. Remover via Wenlow (Preferencias).
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const DIR = path.join(os.homedir(), ".wenlow");
const SOCKET = process.env.WENLOW_SOCKET ? process.env.WENLOW_SOCKET : path.join(DIR, "ci.sock");
const CONTROL = path.join(DIR, "oc-" + process.pid + ".sock");
// Which conversation this process holds, for the application: only this process's own events tell
// it, since every OpenCode in a folder shares one database.
const STATE = path.join(DIR, "oc-" + process.pid + ".json");
// Which conversation this process's terminal shows, written by the application's view plugin inside
// OpenCode's terminal interface (the same process): OpenCode's /new and its session list change the
// screen without any event a server plugin sees.
const VIEW = path.join(DIR, "oc-" + process.pid + ".view");
// A map without a prototype, so a decision such as "constructor" maps to nothing.
const REPLY = Object.freeze(Object.assign(Object.create(null), { allow: "once", deny: "reject" }));
const TIMEOUT = 300000;
const MAX_CONTROL_BYTES = 1 << 20;
// OpenCode 1.19's session.prompt settles only once the whole answer is written, minutes later; a
// call that has not failed by now has been taken, and the application waits for our reply.
const ACCEPTED_AFTER = 1500;

function member(owner, name) {
  try {
    const value = owner ? owner[name] : undefined;
    return typeof value === "function" ? value : undefined;
  } catch {
    return undefined;
  }
}

function originOf(value) {
  if (typeof value !== "string" && !(value instanceof URL)) return undefined;
  try {
    return new URL(String(value)).origin;
  } catch {
    return undefined;
  }
}

// The SDK answers some failures with an { error } object instead of throwing.
function checked(result) {
  if (result && typeof result === "object") {
    if (result.error) throw new Error("request failed");
    const status = result.response && result.response.status;
    if (typeof status === "number" && (status < 200 || status > 299)) throw new Error("status " + status);
  }
  return result;
}

// Whether an error answer is OpenCode's own "not found" (an unknown session), not a missing route.
async function namesNotFound(res) {
  try {
    const body = await res.json();
    return !!body && body.name === "NotFoundError";
  } catch {
    return false;
  }
}

// Settles as soon as `call` succeeds or fails, or once ACCEPTED_AFTER has passed while it still
// runs (taken as success; a later failure is dropped quietly).
function acceptedSoon(call) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(true), ACCEPTED_AFTER);
    Promise.resolve(call).then(
      (result) => {
        clearTimeout(timer);
        try {
          checked(result);
          resolve(true);
        } catch (err) {
          reject(err);
        }
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// The sessions this process works on, learnt from its own events (OpenCode publishes each process's
// events to that process's plugins only): the user's sessions by when they last did something, and
// each subagent's session with its parent, so a subagent's work counts as its parent's.
// `shown`: the session the terminal shows ("" for a new conversation not started yet), undefined
// while no view plugin tells it (no terminal interface, or the view plugin not installed).
// `viewRead`: what the view file said when last read.
const own = { parentOf: new Map(), active: new Map(), current: "", shown: undefined, viewRead: undefined, written: undefined };

// A process's start time as the kernel counts it, so the application can tell this process from a
// later one given the same id; undefined when no such process runs.
function processStart(pid = "self") {
  try {
    const stat = fs.readFileSync("/proc/" + pid + "/stat", "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19] || "";
  } catch {
    return pid === "self" ? "" : undefined;
  }
}

// OpenCode does not always let a plugin see its end (a quit from its terminal interface ends the
// process without an exit event here), so every OpenCode that starts removes the files of those
// that ended, or of an earlier process with an id now reused.
function removeEndedProcessFiles() {
  let names;
  try {
    names = fs.readdirSync(DIR);
  } catch {
    return;
  }
  const pids = new Set();
  for (const name of names.slice(0, 4096)) {
    const match = /^oc-([0-9]+)\.(json|sock|view)$/.exec(name);
    if (match && match[1] !== String(process.pid)) pids.add(match[1]);
  }
  for (const pid of pids) {
    const file = path.join(DIR, "oc-" + pid + ".json");
    let recorded;
    try {
      recorded = JSON.parse(fs.readFileSync(file, "utf8")).proc_start;
    } catch {}
    const start = processStart(pid);
    // A live process whose file says nothing of its start is left alone: it may be writing it.
    if (start !== undefined && (recorded === undefined || String(recorded) === start)) continue;
    for (const ended of [file, path.join(DIR, "oc-" + pid + ".sock"), path.join(DIR, "oc-" + pid + ".view")]) {
      try {
        fs.unlinkSync(ended);
      } catch {}
    }
  }
}

function writeState() {
  const text = JSON.stringify({
    pid: process.pid,
    proc_start: processStart(),
    session_id: own.current,
    sessions: [...own.active.keys()],
  });
  if (text === own.written) return;
  const temporary = STATE + "." + process.pid + ".tmp";
  try {
    fs.writeFileSync(temporary, text, { mode: 0o600 });
    fs.renameSync(temporary, STATE);
    own.written = text;
  } catch {
    try {
      fs.unlinkSync(temporary);
    } catch {}
  }
}

// The user's session a session belongs to: itself, or the top of its chain of parents.
function topOf(sessionID) {
  let id = sessionID;
  for (let i = 0; i < 16 && own.parentOf.has(id); i++) id = own.parentOf.get(id);
  return id;
}

// The conversation the process holds: the one its terminal shows when that is known, else the one
// it worked on last.
function currentSession(lastActive) {
  if (own.shown === undefined) return lastActive;
  return own.shown === "" ? "" : topOf(own.shown);
}

function noteActivity(sessionID) {
  if (typeof sessionID !== "string" || sessionID === "") return;
  const top = topOf(sessionID);
  own.active.delete(top);
  own.active.set(top, Date.now()); // the map's order is the order of activity
  while (own.active.size > 256) own.active.delete(own.active.keys().next().value);
  own.current = currentSession(top);
  writeState();
}

const SELF_START = processStart();

// What the view plugin last wrote, trusted only from this very process (not from an earlier one
// given the same id).
function readView() {
  try {
    const view = JSON.parse(fs.readFileSync(VIEW, "utf8"));
    if (!view || String(view.proc_start) !== SELF_START || typeof view.shown !== "string") return undefined;
    return view.shown.slice(0, 256);
  } catch {
    return undefined;
  }
}

// Takes in a change of the conversation the terminal shows, so the application's row follows the
// terminal's /new and session list at once, before any activity names the session.
function followView() {
  const shown = readView();
  if (shown === own.viewRead) return;
  own.viewRead = shown;
  own.shown = shown;
  if (shown === undefined) return;
  if (shown !== "") {
    noteActivity(shown);
    return;
  }
  own.current = "";
  writeState();
}

function noteSession(info) {
  if (!info || typeof info.id !== "string" || info.id === "") return;
  if (typeof info.parentID === "string" && info.parentID !== "") {
    own.parentOf.set(info.id, info.parentID);
    while (own.parentOf.size > 1024) own.parentOf.delete(own.parentOf.keys().next().value);
  }
  noteActivity(info.id);
}

function forgetSession(info) {
  if (!info || typeof info.id !== "string") return;
  own.parentOf.delete(info.id);
  own.active.delete(info.id);
  if (own.current === info.id) own.current = [...own.active.keys()].pop() || "";
  writeState();
}

// The session an event is about, for the events of a session's work.
function eventSession(event) {
  const props = event.properties || {};
  if (typeof props.sessionID === "string") return props.sessionID;
  const info = props.info || props.part || {};
  return typeof info.sessionID === "string" ? info.sessionID : undefined;
}

// The connections of permission requests that still wait for the app, by OpenCode's request id.
const waitingAsks = new Map();

function sendAndWait(request, askID) {
  return new Promise((resolve) => {
    let settled = false;
    let data = "";
    const finish = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    let sock;
    try {
      sock = net.createConnection({ path: SOCKET, allowHalfOpen: true });
    } catch {
      finish(undefined);
      return;
    }
    sock.setEncoding("utf8");
    if (askID) {
      waitingAsks.set(askID, sock);
      sock.on("close", () => {
        if (waitingAsks.get(askID) === sock) waitingAsks.delete(askID);
      });
    }
    sock.setTimeout(TIMEOUT, () => {
      sock.destroy();
      finish(undefined);
    });
    sock.on("connect", () => {
      try {
        sock.write(JSON.stringify(request));
      } catch {
        sock.destroy();
        finish(undefined);
      }
    });
    sock.on("data", (chunk) => {
      data += chunk;
    });
    sock.on("end", () => {
      let parsed;
      try {
        parsed = JSON.parse(data);
      } catch {
        parsed = undefined;
      }
      finish(parsed);
      sock.destroy();
    });
    sock.on("error", () => finish(undefined));
    sock.on("close", () => finish(undefined));
  });
}

// OpenCode calls `server` once for each project it opens in the process; the control socket and
// its clean-up belong to the process, so they are set up once.
let controlHandlers;
let controlStarted = false;

function serveControl(conn) {
  let data = "";
  let size = 0;
  conn.setEncoding("utf8");
  conn.on("error", () => {});
  conn.on("data", (chunk) => {
    size += chunk.length;
    if (size > MAX_CONTROL_BYTES) {
      conn.destroy();
      return;
    }
    data += chunk;
  });
  conn.on("end", async () => {
    try {
      const msg = JSON.parse(data || "{}");
      let result;
      if (msg && msg.type === "prompt" && typeof msg.session_id === "string" && typeof msg.text === "string") {
        result = await controlHandlers.prompt(msg.session_id, msg.text);
      } else if (msg && msg.type === "compact" && msg.session_id) {
        result = await controlHandlers.compact(String(msg.session_id));
      }
      if (result) {
        try {
          conn.write(JSON.stringify(result));
        } catch {}
      }
    } catch {}
    try {
      conn.end();
    } catch {}
  });
}

function startControl() {
  if (controlStarted) return;
  controlStarted = true;
  let server;
  try {
    fs.mkdirSync(DIR, { recursive: true, mode: 0o700 });
    fs.chmodSync(DIR, 0o700);
  } catch {}
  try {
    if (fs.existsSync(CONTROL)) fs.unlinkSync(CONTROL);
  } catch {}
  removeEndedProcessFiles();
  try {
    // Half-open: the client shuts down its side to end the request and still reads the reply.
    server = net.createServer({ allowHalfOpen: true }, serveControl);
    server.on("error", () => {});
    server.listen(CONTROL, () => {
      try {
        fs.chmodSync(CONTROL, 0o600);
      } catch {}
    });
  } catch {}

  const cleanup = () => {
    try {
      if (server) server.close();
    } catch {}
    try {
      fs.unlinkSync(CONTROL);
    } catch {}
    try {
      fs.unlinkSync(STATE);
    } catch {}
    try {
      fs.unlinkSync(VIEW);
    } catch {}
  };
  // A process without a session yet is announced as one.
  writeState();
  const viewTimer = setInterval(followView, 250);
  if (typeof viewTimer.unref === "function") viewTimer.unref();
  process.on("exit", cleanup);
  // The socket goes with the process, but ending the process is OpenCode's business. Our handler
  // runs first and steps aside: handlers that end the process only when no other listener is left
  // (signal-exit, inside OpenCode) then do their usual work. With no listener at all, the signal is
  // raised again, so the process ends as the signal would have ended it, never as a success.
  for (const signal of ["SIGINT", "SIGTERM"]) {
    const onSignal = () => {
      cleanup();
      process.removeListener(signal, onSignal);
      if (process.listenerCount(signal) === 0) {
        try {
          process.kill(process.pid, signal);
        } catch {}
      }
    };
    if (typeof process.prependListener === "function") process.prependListener(signal, onSignal);
    else process.on(signal, onSignal);
  }
}

export default {
  id: "wenlow",
  server: async (input) => {
    const ctx = input || {};
    const client = ctx.client || {};
    let config = {};
    try {
      const inner = client._client;
      const getConfig = member(inner, "getConfig");
      config = (getConfig && getConfig.call(inner)) || {};
    } catch {
      config = {};
    }
    const fetchFn = typeof config.fetch === "function" ? config.fetch : globalThis.fetch;
    const origin =
      originOf(config.baseUrl) ||
      originOf(config.baseURL) ||
      originOf(client.serverUrl) ||
      originOf(ctx.serverUrl) ||
      "http://127.0.0.1:4096";

    const post = async (pathname, body, headerName) => {
      const init = { method: "POST", headers: { [headerName || "content-type"]: "application/json" } };
      if (body !== undefined) init.body = JSON.stringify(body);
      // A Request object suits both the runtime's fetch and an in-process server's fetch.
      return fetchFn(new Request(origin + pathname, init));
    };
    const ok = (res) => !!res && res.status >= 200 && res.status <= 299;

    const sessionCwd = new Map();

    // A prompt for this process: for one of its own sessions (an empty id: the one it works on now,
    // or, having none yet, a new one). A session of another OpenCode process is refused: this
    // process would run the turn, and the other's terminal would never show it.
    //
    // When the terminal's view is known, a prompt goes only to the conversation it shows: one for
    // another session (the terminal moved on with /new or its session list since the application
    // listed it) is refused, as the user would never see it run.
    async function tryPrompt(requested, text) {
      followView();
      if (own.shown !== undefined) {
        const shown = own.shown === "" ? "" : topOf(own.shown);
        if (requested !== "" && requested !== shown && requested !== own.shown) {
          return { ok: false, reason: "another_session_shown" };
        }
        if (shown === "") return promptNewSession(text);
        return promptSession(requested || shown, text);
      }
      if (requested === "") return own.current ? promptSession(own.current, text) : promptNewSession(text);
      if (!own.active.has(requested)) return { ok: false };
      return promptSession(requested, text);
    }

    // The process's first conversation: made in this process, shown in its terminal interface
    // (when it has one), then prompted.
    async function promptNewSession(text) {
      let id;
      const create = member(client.session, "create");
      const directory = typeof ctx.directory === "string" && ctx.directory !== "" ? ctx.directory : undefined;
      if (create) {
        try {
          const made = checked(await create.call(client.session, directory ? { body: {}, query: { directory } } : { body: {} }));
          const info = made && (made.data || made);
          if (info && typeof info.id === "string") id = info.id;
        } catch {}
      }
      if (!id) {
        try {
          const res = await post("/session" + (directory ? "?directory=" + encodeURIComponent(directory) : ""), {});
          if (ok(res)) {
            const info = await res.json();
            if (info && typeof info.id === "string") id = info.id;
          }
        } catch {}
      }
      if (!id) return { ok: false };
      if (own.shown === "") own.shown = id; // the terminal is asked to show it below
      noteSession({ id });
      try {
        await post("/tui/select-session", { sessionID: id });
      } catch {}
      return promptSession(id, text);
    }

    async function promptSession(sessionID, text) {
      const owners = [
        [client.session, "prompt"],
        [client.sessions, "prompt"],
        [client._client && client._client.session, "prompt"],
      ];
      for (const [owner, name] of owners) {
        const fn = member(owner, name);
        if (!fn) continue;
        try {
          await acceptedSoon(fn.call(owner, { path: { id: sessionID }, body: { parts: [{ type: "text", text }] } }));
          return { ok: true };
        } catch {}
      }
      try {
        const res = await post("/session/" + encodeURIComponent(sessionID) + "/prompt_async", {
          parts: [{ type: "text", text }],
        });
        if (ok(res)) return { ok: true };
        // This OpenCode does not know the session (deleted since the application listed it): the
        // terminal interface below would type the text into whatever session it shows, where a
        // "/name" first word runs as a command.
        if (res && res.status === 404 && (await namesNotFound(res))) return { ok: false };
      } catch {}
      const tui = client.tui;
      const append = member(tui, "appendPrompt");
      const submit = member(tui, "submitPrompt");
      if (append && submit) {
        try {
          checked(await append.call(tui, { body: { text } }));
          checked(await submit.call(tui));
          return { ok: true };
        } catch {}
      }
      return { ok: false };
    }

    async function tryCompact(sessionID) {
      if (!own.active.has(sessionID)) return { ok: false };
      const summarize = member(client.session, "summarize");
      if (summarize) {
        try {
          await acceptedSoon(summarize.call(client.session, { path: { id: sessionID } }));
          return { ok: true };
        } catch {}
      }
      // The endpoint answers only once the summary is written.
      const summarizeOverHTTP = (body) =>
        acceptedSoon(
          post("/session/" + encodeURIComponent(sessionID) + "/summarize", body).then((res) => {
            if (!ok(res)) throw new Error("status " + (res && res.status));
          }),
        );
      try {
        await summarizeOverHTTP(undefined);
        return { ok: true };
      } catch {}
      // OpenCode 1.19 wants the model to summarize with: the one the session used last.
      try {
        const model = await lastModel(sessionID);
        if (model) {
          await summarizeOverHTTP(model);
          return { ok: true };
        }
      } catch {}
      return { ok: false };
    }

    async function lastModel(sessionID) {
      const res = await fetchFn(new Request(origin + "/session/" + encodeURIComponent(sessionID) + "/message?limit=20"));
      if (!ok(res)) return undefined;
      const messages = await res.json();
      if (!Array.isArray(messages)) return undefined;
      for (let i = messages.length - 1; i >= 0; i--) {
        const info = (messages[i] && messages[i].info) || {};
        const pick = info.providerID && info.modelID ? info : info.model;
        if (pick && typeof pick.providerID === "string" && typeof pick.modelID === "string") {
          return { providerID: pick.providerID, modelID: pick.modelID };
        }
      }
      return undefined;
    }

    // The project opened last answers control requests.
    controlHandlers = { prompt: tryPrompt, compact: tryCompact };
    startControl();

    async function askPermission(props) {
      const sessionID = props.sessionID || props.sessionId || "";
      const patterns = Array.isArray(props.patterns) ? props.patterns : [];
      const toolInput = { patterns, metadata: props.metadata };
      if (props.permission === "bash" && patterns.length > 0) toolInput.command = patterns.join(" && ");
      if ((props.permission === "edit" || props.permission === "write") && patterns.length > 0) {
        toolInput.file_path = patterns[0];
      }
      const decision = await sendAndWait({
        source: "opencode",
        event: "PermissionRequest",
        status: "waiting_for_approval",
        session_id: sessionID,
        cwd: sessionCwd.get(sessionID) || "",
        tool: props.permission || "Tool",
        tool_input: toolInput,
        // The process that asked: the app files the card under its row and answers only while it lives.
        agent_pid: process.pid,
        agent_start: processStart(),
      }, props.id ? String(props.id) : "");
      const reply = decision && typeof decision.decision === "string" ? REPLY[decision.decision] : undefined;
      if (!reply || !props.id) return;
      const body = { reply };
      if (typeof decision.reason === "string" && decision.reason !== "") body.message = decision.reason;
      try {
        await post("/permission/" + encodeURIComponent(String(props.id)) + "/reply", body, "Content-Type");
      } catch {}
    }

    return {
      event: async ({ event } = {}) => {
        try {
          if (!event) return;
          const props = event.properties || {};
          if (event.type === "session.created" || event.type === "session.updated") {
            const info = props.info;
            if (info && info.id && info.directory) sessionCwd.set(info.id, info.directory);
            // A conversation started while the terminal shows a new one not started yet is that
            // one: the terminal moves to it a moment later.
            if (event.type === "session.created" && own.shown === "" && info && typeof info.id === "string" && !info.parentID) {
              own.shown = info.id;
            }
            noteSession(info);
            return;
          }
          if (event.type === "session.deleted") {
            forgetSession(props.info);
            return;
          }
          if (event.type === "message.updated" || event.type === "session.status") {
            noteActivity(eventSession(event));
            return;
          }
          if (event.type === "permission.replied") {
            // Answered in OpenCode itself: the app's card must stop taking a decision. The app is
            // told on the waiting connection, which then goes.
            const id = String(props.requestID || "");
            const sock = waitingAsks.get(id);
            if (!sock) return;
            waitingAsks.delete(id);
            try {
              sock.end(JSON.stringify({ answered: true }));
            } catch {}
            setTimeout(() => sock.destroy(), 2000).unref();
            return;
          }
          if (event.type !== "permission.asked") return;
          // Not awaited: the user may take minutes, and OpenCode's other events must keep flowing.
          askPermission(props).catch(() => {});
        } catch {}
      },
    };
  },
};
)WENLOWJS";
    // Built on the first call; the returned reference stays valid for the rest of the program. In
    // the text above, when the terminal's view is known, a prompt naming another conversation is
    // refused with reason "another_session_shown", which the control client maps to elsewhere.
    // Without a view, only sessions this process has seen activity for are accepted, and an empty
    // id means the current session or, with none, a new one.
    return text;
}

// Text of the view plugin. Every 150 ms it writes {pid, proc_start, shown} to oc-<pid>.view, but
// only when that text changed. shown is "" on the home page and the session id on a session page;
// any other page leaves the file as it was. The server plugin reads the file every 250 ms and
// ignores it unless proc_start matches its own.
const std::string &openCodeViewPluginText() {
    // The file is written to a temporary name that carries the pid and then renamed over the view
    // file. A reader therefore sees either the old contents or the new ones, never a half-written
    // file.
    static const std::string text =
        R"WENLOWVIEW(// Wenlow — diz ao plugin do Wenlow qual conversa o terminal deste OpenCode mostra.
// Gerado automaticamente. Remover via Wenlow (Preferencias).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const DIR = path.join(os.homedir(), ".wenlow");
// Read by wenlow.js, which runs in this same process beside OpenCode's server.
const VIEW = path.join(DIR, "oc-" + process.pid + ".view");

function processStart() {
  try {
    const stat = fs.readFileSync("/proc/self/stat", "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19] || "";
  } catch {
    return "";
  }
}

export default {
  id: "wenlow-view",
  tui: async (api) => {
    const start = processStart();
    let written;
    // The terminal's route has no change event for plugins: it is looked at a few times a second.
    const note = () => {
      let shown;
      try {
        const route = (api && api.route && api.route.current) || {};
        if (route.name === "home") shown = "";
        else if (route.name === "session" && route.params && typeof route.params.sessionID === "string") {
          shown = route.params.sessionID;
        }
      } catch {}
      // Another page (a plugin's own): the conversation behind it is still the one shown last.
      if (shown === undefined) return;
      const text = JSON.stringify({ pid: process.pid, proc_start: start, shown });
      if (text === written) return;
      const temporary = VIEW + "." + process.pid + ".tmp";
      try {
        fs.mkdirSync(DIR, { recursive: true, mode: 0o700 });
        fs.writeFileSync(temporary, text, { mode: 0o600 });
        fs.renameSync(temporary, VIEW);
        written = text;
      } catch {
        try {
          fs.unlinkSync(temporary);
        } catch {}
      }
    };
    note();
    const timer = setInterval(note, 150);
    if (typeof timer.unref === "function") timer.unref();
  },
};
)WENLOWVIEW";
    return text;
}

} // namespace wenlow
