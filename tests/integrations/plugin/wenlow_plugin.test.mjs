// The OpenCode plugin, loaded exactly as the application installs it, against a fake OpenCode
// client and a fake approvals server.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.WENLOW_SOURCE_DIR || path.resolve(here, "../../..");
const cpp = fs.readFileSync(path.join(sourceDir, "src/integrations/opencode_plugin.cpp"), "utf8");
const PLUGIN = cpp.slice(cpp.indexOf('R"WENLOWJS(') + 'R"WENLOWJS('.length, cpp.indexOf(')WENLOWJS"'));
const VIEW_PLUGIN = cpp.slice(cpp.indexOf('R"WENLOWVIEW(') + 'R"WENLOWVIEW('.length, cpp.indexOf(')WENLOWVIEW"'));

// Loads a fresh copy of the plugin with HOME pointing at a new temporary folder.
const temporary = [];
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temporary.push(dir);
  return dir;
}

async function loadPlugin({ socket } = {}) {
  const home = tempDir("wenlow-plugin-");
  process.env.HOME = home;
  if (socket === undefined) delete process.env.WENLOW_SOCKET;
  else process.env.WENLOW_SOCKET = socket;
  const file = path.join(home, "wenlow.mjs");
  fs.writeFileSync(file, PLUGIN);
  const mod = await import(file);
  return { home, plugin: mod.default, control: path.join(home, ".wenlow", `oc-${process.pid}.sock`) };
}

// A fake OpenCode: a fetch that records requests and answers with `status(url)` and `answer(url)`.
function fakeTransport(status = () => 200, answer = () => "{}") {
  const calls = [];
  const fetch = async (request) => {
    const body = await request.text();
    calls.push({ url: request.url, method: request.method, headers: Object.fromEntries(request.headers), body });
    return new Response(answer(request.url), { status: status(request.url) });
  };
  return { calls, config: { fetch, baseUrl: "http://127.0.0.1:5555/some/path" } };
}

// Starts the plugin for one project and lets it see this OpenCode create `sessions`: the plugin
// hands prompts and compact requests only to the sessions of its own process.
async function serve(plugin, input, sessions = []) {
  const hooks = await plugin.server(input);
  for (const id of sessions) {
    await hooks.event({ event: { type: "session.created", properties: { info: { id, directory: "/work/proj" } } } });
  }
  return hooks;
}

function clientWith(transport, extra = {}) {
  return { _client: { getConfig: () => transport.config }, ...extra };
}

// Sends one control request and answers the text the plugin wrote before ending the connection.
function control(socketPath, payload, timeLimit = 0) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection({ path: socketPath, allowHalfOpen: true });
    let data = "";
    sock.setEncoding("utf8");
    if (timeLimit) {
      sock.setTimeout(timeLimit, () => {
        sock.destroy();
        resolve("no answer in time");
      });
    }
    sock.on("connect", () => sock.end(typeof payload === "string" ? payload : JSON.stringify(payload)));
    sock.on("data", (c) => (data += c));
    sock.on("end", () => resolve(data));
    sock.on("error", reject);
  });
}

async function waitForFile(p) {
  for (let i = 0; i < 200 && !fs.existsSync(p); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(fs.existsSync(p), `${p} exists`);
}

// A fake approvals server answering each request with `answer(request)` (undefined: close silently).
async function approvalsServer(socketPath, answer) {
  const requests = [];
  const server = net.createServer({ allowHalfOpen: true }, (conn) => {
    let data = "";
    conn.setEncoding("utf8");
    conn.on("data", (c) => {
      data += c;
      let req;
      try {
        req = JSON.parse(data);
      } catch {
        return; // not complete yet
      }
      requests.push({ raw: data, req });
      const reply = answer(req);
      conn.end(reply === undefined ? "" : JSON.stringify(reply));
    });
  });
  await new Promise((r) => server.listen(socketPath, r));
  return { requests, close: () => new Promise((r) => server.close(r)) };
}

async function until(cond, ms = 3000) {
  const end = Date.now() + ms;
  while (!cond() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  return cond();
}

test("control socket delivers prompts through the first path that works", async () => {
  const sessionID = "ses/../x y";
  // SDK method present and succeeding.
  {
    const t = fakeTransport();
    const seen = [];
    const { plugin, control: sock } = await loadPlugin();
    await serve(plugin, { client: clientWith(t, { session: { prompt: async (req) => (seen.push(req), { data: {} }) } }) }, [sessionID]);
    await waitForFile(sock);
    assert.equal(await control(sock, { type: "prompt", session_id: sessionID, text: "hi" }), '{"ok":true}');
    assert.deepEqual(seen, [{ path: { id: sessionID }, body: { parts: [{ type: "text", text: "hi" }] } }]);
    assert.equal(t.calls.length, 0);
  }
  // SDK answering an error object, so the HTTP endpoint is used, with the id encoded.
  {
    const t = fakeTransport();
    const { plugin, control: sock } = await loadPlugin();
    await serve(plugin, { client: clientWith(t, { session: { prompt: async () => ({ error: { name: "NotFound" } }) } }) }, [sessionID]);
    await waitForFile(sock);
    assert.equal(await control(sock, { type: "prompt", session_id: sessionID, text: "two\nlines" }), '{"ok":true}');
    assert.equal(t.calls.length, 1);
    assert.equal(t.calls[0].url, "http://127.0.0.1:5555/session/ses%2F..%2Fx%20y/prompt_async");
    assert.equal(t.calls[0].method, "POST");
    assert.equal(t.calls[0].headers["content-type"], "application/json");
    assert.deepEqual(JSON.parse(t.calls[0].body), { parts: [{ type: "text", text: "two\nlines" }] });
  }
  // HTTP failing: the TUI is used; and when that is missing too, {"ok":false}.
  {
    const t = fakeTransport(() => 500);
    const tuiCalls = [];
    const tui = { appendPrompt: async (a) => tuiCalls.push(["append", a]), submitPrompt: async () => tuiCalls.push(["submit"]) };
    const { plugin, control: sock } = await loadPlugin();
    await serve(plugin, { client: clientWith(t, { tui }) }, ["s1"]);
    await waitForFile(sock);
    assert.equal(await control(sock, { type: "prompt", session_id: "s1", text: "x" }), '{"ok":true}');
    assert.deepEqual(tuiCalls, [["append", { body: { text: "x" } }], ["submit"]]);
    delete tui.submitPrompt;
    assert.equal(await control(sock, { type: "prompt", session_id: "s1", text: "x" }), '{"ok":false}');
  }
  // A session this OpenCode does not know is never typed into the interface, which shows another;
  // a 404 that is not OpenCode's own (a missing route) still moves on to it.
  {
    const notFound = '{"name":"NotFoundError","data":{"message":"Session not found: s1"}}';
    for (const [body, reply, typed] of [
      [notFound, '{"ok":false}', []],
      ["404 Not Found", '{"ok":true}', ["/init now"]],
    ]) {
      const t = fakeTransport(() => 404, () => body);
      const typedTexts = [];
      const tui = { appendPrompt: async (a) => typedTexts.push(a.body.text), submitPrompt: async () => {} };
      const session = { prompt: async () => ({ error: { name: "NotFoundError" } }) };
      const { plugin, control: sock } = await loadPlugin();
      await serve(plugin, { client: clientWith(t, { session, tui }) }, ["s1"]);
      await waitForFile(sock);
      assert.equal(await control(sock, { type: "prompt", session_id: "s1", text: "/init now" }), reply, body);
      assert.deepEqual(typedTexts, typed, body);
    }
  }
});

// Every OpenCode in a folder shares one database; only this process's own events say which sessions
// it works on. It names the one it worked on last for the application (its subagents' work counting
// as their parent's), and takes prompts and compact requests for its own sessions only.
test("the process's own sessions, learnt from its events, are the only ones it names and serves", async () => {
  const t = fakeTransport();
  const prompted = [];
  const session = { prompt: async (req) => (prompted.push(req.path.id), {}), summarize: async () => ({}) };
  const { home, plugin, control: sock } = await loadPlugin();
  const hooks = await serve(plugin, { client: clientWith(t, { session }) });
  await waitForFile(sock);
  const statePath = path.join(home, ".wenlow", `oc-${process.pid}.json`);
  const state = () => JSON.parse(fs.readFileSync(statePath, "utf8"));
  const stat = fs.readFileSync("/proc/self/stat", "utf8");
  const start = stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  assert.deepEqual(state(), { pid: process.pid, proc_start: start, session_id: "", sessions: [] });
  assert.equal(fs.statSync(statePath).mode & 0o777, 0o600);

  const send = (event) => hooks.event({ event });
  await send({ type: "session.created", properties: { info: { id: "ses_a", directory: "/work/proj" } } });
  await send({ type: "session.created", properties: { info: { id: "ses_b", directory: "/work/proj" } } });
  assert.equal(state().session_id, "ses_b");
  // A subagent of the first session at work: the first is the one worked on.
  await send({ type: "session.created", properties: { info: { id: "ses_child", parentID: "ses_a" } } });
  await send({ type: "message.updated", properties: { info: { sessionID: "ses_child", role: "assistant" } } });
  assert.equal(state().session_id, "ses_a");
  await send({ type: "session.status", properties: { sessionID: "ses_b", status: { type: "busy" } } });
  assert.deepEqual(state(), { pid: process.pid, proc_start: start, session_id: "ses_b", sessions: ["ses_a", "ses_b"] });

  for (const [payload, reply] of [
    [{ type: "prompt", session_id: "ses_a", text: "x" }, '{"ok":true}'],
    [{ type: "prompt", session_id: "ses_other_process", text: "x" }, '{"ok":false}'],
    [{ type: "prompt", session_id: "ses_child", text: "x" }, '{"ok":false}'],
    [{ type: "compact", session_id: "ses_other_process" }, '{"ok":false}'],
    [{ type: "prompt", session_id: "", text: "for whatever it works on" }, '{"ok":true}'],
  ]) {
    assert.equal(await control(sock, payload), reply, JSON.stringify(payload));
  }
  assert.deepEqual(prompted, ["ses_a", "ses_b"]);
  assert.equal(t.calls.length, 0, "nothing else was tried for the refused ones");

  await send({ type: "session.deleted", properties: { info: { id: "ses_b" } } });
  assert.equal(state().session_id, "ses_a");
  assert.deepEqual(state().sessions, ["ses_a"]);
  assert.equal(await control(sock, { type: "prompt", session_id: "ses_b", text: "x" }), '{"ok":false}');
});

// The view plugin in OpenCode's terminal interface writes which conversation it shows; the server
// plugin of the same process follows it before any activity names the session, and sends a prompt
// only to the conversation shown.
test("the conversation the terminal shows is the process's, and the only one a prompt goes to", async () => {
  const t = fakeTransport();
  const prompted = [];
  const session = {
    prompt: async (req) => (prompted.push(req.path.id), {}),
    create: async () => ({ data: { id: "ses_new" } }),
  };
  const { home, plugin, control: sock } = await loadPlugin();
  const hooks = await serve(plugin, { client: clientWith(t, { session }) }, ["ses_a", "ses_b"]);
  await waitForFile(sock);
  const state = () => JSON.parse(fs.readFileSync(path.join(home, ".wenlow", `oc-${process.pid}.json`), "utf8"));
  assert.equal(state().session_id, "ses_b");

  // The view plugin itself, against a terminal whose route the test moves.
  const viewFile = path.join(home, "wenlow-view.mjs");
  fs.writeFileSync(viewFile, VIEW_PLUGIN);
  const view = (await import(viewFile)).default;
  assert.equal(view.id, "wenlow-view");
  let route = { name: "session", params: { sessionID: "ses_a" } };
  await view.tui({ route: { get current() { return route; } } });
  const viewPath = path.join(home, ".wenlow", `oc-${process.pid}.view`);
  assert.equal(JSON.parse(fs.readFileSync(viewPath, "utf8")).shown, "ses_a");
  assert.equal(fs.statSync(viewPath).mode & 0o777, 0o600);
  assert.ok(await until(() => state().session_id === "ses_a", 60000), "followed without any event");

  const refused = '{"ok":false,"reason":"another_session_shown"}';
  assert.equal(await control(sock, { type: "prompt", session_id: "ses_b", text: "x" }), refused);
  assert.equal(await control(sock, { type: "prompt", session_id: "ses_a", text: "x" }), '{"ok":true}');
  assert.equal(await control(sock, { type: "prompt", session_id: "", text: "x" }), '{"ok":true}');
  // Work in another session of the process does not move what the terminal shows.
  await hooks.event({ event: { type: "message.updated", properties: { info: { sessionID: "ses_b" } } } });
  assert.equal(state().session_id, "ses_a");
  assert.deepEqual(prompted, ["ses_a", "ses_a"]);

  // A plugin's own page keeps the conversation behind it; /new shows one not started yet.
  route = { name: "diff-viewer", params: {} };
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(state().session_id, "ses_a");
  route = { name: "home" };
  assert.ok(await until(() => state().session_id === "", 60000));
  assert.equal(await control(sock, { type: "prompt", session_id: "ses_a", text: "x" }), refused);
  assert.equal(await control(sock, { type: "prompt", session_id: "", text: "new" }), '{"ok":true}');
  assert.deepEqual(prompted, ["ses_a", "ses_a", "ses_new"]);
  assert.deepEqual(t.calls.map((c) => new URL(c.url).pathname), ["/tui/select-session"]);
  assert.equal(state().session_id, "ses_new", "the terminal is made to show it");

  // A first prompt typed at home starts a conversation the terminal moves to a moment later: it is
  // the one shown from its start (a subagent's session is not).
  route = { name: "session", params: { sessionID: "ses_a" } };
  assert.ok(await until(() => state().session_id === "ses_a", 60000));
  route = { name: "home" };
  assert.ok(await until(() => state().session_id === "", 60000));
  await hooks.event({ event: { type: "session.created", properties: { info: { id: "ses_sub", parentID: "ses_a" } } } });
  assert.equal(state().session_id, "");
  await hooks.event({ event: { type: "session.created", properties: { info: { id: "ses_typed" } } } });
  assert.equal(state().session_id, "ses_typed");
  assert.equal(await control(sock, { type: "prompt", session_id: "ses_typed", text: "x" }), '{"ok":true}');

  // A file left by an earlier process given the same id says nothing: the process's own sessions
  // take prompts again.
  route = { name: "session", params: { sessionID: "ses_b" } };
  await new Promise((r) => setTimeout(r, 400));
  const written = JSON.parse(fs.readFileSync(viewPath, "utf8"));
  fs.writeFileSync(viewPath, JSON.stringify({ ...written, proc_start: "1", shown: "" }));
  assert.equal(await control(sock, { type: "prompt", session_id: "ses_a", text: "x" }), '{"ok":true}');
});

// A process without a session yet takes its first prompt in a session made in it, which its terminal
// interface is asked to show before the prompt runs.
test("a first prompt makes the process's own session, shows it, then prompts it", async () => {
  const order = [];
  const t = fakeTransport(() => 200);
  const origFetch = t.config.fetch;
  t.config.fetch = async (request) => {
    order.push(new URL(request.url).pathname);
    return origFetch(request);
  };
  const created = [];
  const session = {
    create: async (req) => (created.push(req), order.push("create"), { data: { id: "ses_new" } }),
    prompt: async (req) => (order.push("prompt " + req.path.id), {}),
  };
  const { home, plugin, control: sock } = await loadPlugin();
  await serve(plugin, { client: clientWith(t, { session }), directory: "/work/proj" });
  await waitForFile(sock);
  assert.equal(await control(sock, { type: "prompt", session_id: "", text: "first" }), '{"ok":true}');
  assert.deepEqual(created, [{ body: {}, query: { directory: "/work/proj" } }]);
  assert.deepEqual(order, ["create", "/tui/select-session", "prompt ses_new"]);
  assert.deepEqual(JSON.parse(t.calls[0].body), { sessionID: "ses_new" });
  const state = JSON.parse(fs.readFileSync(path.join(home, ".wenlow", `oc-${process.pid}.json`), "utf8"));
  assert.equal(state.session_id, "ses_new");

  // Without the SDK's create, over HTTP; a failure to make one is said.
  const made = fakeTransport(
    () => 200,
    (url) => (new URL(url).pathname === "/session" ? '{"id":"ses_http"}' : "{}"),
  );
  const second = await loadPlugin();
  await serve(second.plugin, { client: clientWith(made), directory: "/work/a b" });
  await waitForFile(second.control);
  assert.equal(await control(second.control, { type: "prompt", session_id: "", text: "first" }), '{"ok":true}');
  assert.deepEqual(
    made.calls.map((c) => c.url),
    [
      "http://127.0.0.1:5555/session?directory=%2Fwork%2Fa%20b",
      "http://127.0.0.1:5555/tui/select-session",
      "http://127.0.0.1:5555/session/ses_http/prompt_async",
    ],
  );
  const failing = await loadPlugin();
  await serve(failing.plugin, { client: clientWith(fakeTransport(() => 500)) });
  await waitForFile(failing.control);
  assert.equal(await control(failing.control, { type: "prompt", session_id: "", text: "first" }), '{"ok":false}');
});

test("a prompt or summary still running is answered at once and left to finish", async () => {
  // OpenCode 1.19's session.prompt settles only when the whole answer is done; the application
  // stops waiting for our reply after 3 s.
  const t = fakeTransport();
  let late;
  const prompts = [];
  const session = {
    prompt: (req) => {
      prompts.push(req);
      return prompts.length === 1
        ? new Promise(() => {}) // never settles
        : new Promise((_, reject) => (late = setTimeout(() => reject(new Error("turn failed")), 1800)));
    },
    summarize: () => new Promise(() => {}),
  };
  const tui = { appendPrompt: async () => assert.fail("no TUI"), submitPrompt: async () => assert.fail("no TUI") };
  const { plugin, control: sock } = await loadPlugin();
  await serve(plugin, { client: clientWith(t, { session, tui }) }, ["s1"]);
  await waitForFile(sock);
  for (const payload of [
    { type: "prompt", session_id: "s1", text: "hi" },
    { type: "prompt", session_id: "s1", text: "fails after it was taken" },
    { type: "compact", session_id: "s1" },
  ]) {
    const started = Date.now();
    assert.equal(await control(sock, payload, 2500), '{"ok":true}', payload.text);
    const took = Date.now() - started;
    assert.ok(took >= 1000 && took < 2500, `answered after ${took} ms`);
  }
  // The late failure is swallowed, and no other way was tried behind the running call.
  await new Promise((r) => setTimeout(r, 800));
  assert.ok(late);
  assert.equal(prompts.length, 2);
  assert.equal(t.calls.length, 0);
});

test("a prompt refused before it is taken moves on to the next way", async () => {
  const t = fakeTransport();
  const session = { prompt: () => new Promise((_, reject) => setTimeout(() => reject(new Error("busy")), 300)) };
  const { plugin, control: sock } = await loadPlugin();
  await serve(plugin, { client: clientWith(t, { session }) }, ["s1"]);
  await waitForFile(sock);
  assert.equal(await control(sock, { type: "prompt", session_id: "s1", text: "hi" }), '{"ok":true}');
  assert.equal(t.calls.length, 1);
  assert.equal(t.calls[0].url, "http://127.0.0.1:5555/session/s1/prompt_async");
});

test("a second project in the same OpenCode process shares the one control socket", async () => {
  const { plugin, control: sock } = await loadPlugin();
  const seen = [];
  const clientFor = (name) => clientWith(fakeTransport(), { session: { prompt: async () => (seen.push(name), {}) } });
  const listeners = () => ["exit", "SIGINT", "SIGTERM"].map((e) => process.listenerCount(e));
  await serve(plugin, { client: clientFor("first") }, ["s"]);
  await waitForFile(sock);
  const inode = fs.statSync(sock).ino;
  const before = listeners();
  await serve(plugin, { client: clientFor("second") }, ["s"]);
  assert.deepEqual(listeners(), before);
  assert.equal(await control(sock, { type: "prompt", session_id: "s", text: "x" }), '{"ok":true}');
  assert.deepEqual(seen, ["second"]);
  assert.equal(fs.statSync(sock).ino, inode);
});

test("control socket compacts through summarize, never as a slash command", async () => {
  const t = fakeTransport();
  const { plugin, control: sock } = await loadPlugin();
  const seen = [];
  const client = clientWith(t, { session: { summarize: async (req) => (seen.push(req), {}), prompt: async () => assert.fail("no prompt") } });
  await serve(plugin, { client }, ["ses_1", "a/b"]);
  await waitForFile(sock);
  assert.equal(await control(sock, { type: "compact", session_id: "ses_1" }), '{"ok":true}');
  assert.deepEqual(seen, [{ path: { id: "ses_1" } }]);

  client.session.summarize = async () => {
    throw new Error("gone");
  };
  assert.equal(await control(sock, { type: "compact", session_id: "a/b" }), '{"ok":true}');
  assert.equal(t.calls.at(-1).url, "http://127.0.0.1:5555/session/a%2Fb/summarize");
  assert.equal(t.calls.at(-1).body, "");
});

test("compact falls back to naming the session's last model, as OpenCode 1.19 requires", async () => {
  const calls = [];
  const messages = [
    { info: { role: "user", model: { providerID: "p0", modelID: "m0" } } },
    { info: { role: "assistant", providerID: "fake", modelID: "fake-model" } },
    { info: { role: "user" } },
  ];
  const fetch = async (request) => {
    const body = await request.text();
    calls.push({ url: request.url, method: request.method, body });
    if (request.method === "GET") return Response.json(messages);
    return new Response("{}", { status: body ? 200 : 400 }); // no body: "Expected object"
  };
  const { plugin, control: sock } = await loadPlugin();
  await serve(plugin, { client: { _client: { getConfig: () => ({ fetch, baseUrl: "http://127.0.0.1:4096" }) } } }, ["ses 1", "s"]);
  await waitForFile(sock);
  assert.equal(await control(sock, { type: "compact", session_id: "ses 1" }), '{"ok":true}');
  assert.equal(calls[1].url, "http://127.0.0.1:4096/session/ses%201/message?limit=20");
  assert.deepEqual(JSON.parse(calls[2].body), { providerID: "fake", modelID: "fake-model" });

  messages.length = 0; // no model known: nothing to summarize with
  assert.equal(await control(sock, { type: "compact", session_id: "s" }), '{"ok":false}');
});

test("control socket ends malformed requests without a reply", async () => {
  const t = fakeTransport();
  const { plugin, control: sock } = await loadPlugin();
  await serve(plugin, { client: clientWith(t) }, ["s"]);
  await waitForFile(sock);
  for (const payload of [
    { type: "prompt", session_id: "s" }, // no text
    { type: "prompt", session_id: "s", text: 5 },
    { type: "prompt", text: "x" }, // no session word
    { type: "compact" },
    { type: "other", session_id: "s" },
    "not json",
    "",
  ]) {
    assert.equal(await control(sock, payload), "", JSON.stringify(payload));
  }
  assert.equal(t.calls.length, 0);
});

test("a starting OpenCode removes the files of OpenCode processes that ended, and only those", async () => {
  const home = tempDir("wenlow-plugin-");
  const dir = path.join(home, ".wenlow");
  fs.mkdirSync(dir, { mode: 0o700 });
  const { spawnSync } = await import("node:child_process");
  const ended = spawnSync("true").pid; // a process that has ended
  const startOf = (pid) => {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  };
  const pair = (pid, state) => {
    if (state !== undefined) fs.writeFileSync(path.join(dir, `oc-${pid}.json`), JSON.stringify(state));
    fs.writeFileSync(path.join(dir, `oc-${pid}.sock`), "");
  };
  const live = process.ppid;
  pair(ended, { pid: ended, proc_start: "1", session_id: "a" });
  pair(live, { pid: live, proc_start: startOf(live), session_id: "b" }); // still running: kept
  pair(1, { pid: 1, proc_start: "12345678901" }); // the id now names another process
  pair(999999999); // a socket alone, of no process
  fs.writeFileSync(path.join(dir, `oc-${ended}.view`), "{}"); // the terminal's view of an ended one
  fs.writeFileSync(path.join(dir, "oc-notes.json"), "{}"); // not ours
  process.env.HOME = home;
  delete process.env.WENLOW_SOCKET;
  const file = path.join(home, "wenlow.mjs");
  fs.writeFileSync(file, PLUGIN);
  const plugin = (await import(file)).default;
  await serve(plugin, { client: clientWith(fakeTransport()) }, ["s"]);
  const left = () => fs.readdirSync(dir).filter((n) => n.startsWith("oc-")).sort();
  assert.ok(await until(() => left().includes(`oc-${process.pid}.sock`), 60000));
  assert.deepEqual(
    left(),
    [`oc-${live}.json`, `oc-${live}.sock`, "oc-notes.json", `oc-${process.pid}.json`, `oc-${process.pid}.sock`].sort(),
  );
});

test("control socket replaces a stale file and is private", async () => {
  const home = tempDir("wenlow-plugin-");
  const stale = path.join(home, ".wenlow", `oc-${process.pid}.sock`);
  fs.mkdirSync(path.dirname(stale), { mode: 0o755 });
  fs.writeFileSync(stale, "left by a crashed OpenCode");
  process.env.HOME = home;
  delete process.env.WENLOW_SOCKET;
  const file = path.join(home, "wenlow.mjs");
  fs.writeFileSync(file, PLUGIN);
  const plugin = (await import(file)).default;
  await serve(plugin, { client: clientWith(fakeTransport()) }, ["s"]);
  assert.ok(await until(() => fs.existsSync(stale) && fs.statSync(stale).isSocket()));
  assert.ok(await until(() => (fs.statSync(stale).mode & 0o777) === 0o600));
  assert.equal(fs.statSync(path.dirname(stale)).mode & 0o777, 0o700);
  assert.equal(await control(stale, { type: "compact", session_id: "s" }), '{"ok":true}');
});

test("permission requests carry the tool input OpenCode describes and the reply reaches OpenCode", async () => {
  const dir = tempDir("wenlow-ci-");
  const socketPath = path.join(dir, "ci.sock");
  const answers = { "per/1": { decision: "allow" }, per_2: { decision: "deny", reason: "not now" }, per_3: { decision: "deny", reason: "" }, per_4: { decision: "constructor" }, per_5: undefined };
  const server = await approvalsServer(socketPath, (req) => answers[req.tool_input.metadata.key]);
  const t = fakeTransport();
  const { plugin, home } = await loadPlugin({ socket: socketPath });
  const hooks = await plugin.server({ client: clientWith(t) });

  await hooks.event({ event: { type: "session.created", properties: { info: { id: "ses_a", directory: "/work/proj" } } } });
  const ask = (id, permission, patterns, sessionID = "ses_a") =>
    hooks.event({ event: { type: "permission.asked", properties: { id, sessionID, permission, patterns, metadata: { key: id } } } });

  await ask("per/1", "bash", ["ls -la", "rm x"]);
  assert.ok(await until(() => t.calls.length === 1));
  assert.equal(server.requests[0].raw,
    '{"source":"opencode","event":"PermissionRequest","status":"waiting_for_approval","session_id":"ses_a","cwd":"/work/proj",' +
      '"tool":"bash","tool_input":{"patterns":["ls -la","rm x"],"metadata":{"key":"per/1"},"command":"ls -la && rm x"},' +
      `"agent_pid":${process.pid},"agent_start":"${fs.readFileSync("/proc/self/stat", "utf8").split(") ")[1].split(" ")[19]}"}`);
  assert.equal(t.calls[0].url, "http://127.0.0.1:5555/permission/per%2F1/reply");
  assert.equal(t.calls[0].headers["content-type"], "application/json");
  assert.deepEqual(JSON.parse(t.calls[0].body), { reply: "once" });

  await ask("per_2", "edit", ["src/a.ts", "src/b.ts"], "ses_unknown");
  assert.ok(await until(() => t.calls.length === 2));
  const edit = server.requests[1].req;
  assert.equal(edit.cwd, "");
  assert.equal(edit.tool_input.file_path, "src/a.ts");
  assert.equal(edit.tool_input.command, undefined);
  assert.deepEqual(JSON.parse(t.calls[1].body), { reply: "reject", message: "not now" });

  await ask("per_3", undefined, undefined);
  assert.ok(await until(() => t.calls.length === 3));
  const bare = server.requests[2].req;
  assert.equal(bare.tool, "Tool");
  assert.deepEqual(Object.keys(bare.tool_input), ["patterns", "metadata"]);
  assert.deepEqual(JSON.parse(t.calls[2].body), { reply: "reject" }); // an empty reason is left out

  // A decision that is neither allow nor deny, or a connection closed without one: no reply.
  await ask("per_4", "bash", ["x"]);
  await ask("per_5", "bash", ["x"]);
  assert.ok(await until(() => server.requests.length === 5));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(t.calls.length, 3);

  // Other events are ignored; the control socket stays in the home folder.
  await hooks.event({ event: { type: "message.updated", properties: {} } });
  await hooks.event({});
  assert.equal(server.requests.length, 5);
  assert.ok(fs.existsSync(path.join(home, ".wenlow", `oc-${process.pid}.sock`)));
  await server.close();
});

test("a permission answered in OpenCode itself lets go of its waiting request, and only that one", async () => {
  const dir = tempDir("wenlow-ci-");
  const socketPath = path.join(dir, "ci.sock");
  const closed = [];
  let received = 0;
  // An approvals server that never decides: it notes what each connection says after its request
  // and which ones end.
  const server = net.createServer({ allowHalfOpen: true }, (conn) => {
    let data = "";
    let key;
    conn.setEncoding("utf8");
    conn.on("data", (c) => {
      data += c;
      if (key !== undefined) return;
      try {
        key = JSON.parse(data).tool_input.metadata.key;
        data = "";
        received++;
      } catch {}
    });
    conn.on("end", () => {
      closed.push([key, data]);
      conn.destroy();
    });
  });
  await new Promise((r) => server.listen(socketPath, r));
  const t = fakeTransport();
  const { plugin } = await loadPlugin({ socket: socketPath });
  const hooks = await plugin.server({ client: clientWith(t) });
  const ask = (id) =>
    hooks.event({ event: { type: "permission.asked", properties: { id, sessionID: "ses_a", permission: "bash", patterns: ["ls"], metadata: { key: id } } } });
  await ask("per_1");
  await ask("per_2");
  assert.ok(await until(() => received === 2));

  await hooks.event({ event: { type: "permission.replied", properties: { sessionID: "ses_a", requestID: "per_1", reply: "once" } } });
  assert.ok(await until(() => closed.length === 1));
  assert.deepEqual(closed, [["per_1", '{"answered":true}']]);
  // An unknown id, or one let go already, changes nothing; the other request still waits.
  await hooks.event({ event: { type: "permission.replied", properties: { sessionID: "ses_a", requestID: "per_1" } } });
  await hooks.event({ event: { type: "permission.replied", properties: { sessionID: "ses_a", requestID: "nope" } } });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(closed.length, 1);
  assert.equal(t.calls.length, 0, "nothing is answered for OpenCode");
  await hooks.event({ event: { type: "permission.replied", properties: { sessionID: "ses_a", requestID: "per_2" } } });
  assert.ok(await until(() => closed.length === 2));
  await new Promise((r) => server.close(r));
});

test("without WENLOW_SOCKET the approvals socket is ~/.wenlow/ci.sock, and no server means no reply", async () => {
  const t = fakeTransport();
  const { plugin, home } = await loadPlugin();
  const hooks = await plugin.server({ client: clientWith(t) });
  await hooks.event({ event: { type: "permission.asked", properties: { id: "p0", sessionID: "s", permission: "bash", patterns: ["ls"] } } });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(t.calls.length, 0);

  const server = await approvalsServer(path.join(home, ".wenlow", "ci.sock"), () => ({ decision: "allow" }));
  await hooks.event({ event: { type: "permission.asked", properties: { id: "p1", sessionID: "s", permission: "bash", patterns: ["ls"] } } });
  assert.ok(await until(() => t.calls.length === 1));
  assert.equal(server.requests[0].req.tool_input.command, "ls");
  await server.close();
});

test("falls back to loopback port 4096 without a usable base URL", async () => {
  const t = fakeTransport();
  t.config.baseUrl = "not a url";
  const { plugin, control: sock } = await loadPlugin();
  await serve(plugin, { client: clientWith(t) }, ["s"]);
  await waitForFile(sock);
  await control(sock, { type: "compact", session_id: "s" });
  assert.equal(t.calls[0].url, "http://127.0.0.1:4096/session/s/summarize");
});

// A host process (node standing in for OpenCode) that loads the plugin, then gets a signal.
async function hostGetsSignal(signal, hostScript) {
  const { spawn } = await import("node:child_process");
  const home = tempDir("wenlow-plugin-host-");
  const file = path.join(home, "wenlow.mjs");
  fs.writeFileSync(file, PLUGIN);
  const script = `
    const plugin = (await import(${JSON.stringify(file)})).default;
    await plugin.server({ client: {} });
    ${hostScript}
    setInterval(() => {}, 1000);
    console.log("ready");
  `;
  const child = spawn(process.execPath, ["--input-type=module", "-e", script], {
    env: { ...process.env, HOME: home },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve) => child.stdout.once("data", resolve));
  const sock = path.join(home, ".wenlow", `oc-${child.pid}.sock`);
  await waitForFile(sock);
  const state = path.join(home, ".wenlow", `oc-${child.pid}.json`);
  assert.ok(fs.existsSync(state), "the process is announced");
  const ended = new Promise((resolve) => child.on("exit", (code, sig) => resolve({ code, sig })));
  child.kill(signal);
  return { ...(await ended), sockLeft: fs.existsSync(sock) || fs.existsSync(state), home };
}

test("a signal removes the control socket and ends OpenCode as the signal would, never as a success", async () => {
  for (const signal of ["SIGTERM", "SIGINT"]) {
    const { code, sig, sockLeft } = await hostGetsSignal(signal, "");
    assert.equal(sockLeft, false, signal);
    assert.equal(code, null, `${signal}: exit code ${code}`);
    assert.equal(sig, signal);
  }
});

test("a signal leaves OpenCode's own shutdown to OpenCode", async () => {
  const { code, sockLeft, home } = await hostGetsSignal(
    "SIGTERM",
    `const hostFs = (await import("node:fs")).default;
     process.on("SIGTERM", () => {
       hostFs.writeFileSync(process.env.HOME + "/shutdown", "clean");
       setTimeout(() => process.exit(7), 50);
     });`,
  );
  assert.equal(sockLeft, false);
  assert.equal(code, 7, "the host's own handler decided the exit");
  assert.equal(fs.readFileSync(path.join(home, "shutdown"), "utf8"), "clean");
});

// The servers and handlers the plugin starts live as long as OpenCode; end the test process here.
test.after(() => {
  for (const dir of temporary) fs.rmSync(dir, { recursive: true, force: true });
  setImmediate(() => process.exit(process.exitCode ?? 0));
});
