// Drives both tool servers with the official MCP TypeScript SDK client, which checks every message
// against the protocol's schemas. Usage: node mcp_sdk_client.cjs SDK_DIR WENLOW_BINARY
// Prints one "ok ..." line per check and exits 0 when all hold; on the first failure it prints why
// and exits 1.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

const [sdkDir, wenlow] = process.argv.slice(2);
const cjs = (p) => require(path.join(sdkDir, 'dist/cjs', p));
const { Client } = cjs('client/index.js');
const { StdioClientTransport } = cjs('client/stdio.js');
const types = cjs('types.js');

const ok = (what) => console.log('ok ' + what);

// One server process spoken to line by line, bypassing the client: for what the client never sends.
class RawServer {
  constructor(args) {
    this.proc = spawn(wenlow, args, { env: process.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.buffer = '';
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.proc.on('close', (code, signal) => resolve({ code, signal })));
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => {
      this.buffer += chunk;
      let i;
      while ((i = this.buffer.indexOf('\n')) >= 0) {
        this.lines.push(this.buffer.slice(0, i));
        this.buffer = this.buffer.slice(i + 1);
        while (this.waiters.length && this.lines.length) this.waiters.shift()(this.lines.shift());
      }
    });
  }
  send(text) { this.proc.stdin.write(text + '\n'); }
  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer within 60 s')), 60000);
      this.waiters.push((line) => { clearTimeout(timer); resolve(line); });
    });
  }
  // The next answer, checked against the protocol's message schema.
  async message() {
    const line = await this.next();
    return types.JSONRPCMessageSchema.parse(JSON.parse(line));
  }
}

async function rawChecks(args) {
  const server = new RawServer(args);
  const label = args[0];

  // Version negotiation: an unknown revision is answered with one the client supports.
  for (const asked of ['2099-12-31', '2024-01-01', 'not-a-version', types.LATEST_PROTOCOL_VERSION]) {
    server.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: asked, capabilities: {}, clientInfo: { name: 't', version: '1' } } }));
    const answer = await server.message();
    const result = types.InitializeResultSchema.parse(answer.result);
    assert.ok(types.SUPPORTED_PROTOCOL_VERSIONS.includes(result.protocolVersion), result.protocolVersion);
    if (asked === types.LATEST_PROTOCOL_VERSION) assert.equal(result.protocolVersion, asked);
  }
  ok(`${label}: initialize answers a supported revision`);

  // A notification gets no answer, a tool call sent as one included: the next answer is the ping's.
  server.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
  server.send(JSON.stringify({ jsonrpc: '2.0', method: 'tools/call', params: { name: 'list_sessions', arguments: {} } }));
  server.send(JSON.stringify({ jsonrpc: '2.0', method: 'ping' }));
  server.send(JSON.stringify({ jsonrpc: '2.0', id: 'p1', method: 'ping' }));
  assert.deepEqual(await server.message(), { jsonrpc: '2.0', id: 'p1', result: {} });
  ok(`${label}: notifications get no answer`);

  // Malformed lines are answered with the protocol's error, never left waiting; the server goes on.
  const malformed = [
    ['{"jsonrpc":"2.0","id":3,"method":', -32700, undefined],
    ['[{"jsonrpc":"2.0","id":4,"method":"ping"}]', -32600, undefined],
    ['{"jsonrpc":"2.0","id":5}', -32600, 5],
    ['{"jsonrpc":"2.0","id":6,"method":17}', -32600, 6],
    ['{"jsonrpc":"2.0","id":7,"method":"resources/list"}', -32601, 7],
    ['{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope","arguments":{}}}', -32602, 8],
    ['{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"t":"' + 'x'.repeat(1100 * 1024) + '"}}', -32600, 9],
    // The SDK itself writes the id last: an overlong request is answered all the same.
    ['{"method":"tools/call","params":{"t":"' + 'x'.repeat(1100 * 1024) + '"},"jsonrpc":"2.0","id":11}', -32600, 11],
  ];
  for (const [line, code, id] of malformed) {
    server.send(line);
    const answer = await server.message();
    assert.ok(types.isJSONRPCErrorResponse(answer), JSON.stringify(answer).slice(0, 200));
    assert.equal(answer.error.code, code, line.slice(0, 80));
    assert.equal(answer.id, id, line.slice(0, 80));
  }
  server.send(JSON.stringify({ jsonrpc: '2.0', id: 10, method: 'ping' }));
  assert.deepEqual(await server.message(), { jsonrpc: '2.0', id: 10, result: {} });
  ok(`${label}: malformed lines get their error and the server goes on`);

  server.proc.stdin.end();
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  ok(`${label}: exits 0 when its input closes`);
}

async function withClient(args, body) {
  const transport = new StdioClientTransport({ command: wenlow, args, env: process.env, stderr: 'pipe' });
  const client = new Client({ name: 'wenlow-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  const proc = transport._process;
  const exited = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
  await body(client);
  await client.close();
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.deepEqual(errors.map(String), []);
}

// Each call's answer is a result the client accepts; `isError` says whether the tool refused.
async function call(client, name, args, isError) {
  const result = await client.callTool({ name, arguments: args });
  types.CallToolResultSchema.parse(result);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  if (isError !== undefined) assert.equal(Boolean(result.isError), isError, `${name} ${JSON.stringify(args)}: ${result.content[0].text}`);
  return result.content[0].text;
}

async function unknownTool(client) {
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }),
    (e) => e instanceof types.McpError && e.code === -32602);
}

async function main() {
  await withClient(['--pill-sessions-mcp'], async (client) => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['list_sessions', 'session_status', 'send_prompt']);
    assert.match(await call(client, 'list_sessions', {}, false), /^Live sessions \(1\):/);
    // An argument a tool does not take, or of another type, is refused as a result the model reads.
    await call(client, 'list_sessions', { extra: true }, true);
    await call(client, 'send_prompt', { project: 'wenlow', prompt: 'hello', session_id: 7 }, true);
    assert.match(await call(client, 'session_status', { project: 'wenlow' }, false), /^Session wenlow/);
    await call(client, 'session_status', { project: 42 }, true);
    await call(client, 'send_prompt', {}, true);
    await call(client, 'send_prompt', { project: 'wenlow', prompt: ['not', 'text'] }, true);
    // No application is running here: the prompt is refused with the reason, as a result.
    await call(client, 'send_prompt', { project: 'wenlow', prompt: 'hello' }, true);
    await unknownTool(client);
    ok('sessions: the SDK client lists and calls every tool');
  });

  await withClient(['--pill-calendar-mcp'], async (client) => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['list_events', 'create_event', 'update_event', 'delete_event']);
    const created = await call(client, 'create_event', { title: 'SDK check', start: '2026-07-20T10:00', duration_minutes: 30 }, false);
    const id = created.split(' id: ')[1];
    assert.ok(id, created);
    await call(client, 'list_events', { from: '2026-07-20', to: '2026-07-21', extra: 1 }, true);
    assert.match(await call(client, 'list_events', { from: '2026-07-20', to: '2026-07-21' }, false), /SDK check/);
    await call(client, 'delete_event', { event_id: id, dry_run: true }, true);
    await call(client, 'update_event', { event_id: id, title: 'SDK check 2' }, false);
    await call(client, 'update_event', {}, true);
    await call(client, 'create_event', {}, true);
    await call(client, 'create_event', { title: 7, start: true }, true);
    await call(client, 'delete_event', { event_id: id }, false);
    await call(client, 'delete_event', { event_id: 12 }, true);
    await unknownTool(client);
    ok('calendar: the SDK client lists and calls every tool');
  });

  await rawChecks(['--pill-sessions-mcp']);
  await rawChecks(['--pill-calendar-mcp']);
  console.log('all checks passed');
}

main().catch((e) => {
  console.log('FAILED: ' + (e && e.stack ? e.stack : String(e)));
  process.exit(1);
});
