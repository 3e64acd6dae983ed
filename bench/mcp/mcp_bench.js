#!/usr/bin/env node
// Round trips of qv mcp through the real MCP client: qv_ping and qv_status, 1,000 calls each
// one after another (p50 and p99), and the server's resident memory while idle.
//
// usage: node bench/mcp/mcp_bench.js <path to qv> [calls]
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
if (!qv) {
  console.error('usage: node bench/mcp/mcp_bench.js <path to qv> [calls]');
  process.exit(2);
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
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
  await client.close();
  fs.rmSync(root, { recursive: true, force: true });
})();
