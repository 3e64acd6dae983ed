// qv mcp through the real MCP client: the identity, the catalogue with schemas that compile,
// the error results as literal JSON, results validated against their output schemas, and
// an end of input that ends the server at once. (Calls side by side are the unit test's.)
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const Ajv = require('ajv');

const qv = process.env.QV_BIN;

async function connect() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mcp-'));
  const transport = new StdioClientTransport({
    command: qv,
    args: ['mcp'],
    env: Object.assign({}, process.env, { QV_PLATFORM_ROOT: root }),
    stderr: 'pipe',
  });
  const client = new Client({ name: 'qv-tests', version: '1.0.0' });
  const session = { client, transport, root };
  try {
    await client.connect(transport);
  } catch (e) {
    await finish(session);
    throw e;
  }
  return session;
}

// Closes the session and removes its platform root once the server is gone: close() may
// return with a server it only just sent SIGKILL, which could still be writing there.
async function finish({ client, transport, root }) {
  const pid = transport.pid;
  try {
    await client.close();
    if (pid) await gone(pid);
  } finally {
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 10 });
  }
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return false; }
}

// Until pid has ended (this process reaps its children itself); 10 s at most.
async function gone(pid) {
  for (const end = Date.now() + 10000; alive(pid) && Date.now() < end;)
    await new Promise(r => setTimeout(r, 20));
}

const TOOLS = ['qv_ping', 'qv_capabilities', 'qv_status', 'qv_diagnose', 'qv_inspect', 'qv_leak_check',
  'qv_protection', 'qv_apps', 'qv_explain', 'qv_observe', 'qv_check', 'qv_logs', 'qv_policy_apply',
  'qv_set_transport', 'qv_reconnect', 'qv_rehijack', 'qv_commit', 'qv_rollback'];

test('the identity and the catalogue, every schema compiling', async () => {
  const session = await connect();
  const { client } = session;
  try {
    assert.deepStrictEqual(client.getServerVersion(), { name: 'qv', version: 'v0.1.0' });
    const { tools } = await client.listTools();
    assert.deepStrictEqual(tools.map(t => t.name), TOOLS);
    const ajv = new Ajv({ strict: false });
    for (const t of tools) {
      ajv.compile(t.inputSchema);
      ajv.compile(t.outputSchema);
      assert.strictEqual(t.inputSchema.additionalProperties, false, t.name);
    }
    const explain = tools.find(t => t.name === 'qv_explain');
    assert.deepStrictEqual(explain.inputSchema.required, ['target']);
    assert.deepStrictEqual(explain.annotations, { readOnlyHint: true });
    assert.deepStrictEqual(tools.find(t => t.name === 'qv_policy_apply').annotations, { destructiveHint: true });
    assert.strictEqual(tools.find(t => t.name === 'qv_commit').annotations, undefined);
  } finally {
    await finish(session);
  }
});

test('results and error results with nothing running', async () => {
  const session = await connect();
  const { client } = session;
  try {
    const { tools } = await client.listTools();
    const ajv = new Ajv({ strict: false });
    const validate = name => ajv.compile(tools.find(t => t.name === name).outputSchema);

    const ping = await client.callTool({ name: 'qv_ping', arguments: {} });
    assert.deepStrictEqual(ping.structuredContent, { ok: true });
    assert.ok(validate('qv_ping')(ping.structuredContent));

    const caps = await client.callTool({ name: 'qv_capabilities', arguments: {} });
    assert.ok(validate('qv_capabilities')(caps.structuredContent));
    assert.deepStrictEqual(caps.structuredContent, { platform: 'windows', transports: ['brook', 'reality'], installed: false });

    const literal = async (name, args, text) => {
      const r = await client.callTool({ name, arguments: args });
      assert.strictEqual(r.isError, true, name);
      assert.strictEqual(r.content[0].text, text, name);
    };
    await literal('qv_set_transport', { link: '' }, '{"code":"LINK_INVALID","message":"link 不能为空","status":"error"}');
    await literal('qv_set_transport', { link: ' ' },
      '{"code":"PRIVILEGE_REQUIRED","message":"改动类操作需 root","remediation":"用 `qv mcp` 或 `ssh root@host qv mcp` 启动 server","status":"error"}');
    await literal('qv_explain', { target: '   ' },
      '{"code":"POLICY_INVALID","message":"target 不能为空","remediation":"给一个域名、IP 或 host:port,例如 example.com","status":"error"}');
    await literal('qv_status', {}, '{"code":"TUNNEL_UNHEALTHY","message":"qv 未运行或控制 socket 不可达","remediation":"qv up","status":"error"}');

    // Validation answers before any operation runs.
    const unknown = await client.callTool({ name: 'qv_status', arguments: { verbose: true } });
    assert.strictEqual(unknown.isError, true);
    assert.match(unknown.content[0].text, /unexpected property "verbose"/);

    const diag = await client.callTool({ name: 'qv_diagnose', arguments: {} });
    assert.ok(!diag.isError);
    assert.ok(validate('qv_diagnose')(diag.structuredContent));
    assert.deepStrictEqual(diag.structuredContent.findings, [{ severity: 'error', title: 'qv 未运行(连不上守护进程)', remediation: 'qv up' }]);

    // A command tool carries the child's own answer and the command it ran.
    const prot = await client.callTool({ name: 'qv_protection', arguments: {} });
    assert.ok(validate('qv_protection')(prot.structuredContent), JSON.stringify(prot.structuredContent));
    assert.deepStrictEqual(prot.structuredContent.command.slice(1), ['status', '--json']);
    const ex = await client.callTool({ name: 'qv_explain', arguments: { target: '-v' } });
    assert.deepStrictEqual(ex.structuredContent.command.slice(1), ['explain', '--json', '--', '-v']);
  } finally {
    await finish(session);
  }
});

test('closing the input ends the server at once', async () => {
  const session = await connect();
  const { client, transport } = session;
  try {
    await client.callTool({ name: 'qv_ping', arguments: {} });
    const pid = transport.pid;
    const closedAt = Date.now();
    await client.close();
    await gone(pid);
    assert.throws(() => process.kill(pid, 0), 'qv mcp is gone');
    assert.ok(Date.now() - closedAt < 1500, `ended after ${Date.now() - closedAt} ms`);
  } finally {
    await finish(session);
  }
});
