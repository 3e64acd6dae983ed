// Runs the real `qv leakcheck` with the page's endpoints pointed at a test's fixtures.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const reachIDs = ['ANTHROPIC_API', 'CLAUDE_WEB', 'OPENAI_API', 'GOOGLE_AI_API'];

// Starts `qv leakcheck --no-reach` (prefix runs it elsewhere: ["ip", "netns", "exec", ns]);
// ep holds the URLs of echo_v4, echo_v6, stun, trace and, optionally, reach (where every reach
// target points). Gives the child, the address it handed to the shell, and a promise of its
// whole output.
function startLeakcheck(ep, args, prefix = []) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-lc-browser-'));
  const env = Object.assign({}, process.env, {
    QV_PLATFORM_ROOT: root,
    QV_LEAKCHECK_ECHO_V4: ep.echo_v4,
    QV_LEAKCHECK_ECHO_V6: ep.echo_v6,
    QV_LEAKCHECK_STUN: ep.stun,
    QV_LEAKCHECK_TRACE: ep.trace,
    // Room for the page's probes in a browser on a loaded machine under the sanitizers.
    QV_LEAKCHECK_HARD_TIMEOUT: '150s',
  });
  if (ep.reach) for (const id of reachIDs) env['QV_LEAKCHECK_REACH_' + id] = ep.reach + id.toLowerCase();
  const argv = [...prefix, process.env.QV_BIN, 'leakcheck', '--no-reach', ...args];
  const child = spawn(argv[0], argv.slice(1), { env });
  let out = '', err = '';
  child.stdout.on('data', d => { out += d; });
  child.stderr.on('data', d => { err += d; });
  const done = new Promise(resolve => child.on('exit', code => {
    fs.rmSync(root, { recursive: true, force: true });
    resolve({ code, out, err });
  }));
  const launched = new Promise((resolve, reject) => {
    let bound;
    const t = setInterval(() => {
      const file = path.join(root, '.platform', 'shell', 'launches.jsonl');
      if (fs.existsSync(file)) {
        const lines = fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean);
        if (lines.length) {
          clearInterval(t);
          clearTimeout(bound);
          const rec = JSON.parse(lines[lines.length - 1]);
          const a = Array.isArray(rec) ? rec : rec.argv || rec.args || rec.command;
          resolve(a[a.length - 1]);
        }
      }
    }, 50);
    // A bound, not a wait: under the sanitizers on a loaded machine the start alone can take many seconds.
    bound = setTimeout(() => { clearInterval(t); reject(new Error('no launch recorded: ' + err)); }, 120000);
  });
  return { child, launched, done, root };
}

module.exports = { startLeakcheck };
