#!/usr/bin/env node
// Round trips of qv mcp through the real MCP client: qv_ping and qv_status, 1,000 calls each
// one after another (p50 and p99), and the server's resident memory while idle; then a flood:
// 10,000 qv_ping calls sent at once (the server's most threads and memory while they are
// queued, and the time until every answer is in), and 100 slow calls (qv_observe over 2 s)
// sent at once (the most child processes in flight, and the time until the last answer).
//
// usage: node bench/mcp/mcp_bench.js <path to qv> [calls] [flood]
// (the client comes from tests/mcp/node_modules: run scripts/bootstrap.sh first)
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const modules = path.join(__dirname, '..', '..', 'tests', 'mcp', 'node_modules');
const { Client } = require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs/client/index.js'));
const { StdioClientTransport } = require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs/client/stdio.js'));

const qv = process.argv[2];
const calls = Number(process.argv[3] || 1000);
const flood = Number(process.argv[4] || 10000);
if (!qv) {
  console.error('usage: node bench/mcp/mcp_bench.js <path to qv> [calls]');
  process.exit(2);
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

function threads(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/Threads:\s+(\d+)/);
  return m ? Number(m[1]) : NaN;
}

// The processes whose parent is pid.
function children(pid) {
  let n = 0;
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) n++;
    } catch (_) {}
  }
  return n;
}

// Sends the calls at once and samples the server every few milliseconds until all are answered.
async function burst(client, pid, n, call, sample) {
  const most = { threads: 0, rss: 0, children: 0 };
  const timer = setInterval(() => {
    try {
      most.threads = Math.max(most.threads, threads(pid));
      most.rss = Math.max(most.rss, rssKiB(pid));
      if (sample) most.children = Math.max(most.children, children(pid));
    } catch (_) {}
  }, 5);
  const t0 = process.hrtime.bigint();
  const answers = await Promise.all(Array.from({ length: n }, (_, i) => call(i)));
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  clearInterval(timer);
  return { most, ms, answered: answers.length };
}

function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mcp-bench-'));
  const transport = new StdioClientTransport({
    command: qv, args: ['mcp'], env: Object.assign({}, process.env, { QV_PLATFORM_ROOT: root }), stderr: 'ignore',
  });
  const client = new Client({ name: 'qv-bench', version: '1.0.0' });
  await client.connect(transport);
  await new Promise(r => setTimeout(r, 500));
  const idle = rssKiB(transport.pid);
  const load = os.loadavg().map(x => x.toFixed(2)).join(' ');
  for (const tool of ['qv_ping', 'qv_status']) {
    const times = [];
    for (let i = 0; i < calls; i++) {
      const t0 = process.hrtime.bigint();
      await client.callTool({ name: tool, arguments: {} });
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    console.log(`${tool}: ${calls} calls, p50 ${pct(times, 50).toFixed(3)} ms, p99 ${pct(times, 99).toFixed(3)} ms`);
  }
  console.log(`qv mcp idle RSS: ${(idle / 1024).toFixed(1)} MiB (after the calls: ${(rssKiB(transport.pid) / 1024).toFixed(1)} MiB)`);
  console.log(`load average: ${load}; qv_status answers from no Core here (its error result), the status read included`);
  const opts = { timeout: 600000 };
  const pings = await burst(client, transport.pid, flood, () => client.callTool({ name: 'qv_ping', arguments: {} }, undefined, opts));
  console.log(`${flood} qv_ping at once: ${pings.answered} answered in ${pings.ms.toFixed(0)} ms; qv mcp at most ${pings.most.threads} threads, ${(pings.most.rss / 1024).toFixed(1)} MiB RSS`);
  const slow = await burst(client, transport.pid, 100,
    () => client.callTool({ name: 'qv_observe', arguments: { duration: '2s', interval: '1s' } }, undefined, opts), true);
  console.log(`100 qv_observe (2 s) at once: ${slow.answered} answered in ${slow.ms.toFixed(0)} ms; at most ${slow.most.children} children and ${slow.most.threads} threads, ${(slow.most.rss / 1024).toFixed(1)} MiB RSS`);
  await client.close();
  fs.rmSync(root, { recursive: true, force: true });
})();
